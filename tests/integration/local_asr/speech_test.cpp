// The trained digit model (tools/local_asr/train_digit_model.py) on speech that espeak-ng speaks at
// build time: real feature extraction, real decoding, real punctuation, through the recogniser's
// public interface.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/failure.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/local_asr/native.hpp"
#include "src/runtime/runtime.hpp"
#include "src/streaming/stream_session.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using namespace test_audio;

// The closing 。 is not a spoken word, so comparing the whole string covers the punctuation step as
// well as the decoding.
constexpr std::string_view kSpokenText = "ONE TWO THREE。";

// Stream-buffer iterators copy each byte unchanged, where formatted reading would skip bytes that
// look like spaces. A file that cannot be opened gives an empty Pcm, not an error.
Pcm speech(const char* name) {
  std::ifstream in(fs::path(QUORVEL_SPEECH) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LocalAsrSpeech : public ::testing::Test {
 protected:
  LocalAsrSpeech()
      : asr(temp.path() / "models",
            test_package::table_for(kDigitPackage, fs::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2")) {
    // fs::copy creates at most the last folder of its target path, so the models root has to exist
    // first.
    fs::create_directories(asr.models_root());
    fs::copy(kDigitPackage, asr.package_dir());
  }
  // Declared before asr because members are built in declaration order and asr takes its models
  // path from this folder. It is also destroyed after asr.
  test_package::TempFolder temp;
  LocalAsr asr;
  runtime::Runtime runtime;
  const Pcm pcm = speech("one_two_three.pcm");
};

TEST_F(LocalAsrSpeech, AWholeRecordingOfSpokenDigits) {
  // Fatal, so that missing or truncated audio is reported as such and not as a wrong transcript.
  ASSERT_GT(pcm.size(), 16000u);
  const std::string text =
      runtime.spawn([&]() -> boost::asio::awaitable<std::string> { co_return co_await asr.recognize_wav({}, pcm); })
          .join_blocking();
  EXPECT_EQ(text, kSpokenText);
}

TEST_F(LocalAsrSpeech, ALiveStreamOfSpokenDigits) {
  auto [commands, receiver] = runtime::channel<StreamCommand>(1024);
  auto [partial_sender, partials] = runtime::unbounded_channel<PartialText>();
  // The two channel ends are moved into the closure and out again into the recogniser, which is
  // why the lambda is mutable.
  auto task = runtime.spawn([&, receiver = std::move(receiver),
                             sender = std::move(partial_sender)]() mutable -> boost::asio::awaitable<std::string> {
    co_return co_await asr.recognize_stream({}, std::move(receiver), std::move(sender));
  });
  for (auto& chunk : chunked(pcm, 3200)) commands.send_blocking(std::move(chunk));
  // Finish goes in after the last chunk, since it marks the end of the audio.
  commands.send_blocking({StreamCommand::Finish{}});
  EXPECT_EQ(task.join_blocking(), kSpokenText);
  // The task has been joined, so its partials are already queued. Revisions must run from 1
  // without gaps: three partials leave this counter at 4.
  std::uint64_t expected_revision = 1;
  while (auto partial = partials.try_receive()) EXPECT_EQ(partial->revision, expected_revision++);
  EXPECT_GT(expected_revision, 1u);  // the words arrived as partials while the audio streamed
}

TEST_F(LocalAsrSpeech, ARecognitionSessionOnTheDeviceRoute) {
  const auto keychain = testing::fresh_keychain();
  auto cache = std::make_shared<CredentialCache>();
  // This test starts no service for the client's address, so the text has to come from the
  // device's recogniser.
  GatewayClient client(testing::patient_config("http://127.0.0.1:9"), cache, GatewayClient::load_credentials(*cache),
                       testing::new_account_runtime());
  settings::DictationSettings settings;
  settings.asr_model = "localZipformer";
  auto [session, partials] = streaming::StreamingAsrSession::begin(
      streaming::StreamEnvironment{
          testing::recognizer_over(client, cache, std::make_shared<const LocalAsr>(asr)), runtime.executor(), {}},
      settings, {}, std::nullopt, 3);
  // Taken before the session is moved into the finishing coroutine below.
  const auto sink = session.sink();
  // The last slice is clamped to the end: 7000 bytes would go out as 3200, 3200 and 600.
  for (std::size_t at = 0; at < pcm.size(); at += 3200)
    sink.send(std::vector<std::uint8_t>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                        pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + 3200))));
  const std::string text = runtime
                               .spawn([session = std::move(session)]() mutable -> boost::asio::awaitable<std::string> {
                                 co_return co_await streaming::StreamingAsrSession::finish_with_timeout(
                                     std::move(session), std::chrono::seconds(60));
                               })
                               .join_blocking();
  EXPECT_EQ(text, kSpokenText);
  EXPECT_TRUE(partials.try_receive());
  testing::bind_keychain(nullptr);
}

}  // namespace
}  // namespace quorvel::local_asr
