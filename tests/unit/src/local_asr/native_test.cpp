/*
 * Calls native::recognize directly, without a LocalAsr handle, a runtime or a readiness check in
 * front of it. Most tests go through run, which feeds a scripted list of commands, collects the
 * partials and turns a Failure into a code that can be compared. The tests of the cancel flag call
 * the recognizer themselves because they need control of that flag. A script has to end in Finish
 * to yield text, which is what then_finish adds.
 */
#include "src/local_asr/native.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

#include "base/failure.hpp"
#include "src/local_asr/package.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

using namespace test_audio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Recognition {
  std::string text;
  std::string code;  // empty on success
  std::vector<PartialText> partials;
};

// A Failure leaves the text empty and sets the code; other exceptions escape and fail the test.
// The cancel flag stays false here, so a cancel code can only come from the commands or from the
// end of the script.
Recognition run(std::vector<StreamCommand> commands, const std::vector<std::string>& terms = {},
                const std::filesystem::path& package = kTonePackage) {
  ScriptedCommands source(std::move(commands));
  CollectedPartials partials;
  std::atomic<bool> cancel{false};
  Recognition result;
  try {
    result.text = native::recognize(package, terms, source, partials, cancel);
  } catch (const Failure& f) { result.code = f.code(); }
  // Copied after the catch block, so the partials sent before a failure are kept as well.
  result.partials = partials.partials();
  return result;
}

std::vector<StreamCommand> then_finish(std::vector<StreamCommand> commands) {
  commands.push_back({StreamCommand::Finish{}});
  return commands;
}

TEST(LocalAsrNative, RecognisesEveryBurstAndPunctuatesTheEnd) {
  const Recognition r = run(then_finish(chunked(bursts({kOne, kTwo, kThree, kFourOrFive, kOne}), 3200)));
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.text, "一二三四一。");
}

// The sizes are all even, since an odd chunk is refused. They run from 2 bytes up to 64000, and
// 6402 is a multiple of neither 960 nor 3200, so chunk borders fall at uneven places in the tones.
TEST(LocalAsrNative, TextDoesNotDependOnTheChunkSize) {
  const Pcm pcm = bursts({kThree, kOne, kTwo});
  for (const std::size_t chunk : {2u, 960u, 3200u, 6402u, 64000u}) {
    const Recognition r = run(then_finish(chunked(pcm, chunk)));
    EXPECT_EQ(r.text, "三一二。") << chunk;
  }
}

TEST(LocalAsrNative, TheTailPaddingKeepsTheBurstThatEndsTheAudio) {
  const Recognition r = run(then_finish(chunked(bursts({kOne, kTwo}), 3200)));
  ASSERT_FALSE(r.partials.empty());
  EXPECT_EQ(r.partials.back().text, "一");  // all the audio was decoded, the last burst not yet emitted
  EXPECT_EQ(r.text, "一二。");
}

TEST(LocalAsrNative, PartialsCountFromOneAndOnlyWhenTheTextChanges) {
  Pcm pcm = bursts({kOne, kTwo, kThree});
  // The added silence gives the third burst enough following audio to come out as a partial;
  // without it the last character would show up only in the final text. The closing punctuation
  // does not cause a fourth partial.
  append_silence(pcm, 400);
  const Recognition r = run(then_finish(chunked(pcm, 3200)));
  EXPECT_THAT(r.partials, ElementsAre(PartialText{1, "一"}, PartialText{2, "一二"}, PartialText{3, "一二三"}));
}

struct HotwordCase {
  std::vector<std::string> terms;
  std::string text;
};

// The last burst reads as 四 unless a usable term favours 五. The term with a line break shows that
// the break is looked for before trimming: trimmed first, it would become a plain 五 and flip the
// result.
TEST(LocalAsrNative, HotWordsFlipTheAmbiguousBurst) {
  const HotwordCase cases[] = {
      {{}, "一四。"},
      {{"五"}, "一五。"},
      {{"  五\t"}, "一五。"},       // trimmed
      {{"五:"}, "一四。"},          // a colon leaves the term out
      {{"五\n"}, "一四。"},         // so does a line break
      {{"hello", "五"}, "一五。"},  // a term the model has no tokens for is ignored
      {{"   ", ""}, "一四。"},      // nothing usable: a stream without hot words
  };
  const Pcm pcm = bursts({kOne, kFourOrFive});
  for (const auto& c : cases) {
    EXPECT_EQ(run(then_finish(chunked(pcm, 3200)), c.terms).text, c.text) << ::testing::PrintToString(c.terms);
  }
}

// A colon introduces the boost and a line break separates terms, so a term containing either would
// corrupt the list. Of the five terms, the first is trimmed and kept, the next three are dropped
// and the last is kept. The explicit length 6 matters: without it the string would end at the zero
// byte and pass as "de".
TEST(LocalAsrNative, HotwordTextHasOneBoostedLinePerUsableTerm) {
  EXPECT_EQ(native::hotwords_text({" alpha ", "be:ta", "gam\rma", std::string("de\0lta", 6), "五六"}),
            "alpha :4.00\n五六 :4.00");
  EXPECT_EQ(native::hotwords_text({}), "");
}

struct FailureCase {
  const char* name;
  std::vector<StreamCommand> commands;
  std::string code;
};

TEST(LocalAsrNative, FailureCodes) {
  Pcm silence;
  append_silence(silence, 1000);
  const Pcm audio = bursts({kOne});
  // Finish with no audio and audio without speech give the same code. A script that simply runs
  // out acts as a closed channel, which is not taken as a normal end even though audio has
  // arrived.
  const FailureCase cases[] = {
      {"finish without audio", {{StreamCommand::Finish{}}}, "EMPTY_TRANSCRIPT"},
      {"only silence", then_finish(chunked(silence, 3200)), "EMPTY_TRANSCRIPT"},
      {"odd chunk", {{StreamCommand::Audio{Pcm(3201, 0)}}, {StreamCommand::Finish{}}}, "LOCAL_PCM_INVALID"},
      {"cancel after audio",
       [&] {
         auto c = chunked(audio, 3200);
         c.push_back({StreamCommand::Cancel{}});
         return c;
       }(),
       "ASR_STREAM_CANCELLED"},
      {"channel closed before finish", chunked(audio, 3200), "ASR_STREAM_CANCELLED"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.commands).code, c.code) << c.name;
}

// Zero bytes count as an even length, so the chunk passes the check and adds nothing to the audio.
TEST(LocalAsrNative, AnEmptyChunkIsAccepted) {
  auto commands = chunked(bursts({kTwo}), 3200);
  commands.insert(commands.begin(), {StreamCommand::Audio{}});
  EXPECT_EQ(run(then_finish(commands)).text, "二。");
}

// A channel that stays open and empty until the test ends; says when the recognition first asked it.
class SilentChannel : public native::CommandSource {
 public:
  // It answers Empty because a closed channel would end the recognition with the same code, and
  // the test could then pass without the flag being read.
  Poll try_receive(StreamCommand&) override {
    polled.store(true, std::memory_order_release);
    polled.notify_all();
    return Poll::Empty;
  }
  std::atomic<bool> polled{false};
};

TEST(LocalAsrNative, TheCancelFlagStopsAWaitingRecognition) {
  SilentChannel source;
  CollectedPartials partials;
  std::atomic<bool> cancel{false};
  // The flag is raised only after the first poll, so the cancel reaches a recognition that has
  // already started and is asking for audio.
  std::thread giver_up([&] {
    source.polled.wait(false, std::memory_order_acquire);  // the recognition is waiting for audio
    cancel.store(true, std::memory_order_release);
  });
  // The exception has to be caught here so that the join below is reached; destroying a thread
  // that is still joinable ends the process.
  try {
    native::recognize(kTonePackage, {}, source, partials, cancel);
    ADD_FAILURE() << "recognition ended without the cancel";
  } catch (const Failure& f) { EXPECT_EQ(f.code(), "ASR_STREAM_CANCELLED"); }
  source.polled.store(true, std::memory_order_release);  // a recognition that never asked lets it go too
  source.polled.notify_all();
  giver_up.join();
}

// The script is complete and would give text by itself, so only the flag can explain the failure.
// The inner catch checks the code and rethrows, because EXPECT_THROW looks at the type alone.
TEST(LocalAsrNative, ACancelFlagSetBeforeTheStartStopsAtOnce) {
  ScriptedCommands source(then_finish(chunked(bursts({kOne}), 3200)));
  CollectedPartials partials;
  std::atomic<bool> cancel{true};
  EXPECT_THROW(
      {
        try {
          native::recognize(kTonePackage, {}, source, partials, cancel);
        } catch (const Failure& f) {
          EXPECT_EQ(f.code(), "ASR_STREAM_CANCELLED");
          throw;
        }
      },
      Failure);
  EXPECT_TRUE(partials.partials().empty());
}

TEST(LocalAsrNative, AVanishedPunctuationModelFailsTheFinalPass) {
  // The process id keeps test processes running at the same time apart, and the removal that
  // follows clears what an earlier run with the same id may have left.
  const auto package = std::filesystem::temp_directory_path() / ("quorvel-native-" + std::to_string(::getpid()));
  std::filesystem::remove_all(package);
  std::filesystem::copy(kTonePackage, package);
  std::filesystem::remove(package / local_asr::kPunctuation);
  EXPECT_EQ(run(then_finish(chunked(bursts({kOne}), 3200)), {}, package).code, "LOCAL_MODEL_LOAD_FAILED");
  std::filesystem::remove_all(package);
}

}  // namespace
}  // namespace quorvel::local_asr
