// Recognition of finished audio by the settings' route (route.hpp): a whole recording in one
// request (a dictation's saved-recording fallback) and one segment of raw PCM (file transcription,
// long dictation), on the on-device model, a custom speech provider or the service's upload
// endpoint. A segment on one of the service's streaming models goes through the stream route its
// caller supplies (streaming::recognize_file_segment). Copies share the service client and the
// on-device model; the coroutines run on any executor. Failures throw quorvel::Failure with the
// route's code; a segment answers its failure as a FileFailure with its retry decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/file_transcription/segment.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/providers/client.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/document.hpp"

namespace quorvel::local_asr {
class LocalAsr;
}

namespace quorvel::recognition {

struct RecognitionTimings {
  std::chrono::milliseconds segment_upload{600'000};
};

// One recognised segment: its text, the model that recognised it (when known) and the release
// state of its stream: true when the service reset the connection instead of answering its close,
// false after a clean close and on the routes without a stream, absent when a settled text
// survived a failed stream.
struct SegmentText {
  std::string text;
  std::optional<std::string> model;
  std::optional<bool> released = false;
};
using SegmentResult = std::variant<SegmentText, file_transcription::FileFailure>;
// Receives a settled text and the resolved model as soon as the service confirms the settlement.
using SettledCallback = std::function<void(const std::string& text, const std::optional<std::string>& model)>;
// The stream route of a segment: the segment replayed through the live recognition stream.
// Empty: no stream route ("FILE_MODEL_UNSUPPORTED" for the models that need it).
using SegmentReplay = std::function<boost::asio::awaitable<SegmentResult>(
    std::vector<std::uint8_t> pcm, settings::DictationSettings settings, runtime::WatchReceiver<bool> cancel,
    std::shared_ptr<SettledCallback> on_settled)>;

class Recognizer {
 public:
  // `local` null: the on-device route fails "LOCAL_MODEL_NOT_READY".
  Recognizer(GatewayClient gateway, providers::ProviderClient providers,
             std::shared_ptr<const local_asr::LocalAsr> local, RecognitionTimings timings = {});

  const GatewayClient& gateway() const { return gateway_; }
  const providers::ProviderClient& providers() const { return providers_; }
  // The on-device recogniser, or null.
  const local_asr::LocalAsr* local() const { return local_.get(); }
  // The same routes reading the providers' keys from `keys`; the service client's own keychain
  // access then prompts only when the keys' mode allows.
  Recognizer with_keys(providers::ProviderKeys keys) const;

  // One finished recording in one request, by the route: the text trimmed, or the route's code.
  boost::asio::awaitable<std::string> transcribe(std::vector<std::uint8_t> wav,
                                                 const std::vector<std::string>& canonical_terms,
                                                 const settings::DictationSettings& settings) const;
  // One segment of raw PCM, cancelled when `cancel` becomes true or its sender goes; failures carry
  // their retry decision. The service's streaming models go through `replay`, after the checks
  // every service route makes.
  boost::asio::awaitable<SegmentResult> file_segment_durable(std::vector<std::uint8_t> pcm,
                                                             const std::vector<std::string>& canonical_terms,
                                                             const settings::DictationSettings& settings,
                                                             runtime::WatchReceiver<bool> cancel,
                                                             std::shared_ptr<SettledCallback> on_settled,
                                                             SegmentReplay replay) const;

 private:
  boost::asio::awaitable<std::string> recognize_recording(std::vector<std::uint8_t> wav,
                                                          const std::vector<std::string>& canonical_terms,
                                                          const settings::DictationSettings& settings,
                                                          bool allow_empty) const;
  boost::asio::awaitable<SegmentResult> upload_segment(std::vector<std::uint8_t> pcm,
                                                       const std::vector<std::string>& canonical_terms,
                                                       const settings::DictationSettings& settings,
                                                       runtime::WatchReceiver<bool> cancel) const;

  GatewayClient gateway_;
  providers::ProviderClient providers_;
  std::shared_ptr<const local_asr::LocalAsr> local_;
  RecognitionTimings timings_;
};

}  // namespace quorvel::recognition
