/*
 * Forwards the session's native checks and presentation calls to the qv_ functions, and runs
 * recognition and AI text requests through a recognizer and a set of text routes held as members.
 * A recording's keys are read first and then passed back into each later call, which derives a
 * keyed recognizer or keyed routes from the member and leaves the member as it was. Opening a live
 * recognition splits in two: an assistant gets a plain stream, a dictation a journalled one with a
 * job and a failure watch.
 */
#include "src/session/seams.hpp"

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/streaming/long_dictation.hpp"

namespace quorvel::session {

namespace asio = boost::asio;

void QvNativeChecks::commit_fn_hold() { qv_commit_fn_hold(); }

void QvPresentation::overlay_state(std::int32_t state, std::uint64_t task_id) { qv_overlay_state(state, task_id); }
void QvPresentation::overlay_level(std::uint64_t task_id, float level) { qv_overlay_level(task_id, level); }
// The process id stays unused: the display choice rests on the element alone.
void QvPresentation::overlay_target(std::int32_t, const void* element) { qv_overlay_target(nullptr, element); }
void QvPresentation::capsule_hide() { qv_capsule_hide(); }
// The pointer is borrowed from `content_json` and ends with it; the text is read up to its first
// NUL.
void QvPresentation::capsule_update(const std::string& content_json) { qv_capsule_update(content_json.c_str()); }
// Passes the length along, since WAV bytes may contain zeros. The bytes remain the caller's.
void QvPresentation::play_sound(std::span<const std::uint8_t> wav) { qv_play_sound_data(wav.data(), wav.size()); }
void WindowlessPresentation::play_sound(std::span<const std::uint8_t> wav) {
  qv_play_sound_data(wav.data(), wav.size());
}
bool QvNativeChecks::secure_input_active() { return qv_secure_input_active(); }
bool QvNativeChecks::input_monitoring() { return qv_preflight_input_monitoring(); }
bool QvNativeChecks::accessibility() { return qv_preflight_accessibility(); }
std::int32_t QvNativeChecks::microphone_status() { return qv_microphone_status(); }

StreamRecognition::StreamRecognition(recognition::Recognizer recognizer, storage::LocalStore store,
                                     asio::any_io_executor executor, streaming::StreamTimings timings)
    : recognizer_(std::move(recognizer)), store_(std::move(store)), executor_(std::move(executor)), timings_(timings) {}

providers::ProviderKeys StreamRecognition::recording_keys(const settings::DictationSettings& settings) const {
  return recognizer_.providers().keys().recording_snapshot(settings);
}

// The awaitable starts only when awaited, and `keys`, `canonical_terms` and `settings` are
// references, so the caller must keep them and this object alive until it completes.
asio::awaitable<std::string> StreamRecognition::transcribe(const std::optional<providers::ProviderKeys>& keys,
                                                           std::vector<std::uint8_t> wav,
                                                           const std::vector<std::string>& canonical_terms,
                                                           const settings::DictationSettings& settings) const {
  // A recognizer made here for the call lives to the end of the full expression, so it outlasts
  // the suspension.
  co_return co_await (keys ? recognizer_.with_keys(*keys) : recognizer_)
      .transcribe(std::move(wav), canonical_terms, settings);
}

LiveRecognition StreamRecognition::begin(RecognitionRequest request) {
  streaming::StreamEnvironment environment{recognizer_.with_keys(std::move(request.keys)), executor_, timings_};
  if (request.assistant) {
    auto [stream, partials] =
        streaming::StreamingAsrSession::begin(std::move(environment), std::move(request.settings),
                                              std::move(request.canonical_terms), std::nullopt, request.session_id);
    // No journal and no failure watch: both optionals stay empty for an assistant.
    return LiveRecognition{std::move(stream), std::move(partials), std::nullopt, std::nullopt};
  }
  // Declared outside the try block so that the stream is still there for the reads below.
  std::optional<streaming::StreamingAsrSession> stream;
  try {
    // Any std::exception from opening the long stream, not just a storage one, surfaces as
    // LONG_TASK_SAVE_FAILED, with the cause nested inside. The assistant branch above lets its
    // exceptions through unchanged.
    stream.emplace(streaming::StreamingAsrSession::begin_long_streaming(
        std::move(environment), std::move(request.personalization), std::move(request.settings), request.session_id,
        store_, request.guide_input));
  } catch (const std::exception&) { std::throw_with_nested(Failure("LONG_TASK_SAVE_FAILED")); }
  // These three reads must precede the return: its braces are evaluated left to right and move the
  // stream out first.
  auto partials = stream->partials();
  auto job = stream->long_job();
  auto failure = stream->long_input()->watch_error();
  return LiveRecognition{std::move(*stream), std::move(*partials), std::move(job), std::move(failure)};
}

// Answers by value, so a request with keys never changes `routes_` for the next one without.
text_routes::TextRoutes ServiceTextRoutes::routes_for(const std::optional<providers::ProviderKeys>& keys) const {
  return keys ? routes_.with_keys(*keys) : routes_;
}

providers::ProviderKeys ServiceTextRoutes::settings_keys(const settings::DictationSettings& settings) const {
  return routes_.providers().keys().settings_snapshot(settings);
}

// As with the recognition, `keys` and `settings` must outlive the awaitable; the other arguments
// are owned by the coroutine.
asio::awaitable<std::string> ServiceTextRoutes::selected_text(const std::optional<providers::ProviderKeys>& keys,
                                                              const settings::DictationSettings& settings,
                                                              std::string model, std::string system, std::string text,
                                                              std::optional<std::string> image,
                                                              providers::CancelFlag cancel, bool image_required) const {
  co_return co_await routes_for(keys).selected_text_with_context(settings, std::move(model), std::move(system),
                                                                 std::move(text), std::move(image), std::move(cancel),
                                                                 image_required);
}

asio::awaitable<text_processing::TextResult> ServiceTextRoutes::process_text(
    const std::optional<providers::ProviderKeys>& keys, const settings::DictationSettings& settings,
    std::string instruction, std::string selected_text, reference_context::Captured captured,
    providers::CancelFlag cancel) const {
  co_return co_await routes_for(keys).process_text_with_context(
      settings, std::move(instruction), std::move(selected_text), std::move(captured), std::move(cancel));
}

std::shared_ptr<const long_text::UnitExchange> ServiceTextRoutes::long_text(
    const std::optional<providers::ProviderKeys>& keys) const {
  // The exchange is a separate TextRoutes object owned by the returned pointer, with the keys
  // settled now for all of the long text's units.
  return std::make_shared<const text_routes::TextRoutes>(routes_for(keys));
}

}  // namespace quorvel::session
