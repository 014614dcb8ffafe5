// The trained digit model (tools/local_asr/train_digit_model.py) on speech that espeak-ng speaks at
// build time: real feature extraction, real decoding, real punctuation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/failure.hpp"
#include "src/local_asr/native.hpp"
#include "tests/unit/src/local_asr/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

using namespace test_audio;

Pcm speech(const char* name) {
  std::ifstream in(std::filesystem::path(QUORVEL_SPEECH) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LocalAsrSpeech, TheDigitModelRecognisesSpokenDigits) {
  const Pcm pcm = speech("one_two_three.pcm");
  ASSERT_GT(pcm.size(), 16000u);
  auto commands = chunked(pcm, 3200);
  commands.push_back({StreamCommand::Finish{}});
  ScriptedCommands source(std::move(commands));
  CollectedPartials partials;
  const std::atomic<bool> cancel{false};
  EXPECT_EQ(native::recognize(kDigitPackage, {}, source, partials, cancel), "ONE TWO THREE。");
  ASSERT_FALSE(partials.partials().empty());
  EXPECT_EQ(partials.partials().front().revision, 1u);
}

}  // namespace
}  // namespace quorvel::local_asr
