/*
 * Exercises LocalAsr from the outside: the status of an installed package, recognition of whole
 * recordings and of streams, and the JSON form of a status. A handle starts on a temporary models
 * folder, and the tone package must be installed there before readiness or recognition can
 * succeed. The stream tests queue their commands first and then start the coroutine, so its input
 * is fixed in advance. Failures are compared by code, and successful runs by exact text, because
 * each tone burst stands for a known character.
 */
#include "src/local_asr/local_asr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"
#include "tests/support/kit_test_support.hpp"

#include "tests/support/package_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using test_package::TempFolder;

// The table is computed from the fixture files themselves, so an installed copy matches it until a
// test damages it. The models folder need not exist yet: the first test asks for a status before
// anything is installed.
LocalAsr tone_asr(const fs::path& models_root) {
  return LocalAsr(models_root, test_package::table_for(test_audio::kTonePackage, test_audio::kPunctuationArchive));
}

TEST(LocalAsr, StatusRequestFollowsTheInstalledPackage) {
  TempFolder temp;
  const LocalAsr asr = tone_asr(temp.path() / "models");
  EXPECT_EQ(asr.status_request().state, ModelState::NotInstalled);

  test_audio::install_tone_package(asr);
  EXPECT_TRUE(asr.ready());
  EXPECT_EQ(asr.status_request(), (ModelStatus{ModelState::Ready, 0, std::nullopt, std::nullopt}));

  // One missing file with the package folder still present reads as a damaged package, hence
  // Error. Removing the whole folder further down reads as NotInstalled instead.
  fs::remove(asr.package_dir() / local_asr::kTokens);
  EXPECT_FALSE(asr.ready());
  EXPECT_EQ(asr.status_request(), (ModelStatus{ModelState::Error, 0, std::nullopt, "MODEL_INTEGRITY_FAILED"}));

  fs::remove_all(asr.package_dir());
  EXPECT_EQ(asr.status_request().state, ModelState::NotInstalled);
  EXPECT_EQ(asr.stored_status(), ModelStatus{});  // a status request never writes the stored status
}

TEST(LocalAsr, ClonesShareTheStampCache) {
  TempFolder temp;
  const LocalAsr asr = tone_asr(temp.path() / "models");
  test_audio::install_tone_package(asr);
  const LocalAsr clone = asr;
  // This call fills the cache with the stamps of the intact files; without it the clone would have
  // to hash and would find the damage.
  EXPECT_TRUE(asr.ready());
  // The clone answers from the shared cache: a damaged file with the old stamps goes unnoticed.
  const fs::path tokens = clone.package_dir() / local_asr::kTokens;
  const auto mtime = fs::last_write_time(tokens);
  std::string bytes = test_package::file_bytes(tokens);
  // Flipping one bit keeps the file size, and the old modification time is put back below, so the
  // stamp looks unchanged although the content differs.
  bytes[0] ^= 1;
  std::ofstream(tokens, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(tokens, mtime);
  EXPECT_TRUE(clone.ready());
  EXPECT_FALSE(LocalAsr(clone.models_root(), clone.table()).ready());  // a fresh handle hashes
}

using runtime::testing::failure_code_of;
using namespace std::chrono_literals;

// A runtime and an installed tone package for the recognition tests.
class LocalAsrRecognition : public ::testing::Test {
 protected:
  // The package is installed before each test body runs, so a test that wants a broken package has
  // to damage it itself.
  LocalAsrRecognition() : asr(tone_asr(temp.path() / "models")) { test_audio::install_tone_package(asr); }

  // The lambda refers to the parameters instead of copying them. That works because run returns
  // only once the coroutine has produced its text, while both are still alive.
  std::string recognize_wav(std::vector<std::string> terms, test_audio::Pcm pcm) {
    return runtime::testing::run(
        runtime, [&]() -> boost::asio::awaitable<std::string> { co_return co_await asr.recognize_wav(terms, pcm); });
  }

  // The order of these members matters: temp is built first because asr needs its path, and it is
  // destroyed last, after the runtime and the handle that use the folder.
  TempFolder temp;
  LocalAsr asr;
  runtime::Runtime runtime;
};

TEST_F(LocalAsrRecognition, RecognisesAWholeRecordingWithAndWithoutHotWords) {
  test_audio::Pcm pcm = test_audio::bursts({test_audio::kTwo, test_audio::kFourOrFive});
  // The new size is a multiple of 960 plus 1040, which leaves 80 bytes over. For example, 2000
  // bytes become 2000 + 1000 - 80 + 40 = 2960, or three chunks of 960 and one of 80. The result is
  // longer than the input for every size, so no tone is cut off.
  pcm.resize(pcm.size() + 1000 - pcm.size() % 960 + 40, 0);  // the last chunk is shorter than 960 bytes
  EXPECT_EQ(recognize_wav({}, pcm), "二四。");
  EXPECT_EQ(recognize_wav({"五"}, pcm), "二五。");
}

TEST_F(LocalAsrRecognition, NothingIsRecognisedFromAPackageThatFailsTheCheck) {
  // One appended byte changes the size of the file, so the package no longer matches its table and
  // recognition is refused before any text is produced.
  std::ofstream(asr.package_dir() / local_asr::kTokens, std::ios::app) << "x";
  EXPECT_EQ(failure_code_of([&] { recognize_wav({}, test_audio::bursts({test_audio::kOne})); }),
            "LOCAL_MODEL_NOT_READY");
}

TEST_F(LocalAsrRecognition, AStreamSendsGrowingPartialsAndEndsWithTheFinalText) {
  auto [commands, command_receiver] = runtime::channel<StreamCommand>(1024);
  auto [partial_sender, partials] = runtime::unbounded_channel<PartialText>();
  for (auto& c :
       test_audio::chunked(test_audio::bursts({test_audio::kOne, test_audio::kTwo, test_audio::kThree}), 3200))
    ASSERT_EQ(commands.try_send(std::move(c)), runtime::TrySend::sent);
  ASSERT_EQ(commands.try_send({StreamCommand::Finish{}}), runtime::TrySend::sent);
  const std::string text = runtime::testing::run(runtime, [&]() -> boost::asio::awaitable<std::string> {
    co_return co_await asr.recognize_stream({}, std::move(command_receiver), std::move(partial_sender));
  });
  EXPECT_EQ(text, "一二三。");
  std::vector<PartialText> received;
  while (auto p = partials.try_receive()) received.push_back(*p);
  // Three bursts give only two partials: the last character appears once the stream is finished,
  // and then it goes into the returned text, not into a partial.
  EXPECT_THAT(received, ::testing::ElementsAre(PartialText{1, "一"}, PartialText{2, "一二"}));
}

TEST_F(LocalAsrRecognition, StreamFailures) {
  const std::pair<const char*, std::vector<StreamCommand>> cases[] = {
      {"cancel", {{StreamCommand::Audio{test_audio::bursts({test_audio::kOne})}}, {StreamCommand::Cancel{}}}},
      {"senders gone before finish", {{StreamCommand::Audio{test_audio::bursts({test_audio::kOne})}}}},
      {"odd chunk", {{StreamCommand::Audio{test_audio::Pcm(3201, 0)}}}},
  };
  // Matched to the cases by index, so a new case needs its code at the same position. The first
  // two share a code because losing the senders before a Finish counts as a cancel.
  const std::string expected[] = {"ASR_STREAM_CANCELLED", "ASR_STREAM_CANCELLED", "LOCAL_PCM_INVALID"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto [commands, command_receiver] = runtime::channel<StreamCommand>(1024);
    auto [partial_sender, partials] = runtime::unbounded_channel<PartialText>();
    for (auto c : cases[i].second) ASSERT_EQ(commands.try_send(std::move(c)), runtime::TrySend::sent);
    { const auto gone = std::move(commands); }
    EXPECT_EQ(failure_code_of([&] {
                runtime::testing::run(runtime, [&]() -> boost::asio::awaitable<std::string> {
                  co_return co_await asr.recognize_stream({}, std::move(command_receiver), std::move(partial_sender));
                });
              }),
              expected[i])
        << cases[i].first;
  }
}

TEST_F(LocalAsrRecognition, GivingUpTheWaitStopsTheRecognition) {
  auto [commands, command_receiver] = runtime::channel<StreamCommand>(1024);
  auto [partial_sender, partials] = runtime::unbounded_channel<PartialText>();
  // Two bursts are needed because the first character is sent as a partial only when more audio
  // follows it. No Finish is sent and the sender stays alive, so the recognition keeps waiting
  // until it is aborted.
  ASSERT_EQ(commands.try_send({StreamCommand::Audio{test_audio::bursts({test_audio::kOne, test_audio::kTwo})}}),
            runtime::TrySend::sent);
  auto task = runtime.spawn([&, receiver = std::move(command_receiver),
                             sender = std::move(partial_sender)]() mutable -> boost::asio::awaitable<std::string> {
    co_return co_await asr.recognize_stream({}, std::move(receiver), std::move(sender));
  });
  // The first partial proves that the recognition is running; an abort before that could end the
  // task without testing how running work is stopped.
  ASSERT_TRUE(runtime::testing::eventually([&] { return partials.try_receive().has_value(); }));
  task.abort();
  EXPECT_EQ(failure_code_of([&] { task.join_blocking(); }), runtime::kTaskAborted);
  // The blocking recognition noticed the cancel flag and released the command channel.
  EXPECT_TRUE(runtime::testing::eventually([&] { return commands.is_closed(); }));
}

// The whole text is compared, so a changed key order fails too. Absent values must appear as null
// and not be left out.
TEST(LocalAsr, StatusJsonKeepsTheKeyOrder) {
  EXPECT_EQ(json::to_text(ModelStatus{}),
            R"({"state":"notInstalled","downloadedBytes":0,"totalBytes":null,"error":null})");
  EXPECT_EQ(json::to_text(ModelStatus{ModelState::Error, 12, 40, "MODEL_DOWNLOAD_FAILED"}),
            R"({"state":"error","downloadedBytes":12,"totalBytes":40,"error":"MODEL_DOWNLOAD_FAILED"})");
}

}  // namespace
}  // namespace quorvel::local_asr
