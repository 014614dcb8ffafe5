// What the dictation session reaches outside itself, each passed in: the clock its deadlines read,
// the native checks and the presentation surfaces (overlay, capsule, tray tooltip, sounds), the live
// recognition, and one struct of every duration and limit with the product's values.
// Implementations are thread-safe; none of them waits for the session mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/audio/recorder.hpp"
#include "src/audio/stream_command.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/long_tasks/job.hpp"
#include "src/personalization/personalization.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_store.hpp"
#include "src/streaming/stream_session.hpp"

namespace quorvel::session {

struct SessionTimings {
  std::chrono::milliseconds hold{180};
  std::chrono::milliseconds meter_period{33};
  std::chrono::milliseconds dictation_maximum{1'800'000};
  std::chrono::milliseconds assistant_maximum{300'000};
  std::uint64_t dictation_bytes = audio::kDictationByteLimit;
  std::uint64_t assistant_bytes = audio::kAssistantByteLimit;
  // The wait for the final recognition after the recording stopped.
  std::chrono::milliseconds dictation_finish{120'000};
  std::chrono::milliseconds local_finish{45'000};
  std::chrono::milliseconds assistant_finish{12'000};
};

// The steady time the session's deadlines are read from, and the wait for one of them.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Completes once now() has reached `deadline`; cancelled by an abort of the awaiting task.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const = 0;
};

// The machine's steady clock with the runtime's timers.
class SystemSessionClock final : public SessionClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;
};

// A clock the test moves: waits end when advance() passes their deadline.
class ManualSessionClock final : public SessionClock {
 public:
  ManualSessionClock();
  std::chrono::steady_clock::time_point now() const override;
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;
  void advance(std::chrono::nanoseconds step);

 private:
  runtime::ManualClock clock_;
  runtime::Watch<std::uint64_t> moved_{0};
};

// The native layer's checks the start makes.
class NativeChecks {
 public:
  virtual ~NativeChecks() = default;
  // Marks the current hold as taken by a recording (its release is swallowed).
  virtual void commit_fn_hold() = 0;
  virtual bool secure_input_active() = 0;
  virtual bool input_monitoring() = 0;
  virtual bool accessibility() = 0;
  // 0 not determined, 1 authorised, 2 denied.
  virtual std::int32_t microphone_status() = 0;
};

// The qv_ functions of the native layer.
class QvNativeChecks final : public NativeChecks {
 public:
  void commit_fn_hold() override;
  bool secure_input_active() override;
  bool input_monitoring() override;
  bool accessibility() override;
  std::int32_t microphone_status() override;
};

// Where the session's state is shown besides the page. Quick calls; never fail.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual void overlay_state(std::int32_t state, std::uint64_t task_id) = 0;
  virtual void overlay_level(std::uint64_t task_id, float level) = 0;
  // Picks the display of the overlay and the capsule: the target element's, else the pointer's.
  virtual void overlay_target(std::int32_t pid, const void* element) = 0;
  virtual void capsule_hide() = 0;
  // Shows the capsule's content (its JSON object) unless a newer revision is showing.
  virtual void capsule_update(const std::string& content_json) = 0;
  virtual void play_sound(std::span<const std::uint8_t> wav) = 0;
  // The tray icon's tooltip; skipped while there is no tray icon.
  virtual void tooltip(const std::string& text) = 0;
};

// The overlay and capsule windows and the sounds of the native layer; no tray icon yet.
class QvPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t state, std::uint64_t task_id) override;
  void overlay_level(std::uint64_t task_id, float level) override;
  void overlay_target(std::int32_t pid, const void* element) override;
  void capsule_hide() override;
  void capsule_update(const std::string& content_json) override;
  void play_sound(std::span<const std::uint8_t> wav) override;
  void tooltip(const std::string&) override {}
};

// A process without a window loop: no overlay, capsule or tray is shown, but the cues play (the
// sound player needs no window).
class WindowlessPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t, std::uint64_t) override {}
  void overlay_level(std::uint64_t, float) override {}
  void overlay_target(std::int32_t, const void*) override {}
  void capsule_hide() override {}
  void capsule_update(const std::string&) override {}
  void play_sound(std::span<const std::uint8_t> wav) override;
  void tooltip(const std::string&) override {}
};

// Nothing is shown or heard (tests).
class NoPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t, std::uint64_t) override {}
  void overlay_level(std::uint64_t, float) override {}
  void overlay_target(std::int32_t, const void*) override {}
  void capsule_hide() override {}
  void capsule_update(const std::string&) override {}
  void play_sound(std::span<const std::uint8_t>) override {}
  void tooltip(const std::string&) override {}
};

// One recognition the start opens.
struct RecognitionRequest {
  GatewayClient client;  // the recording's client copy
  settings::DictationSettings settings;
  std::vector<std::string> canonical_terms;
  std::uint64_t session_id = 0;
  bool assistant = false;
  bool guide_input = false;  // a dictation's journal then stays in memory
  personalization::Personalization personalization;
};

struct LiveRecognition {
  streaming::StreamingAsrSession stream;
  runtime::Receiver<PartialText> partials;
  std::optional<long_tasks::Job> job;  // a dictation's journal
  // A failure of the live stream that ends the recording (a code), when the route reports one.
  std::optional<runtime::WatchReceiver<std::optional<std::string>>> failure;
};

class Recognition {
 public:
  virtual ~Recognition() = default;
  // Opens the recognition (and for a dictation its journal, whose row is written at once).
  // Throws "LONG_TASK_SAVE_FAILED" when the journal cannot be written.
  virtual LiveRecognition begin(RecognitionRequest request) = 0;
};

// The assistant: one stream for the whole recording. A dictation: its journal in `store` (in memory
// during guide input) and its audio recognised in segments through the long-dictation input.
class StreamRecognition final : public Recognition {
 public:
  StreamRecognition(storage::LocalStore store, boost::asio::any_io_executor executor,
                    std::shared_ptr<const local_asr::LocalAsr> local, streaming::StreamTimings timings = {});
  LiveRecognition begin(RecognitionRequest request) override;

 private:
  storage::LocalStore store_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const local_asr::LocalAsr> local_;
  streaming::StreamTimings timings_;
};

}  // namespace quorvel::session
