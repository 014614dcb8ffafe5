#include "src/session/seams.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "native/qv.h"
#include "src/streaming/long_dictation.hpp"

namespace quorvel::session {

namespace asio = boost::asio;

std::chrono::steady_clock::time_point SystemSessionClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemSessionClock::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ManualSessionClock::ManualSessionClock() = default;

std::chrono::steady_clock::time_point ManualSessionClock::now() const { return clock_.now(); }

asio::awaitable<void> ManualSessionClock::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  auto moved = moved_.subscribe();
  while (clock_.now() < deadline) {
    if (!co_await moved.changed()) co_return;
  }
}

void ManualSessionClock::advance(std::chrono::nanoseconds step) {
  clock_.advance(step);
  moved_.modify([](std::uint64_t& count) { ++count; });
}

void QvNativeChecks::commit_fn_hold() { qv_commit_fn_hold(); }

void QvPresentation::overlay_state(std::int32_t state, std::uint64_t task_id) { qv_overlay_state(state, task_id); }
void QvPresentation::overlay_level(std::uint64_t task_id, float level) { qv_overlay_level(task_id, level); }
void QvPresentation::overlay_target(std::int32_t, const void* element) { qv_overlay_target(nullptr, element); }
void QvPresentation::capsule_hide() { qv_capsule_hide(); }
void QvPresentation::capsule_update(const std::string& content_json) { qv_capsule_update(content_json.c_str()); }
void QvPresentation::play_sound(std::span<const std::uint8_t> wav) { qv_play_sound_data(wav.data(), wav.size()); }
void WindowlessPresentation::play_sound(std::span<const std::uint8_t> wav) {
  qv_play_sound_data(wav.data(), wav.size());
}
bool QvNativeChecks::secure_input_active() { return qv_secure_input_active(); }
bool QvNativeChecks::input_monitoring() { return qv_preflight_input_monitoring(); }
bool QvNativeChecks::accessibility() { return qv_preflight_accessibility(); }
std::int32_t QvNativeChecks::microphone_status() { return qv_microphone_status(); }

StreamRecognition::StreamRecognition(storage::LocalStore store, asio::any_io_executor executor,
                                     std::shared_ptr<const local_asr::LocalAsr> local, streaming::StreamTimings timings)
    : store_(std::move(store)), executor_(std::move(executor)), local_(std::move(local)), timings_(timings) {}

LiveRecognition StreamRecognition::begin(RecognitionRequest request) {
  streaming::StreamEnvironment environment{std::move(request.client), executor_, local_.get(), timings_};
  if (request.assistant) {
    auto [stream, partials] =
        streaming::StreamingAsrSession::begin(std::move(environment), std::move(request.settings),
                                              std::move(request.canonical_terms), std::nullopt, request.session_id);
    return LiveRecognition{std::move(stream), std::move(partials), std::nullopt, std::nullopt};
  }
  std::optional<streaming::StreamingAsrSession> stream;
  try {
    stream.emplace(streaming::StreamingAsrSession::begin_long_streaming(
        std::move(environment), std::move(request.personalization), std::move(request.settings), request.session_id,
        store_, request.guide_input));
  } catch (const std::exception&) { std::throw_with_nested(Failure("LONG_TASK_SAVE_FAILED")); }
  auto partials = stream->partials();
  auto job = stream->long_job();
  auto failure = stream->long_input()->watch_error();
  return LiveRecognition{std::move(*stream), std::move(*partials), std::move(job), std::move(failure)};
}

}  // namespace quorvel::session
