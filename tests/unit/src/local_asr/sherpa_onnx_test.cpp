// The struct declarations of src/local_asr/sherpa_onnx.hpp against the library itself: a
// configuration with a distinctive value in every field we set must come back unchanged in the
// library's debug print. A shifted field shows as a wrong or garbled value here.
#include "src/local_asr/sherpa_onnx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/local_asr/package.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

using ::testing::HasSubstr;

TEST(SherpaOnnxInterface, RecognizerConfigFieldsReachTheLibraryInOrder) {
  const auto path = [](std::string_view name) { return (test_audio::kTonePackage / name).string(); };
  // The configurations below keep just the c_str() pointers, so these strings have to be named
  // locals that outlive the create call; a temporary returned by path() would leave a dangling
  // pointer.
  const std::string encoder = path(local_asr::kEncoder), decoder = path(local_asr::kDecoder),
                    joiner = path(local_asr::kJoiner), tokens = path(local_asr::kTokens),
                    bpe = path(local_asr::kBpeVocab);
  // Value-initialised, so whatever is not set below is zero or null. The expected model_type="",
  // enable_endpoint=False, hotwords_file="" and empty rule_fsts and rule_fars depend on that.
  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config = {16000, 80};
  config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = 3;
  config.model_config.provider = "cpu";
  config.model_config.debug = 1;
  config.model_config.modeling_unit = "cjkchar+bpe";
  config.model_config.bpe_vocab = bpe.c_str();
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = 7;
  // The fractions are exact in binary, so they print as written, without rounding digits. No two
  // numbers set in this test are equal, so a value read from a neighbour's place cannot pass for
  // the right one.
  config.rule1_min_trailing_silence = 1.25f;
  config.rule2_min_trailing_silence = 2.5f;
  config.rule3_min_utterance_length = 33.0f;
  config.hotwords_score = 0.75f;
  config.ctc_fst_decoder_config.max_active = 4321;
  config.blank_penalty = 0.125f;

  ::testing::internal::CaptureStderr();
  // The capture surrounds the creation alone, and it is ended before the assertion, so a failed
  // creation does not leave stderr redirected.
  const SherpaOnnxOnlineRecognizer* recognizer = SherpaOnnxCreateOnlineRecognizer(&config);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(recognizer, nullptr);
  SherpaOnnxDestroyOnlineRecognizer(recognizer);

  // Some substrings span two neighbouring fields, such as tokens followed by num_threads=3, which
  // ties each value to its place and not just to its presence in the print.
  for (const std::string& expected : std::vector<std::string>{
           "sampling_rate=16000, feature_dim=80", "encoder=\"" + encoder + "\"", "decoder=\"" + decoder + "\"",
           "joiner=\"" + joiner + "\"", "tokens=\"" + tokens + "\", num_threads=3", "debug=True, model_type=\"\"",
           "modeling_unit=\"cjkchar+bpe\", bpe_vocab=\"" + bpe + "\"", "min_trailing_silence=1.25",
           "min_trailing_silence=2.5", "min_utterance_length=33", "max_active=4321", "enable_endpoint=False",
           "max_active_paths=7", "hotwords_score=0.75", "hotwords_file=\"\"",
           "decoding_method=\"modified_beam_search\", blank_penalty=0.125", "rule_fsts=\"\", rule_fars=\"\""})
    EXPECT_THAT(printed, HasSubstr(expected));
}

TEST(SherpaOnnxInterface, PunctuationConfigFieldsReachTheLibraryInOrder) {
  const std::string model = (test_audio::kTonePackage / local_asr::kPunctuation).string();
  SherpaOnnxOfflinePunctuationConfig config{};
  // Filled by position: model path, thread count, debug flag, provider. The declared member order
  // is thus under test as well.
  config.model = {model.c_str(), 3, 1, "cpu"};
  ::testing::internal::CaptureStderr();
  const SherpaOnnxOfflinePunctuation* punctuation = SherpaOnnxCreateOfflinePunctuation(&config);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(punctuation, nullptr);
  SherpaOnnxDestroyOfflinePunctuation(punctuation);
  EXPECT_THAT(printed, HasSubstr("ct_transformer=\"" + model + "\", num_threads=3, debug=True, provider=\"cpu\""));
}

}  // namespace
}  // namespace quorvel::local_asr
