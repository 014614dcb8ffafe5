// A dictation's recording from the press to the stop: the microphone opened at the press (the head
// of that press's recording, dropped unheard as soon as the press is no longer the controller's
// arm), the start on a reserved session (its target, what the processing after the stop needs, the
// live recognition and the recorder, installed in the controller), and the session's tasks while it
// records: the overlay's level, a failure of the live stream, the partial texts, the recorder's
// events and the maximum duration. A task that ends the recording hands it to the stop. Members
// that take a SessionLock run with the session mutex held; the tasks lock only for their stale check
// and update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "src/audio/recorder.hpp"
#include "src/session/controller.hpp"
#include "src/session/record.hpp"
#include "src/session/seams.hpp"
#include "src/session/start_checks.hpp"

namespace quorvel::session {

class Recording {
 public:
  // Stops the recording `id`; with a code, the live stream failed and the session ends with it.
  // Called on the blocking pool.
  using Stop = std::function<void(std::uint64_t id, std::optional<std::string> stream_failure)>;

  Recording(const SessionParts& parts, SessionRecord& record, Stop stop);
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // ---- the press's microphone
  // Opens the microphone for the new arm `arm`; its audio stays in memory until that arm's start.
  void open_armed_capture(const SessionLock& lock, const FnArm& arm);
  // Drops the press's microphone once its arm is no longer the controller's.
  void settle_armed_capture(const SessionLock& lock);
  // What the press of `arm` heard so far; nothing for another arm.
  std::unique_ptr<audio::ArmedCapture> take_armed_capture(const SessionLock& lock, const FnArm& arm);
  void drop_armed_capture(const SessionLock& lock);

  // Starts the recording of the reserved session `id` that passed its checks, with what the press
  // heard as its head. Throws the failed step's code; nothing is installed then.
  void start(const SessionLock& lock, std::uint64_t id, StartArgs& args, const settings::DictationSettings& settings,
             std::unique_ptr<audio::ArmedCapture> head);

  // The recorder's event for session `id`: its limit stops the recording, a failure ends it.
  void handle_recorder_event(std::uint64_t id, audio::RecorderEvent event);

 private:
  // The start's insertion target: captured now, given, or none. Throws "SENSITIVE_FIELD_BLOCKED"
  // for a secure field.
  static std::optional<insertion::OwnedTarget> take_target(StartArgs& args, std::uint64_t id);
  // Keeps in the controller what the processing after the stop needs (the settings, the
  // assistant's selection, the style, the personalization, the keys, the reference capture) and
  // answers the keys.
  providers::ProviderKeys prepare(const SessionLock& lock, bool assistant, const settings::DictationSettings& settings,
                                  const std::optional<insertion::OwnedTarget>& target);
  std::unique_ptr<audio::Recorder> start_recorder(const settings::DictationSettings& settings, bool assistant,
                                                  std::unique_ptr<audio::ArmedCapture> head,
                                                  streaming::StreamingAsrSession& stream,
                                                  runtime::Sender<audio::RecorderEvent> events);
  void spawn_tasks(const SessionLock& lock, std::uint64_t id, LiveRecognition& live,
                   runtime::Receiver<audio::RecorderEvent> events, std::chrono::steady_clock::time_point deadline);

  boost::asio::awaitable<void> level_meter(std::uint64_t id);
  boost::asio::awaitable<void> failure_watcher(std::uint64_t id,
                                               runtime::WatchReceiver<std::optional<std::string>> failure);
  boost::asio::awaitable<void> partial_texts(std::uint64_t id, runtime::Receiver<PartialText> partials);
  boost::asio::awaitable<void> recorder_events(std::uint64_t id, runtime::Receiver<audio::RecorderEvent> events);
  boost::asio::awaitable<void> maximum_duration(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

  SessionRecord& record_;
  Mutex& mutex_;
  const Stop stop_;
  const storage::LocalStore store_;
  const audio::RecorderEnvironment recorder_environment_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<Presentation> presentation_;
  const std::shared_ptr<Recognition> recognition_;
  const std::shared_ptr<const runtime::Clock> clock_;
  const SessionTimings timings_;

  struct ArmedMicrophone {
    FnArm arm;
    std::unique_ptr<audio::ArmedCapture> capture;
  };
  // Last, so that the microphone is closed before anything else of the recording goes.
  std::optional<ArmedMicrophone> armed_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::session
