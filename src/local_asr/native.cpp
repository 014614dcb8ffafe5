/*
 * Turns polled chunks of 16-bit PCM into text in two stages: a streaming recogniser runs while
 * audio arrives, and a punctuation model is loaded once the audio has ended and left non-blank
 * text. recognize owns the recogniser and the stream for the whole call and lends them as raw
 * pointers to small helpers that convert samples, decode what is ready and read the current text.
 * Cancellation, a closed channel and bad input all leave by exception, and the unique_ptr deleters
 * then release the library objects.
 */
#include "src/local_asr/native.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/failure.hpp"
#include "base/json_readers.hpp"
#include "base/text.hpp"
#include "src/local_asr/package.hpp"
#include "src/local_asr/sherpa_library.hpp"

namespace quorvel::local_asr::native {

namespace {

constexpr int32_t kSampleRate = 16000;
constexpr int32_t kFeatureDim = 80;
constexpr int32_t kRecognizerThreads = 2;
constexpr int32_t kPunctuationThreads = 1;
constexpr int32_t kMaxActivePaths = 4;
// sherpa-onnx reads a colon and a number after a hot word as that word's own boost score; the
// leading space separates it from the term.
constexpr std::string_view kHotwordBoost = " :4.00";
// 0.3 s of silence after the last chunk lets the encoder emit what the audio ended with.
constexpr std::size_t kTailPaddingSamples = 4800;

// Each deleter carries the function table, because the destroy functions are known only at run
// time. unique_ptr skips the deleter for a null pointer, so a failed create call can be wrapped
// first and tested afterwards.
struct RecognizerDeleter {
  const SherpaOnnx* lib;
  void operator()(const SherpaOnnxOnlineRecognizer* r) const { lib->destroy_online_recognizer(r); }
};
struct StreamDeleter {
  const SherpaOnnx* lib;
  void operator()(const SherpaOnnxOnlineStream* s) const { lib->destroy_online_stream(s); }
};
struct PunctuationDeleter {
  const SherpaOnnx* lib;
  void operator()(const SherpaOnnxOfflinePunctuation* p) const { lib->destroy_offline_punctuation(p); }
};
using Recognizer = std::unique_ptr<const SherpaOnnxOnlineRecognizer, RecognizerDeleter>;
using Stream = std::unique_ptr<const SherpaOnnxOnlineStream, StreamDeleter>;
using Punctuation = std::unique_ptr<const SherpaOnnxOfflinePunctuation, PunctuationDeleter>;

std::string file_in(const std::filesystem::path& package, std::string_view name) { return (package / name).string(); }

Recognizer create_recognizer(const SherpaOnnx& lib, const std::filesystem::path& package) {
  // Named locals, not temporaries: the config stores bare c_str() pointers, which must stay valid
  // until the create call has returned.
  const std::string encoder = file_in(package, local_asr::kEncoder);
  const std::string decoder = file_in(package, local_asr::kDecoder);
  const std::string joiner = file_in(package, local_asr::kJoiner);
  const std::string tokens = file_in(package, local_asr::kTokens);
  const std::string bpe_vocab = file_in(package, local_asr::kBpeVocab);

  SherpaOnnxOnlineRecognizerConfig config{};  // every other model kind, endpoint rule and FST unset
  config.feat_config = {kSampleRate, kFeatureDim};
  config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = kRecognizerThreads;
  config.model_config.provider = "cpu";
  config.model_config.debug = 0;
  // Used to split hot words into tokens: Chinese characters one by one, other text through the BPE
  // vocabulary set below.
  config.model_config.modeling_unit = "cjkchar+bpe";
  config.model_config.bpe_vocab = bpe_vocab.c_str();
  // Hot words need this method; greedy search ignores them. max_active_paths is the number of
  // candidates kept at each step.
  config.decoding_method = "modified_beam_search";
  config.max_active_paths = kMaxActivePaths;
  // Pauses therefore do not end the utterance; the Finish command does.
  config.enable_endpoint = 0;
  // The files were verified against the package table by LocalAsr::ready before this call; the
  // library ends the process instead of failing on a model it cannot load, so nothing unverified
  // may ever reach it.
  Recognizer recognizer(lib.create_online_recognizer(&config), {&lib});
  if (!recognizer) throw Failure("LOCAL_MODEL_LOAD_FAILED");
  return recognizer;
}

Punctuation create_punctuation(const SherpaOnnx& lib, const std::filesystem::path& package) {
  const std::string model = file_in(package, local_asr::kPunctuation);
  SherpaOnnxOfflinePunctuationConfig config{};
  // Positional, so the struct's order matters: model, threads, debug, provider. Here debug comes
  // before provider, the reverse of the online model config.
  config.model = {model.c_str(), kPunctuationThreads, 0, "cpu"};
  // Verified together with the recogniser's files; see create_recognizer.
  Punctuation punctuation(lib.create_offline_punctuation(&config), {&lib});
  if (!punctuation) throw Failure("LOCAL_MODEL_LOAD_FAILED");
  return punctuation;
}

// The text of the stream's current result, or nothing when it cannot be read.
std::optional<std::string> current_text(const SherpaOnnx& lib, const SherpaOnnxOnlineRecognizer* recognizer,
                                        const SherpaOnnxOnlineStream* stream) {
  const char* json = lib.result_as_json(recognizer, stream);
  if (json == nullptr) return std::nullopt;
  // The library writes "text" first; the token and timing arrays after it grow with the utterance,
  // so reading them on every chunk would cost more than the decoding of a small model.
  std::optional<std::string> text = json::leading_string_member(json, "text");
  // The buffer belongs to the library and must go back through its own function; `text` is already
  // a separate copy.
  lib.destroy_result_json(json);
  return text;
}

// Decodes until the stream lacks the frames for another step. A short chunk may trigger no step at
// all; its samples wait in the stream for the next one.
void decode_ready(const SherpaOnnx& lib, const SherpaOnnxOnlineRecognizer* recognizer,
                  const SherpaOnnxOnlineStream* stream) {
  while (lib.is_ready(recognizer, stream) != 0) lib.decode(recognizer, stream);
}

void accept(const SherpaOnnx& lib, const SherpaOnnxOnlineStream* stream, const std::vector<float>& samples) {
  lib.accept_waveform(stream, kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
}

// Into `samples`, which keeps its storage from chunk to chunk.
void to_samples(const std::vector<std::uint8_t>& pcm, std::vector<float>& samples) {
  samples.resize(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Little-endian, low byte first. The bytes 00 80 give 0x8000, which is -32768 as int16_t and
    // becomes -1.0; FF 7F gives 32767, just under 1.0.
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
}

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

std::string punctuate(const SherpaOnnx& lib, const std::filesystem::path& package, const std::string& text) {
  const Punctuation punctuation = create_punctuation(lib, package);
  // c_str() would end at the first NUL and lose the rest, so such text is returned without
  // punctuation.
  if (text.find('\0') != std::string::npos) return text;
  const char* punctuated = lib.add_punct(punctuation.get(), text.c_str());
  // Punctuation is an extra: when the call yields nothing, the recognised text still counts as the
  // result.
  if (punctuated == nullptr) return text;
  std::string result = text::to_valid_utf8(punctuated);
  lib.free_text(punctuated);
  return result;
}

}  // namespace

std::string hotwords_text(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    // The explicit length 4 makes the NUL part of the set. A line break would start another hot
    // word, a colon would start a score, and a NUL would cut the list short. For example, {" Rust
    // ", "a:b", "Go"} gives "Rust :4.00\nGo :4.00".
    if (term.find_first_of(std::string_view("\n\r:\0", 4)) != std::string::npos) continue;
    const std::string_view trimmed = text::trim(term);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(trimmed).append(kHotwordBoost);
  }
  return out;
}

std::string recognize(const std::filesystem::path& package, const std::vector<std::string>& terms,
                      CommandSource& commands, PartialSink& partials, const std::atomic<bool>& cancel,
                      const Timing& timing) {
  // The library is mapped on the first recognition of the process.
  const SherpaOnnx& lib = sherpa_onnx();
  // Declared before the stream so that it is destroyed after it: the stream was created from this
  // recogniser.
  const Recognizer recognizer = create_recognizer(lib, package);
  const std::string hotwords = hotwords_text(terms);
  const Stream stream(hotwords.empty() ? lib.create_online_stream(recognizer.get())
                                       : lib.create_online_stream_with_hotwords(recognizer.get(), hotwords.c_str()),
                      {&lib});
  if (!stream) throw Failure("LOCAL_ASR_FAILED");
  // Mapping the library and loading the model can take a while, and the caller may have given up
  // meanwhile.
  if (cancelled(cancel)) throw Failure("ASR_STREAM_CANCELLED");

  std::uint64_t revision = 0;
  // Starts empty, so leading silence sends nothing. Results "", "he", "he", "hello" send revision
  // 1 "he" and revision 2 "hello".
  std::string last_sent;
  std::vector<float> samples;
  for (bool finished = false; !finished;) {
    StreamCommand command;
    switch (commands.try_receive(command)) {
      // The continue goes back to the outer loop, while the break under Received leaves just the
      // switch. With an empty queue, cancellation is noticed after at most about one poll
      // interval.
      case CommandSource::Poll::Empty:
        std::this_thread::sleep_for(timing.poll_interval);
        if (cancelled(cancel)) throw Failure("ASR_STREAM_CANCELLED");
        continue;
      // Closed before Finish means the rest of the audio will not come, so no transcript is made
      // from the part received.
      case CommandSource::Poll::Closed: throw Failure("ASR_STREAM_CANCELLED");
      case CommandSource::Poll::Received: break;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, StreamCommand::Audio>) {
            // Tested before conversion, which would silently drop the odd byte.
            if (c.pcm.size() % 2 != 0) throw Failure("LOCAL_PCM_INVALID");
            to_samples(c.pcm, samples);
            accept(lib, stream.get(), samples);
            decode_ready(lib, recognizer.get(), stream.get());
            if (auto text = current_text(lib, recognizer.get(), stream.get()); text && *text != last_sent) {
              last_sent = std::move(*text);
              partials.send({++revision, last_sent});
            }
            if (cancelled(cancel)) throw Failure("ASR_STREAM_CANCELLED");
          } else if constexpr (std::is_same_v<C, StreamCommand::Finish>) {
            // Ends the loop after this command; anything queued behind it is not read.
            finished = true;
          } else {
            throw Failure("ASR_STREAM_CANCELLED");
          }
        },
        command.value);
  }

  // The order matters: the padding has to go in before input_finished, which closes the stream to
  // samples, and the last decode has to follow both to cover the remaining frames.
  accept(lib, stream.get(), std::vector<float>(kTailPaddingSamples, 0.0f));
  lib.input_finished(stream.get());
  decode_ready(lib, recognizer.get(), stream.get());
  const std::optional<std::string> final_text = current_text(lib, recognizer.get(), stream.get());
  // An unreadable result is fatal here, whereas in the loop it just skips one partial.
  if (!final_text) throw Failure("LOCAL_ASR_FAILED");
  if (text::is_blank(*final_text)) throw Failure("EMPTY_TRANSCRIPT");
  return punctuate(lib, package, *final_text);
}

}  // namespace quorvel::local_asr::native
