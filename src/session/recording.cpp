/*
 * Turns a press into a running recording and watches it until something ends it. start() resolves
 * the target, fills the controller, begins recognition, starts the recorder with the press's audio
 * in front, and only then installs the capture and spawns the tasks. Audio chunks go from the
 * recorder straight to the recognition stream's sink, while recorder events, partial texts and a
 * stream failure come back through channels, each read by its own task. Tasks carry the session
 * id, and those that touch the controller or the Snapshot check it under the mutex first, so a
 * leftover of an earlier session changes nothing.
 */
#include "src/session/recording.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/insertion/delivery.hpp"
#include "src/personalization/load.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/session/cue_sounds.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"
#include "src/styles/style_context.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

}  // namespace

Recording::Recording(const SessionParts& parts, SessionRecord& record, Stop stop)
    : record_(record),
      mutex_(parts.mutex),
      stop_(std::move(stop)),
      store_(parts.store),
      recorder_environment_(parts.recorder),
      executor_(parts.executor),
      presentation_(parts.presentation),
      recognition_(parts.recognition),
      clock_(parts.clock),
      timings_(parts.timings) {}

// ---- the press's microphone --------------------------------------------------------------------

void Recording::open_armed_capture(const SessionLock& lock, const FnArm& arm) {
  lock.proves(mutex_);
  // The speech at the press is the head of the recording: the microphone opens now, not when the
  // hold commits. Its audio stays in memory until then.
  try {
    // The settings are read inside the try as well, so a store that fails costs only the early
    // audio and not the press. The capture is opened before emplace runs: when opening throws,
    // armed_ stays as it was.
    const settings::DictationSettings settings = settings::dictation_settings(store_);
    armed_.emplace(ArmedMicrophone{arm, audio::ArmedCapture::open(recorder_environment_, settings.microphone_id)});
  } catch (const std::exception& error) {
    // The start, if the hold commits, opens the microphone itself and reports what fails.
    log::info("armed_capture_unavailable", {{"target", kSessionLogTarget}, {"session", std::to_string(arm.session)}},
              failure_code(error));
  }
}

// Meant to follow a change of the controller's arm. With a microphone opened for arm A it keeps it
// while the controller still holds A, and closes it when the controller holds no arm or another
// one.
void Recording::settle_armed_capture(const SessionLock& lock) {
  lock.proves(mutex_);
  const Controller& c = record_.controller;
  if (armed_ && (!c.arm || *c.arm != armed_->arm)) armed_.reset();
}

// Ownership moves to the caller, so a second call for the same arm gets null. A mismatch also
// answers null but leaves the open microphone where it is.
std::unique_ptr<audio::ArmedCapture> Recording::take_armed_capture(const SessionLock& lock, const FnArm& arm) {
  lock.proves(mutex_);
  if (!armed_ || armed_->arm != arm) return nullptr;
  std::unique_ptr<audio::ArmedCapture> capture = std::move(armed_->capture);
  armed_.reset();
  return capture;
}

// Unlike settle_armed_capture, this closes the microphone even while its arm is still the current
// one.
void Recording::drop_armed_capture(const SessionLock& lock) {
  lock.proves(mutex_);
  armed_.reset();
}

// ---- the start ---------------------------------------------------------------------------------

std::optional<insertion::OwnedTarget> Recording::take_target(StartArgs& args, std::uint64_t id) {
  // Stays empty for a source other than the two below, and for a given source that came without a
  // target; the recording then runs without one.
  std::optional<insertion::OwnedTarget> target;
  if (args.source == TargetSource::CaptureNow) target.emplace(insertion::capture_recording_target());
  else if (args.source == TargetSource::Given && args.target) target = std::move(args.target);
  // Moving out of an optional leaves it engaged, so the reset is what really empties args. It also
  // releases a target that was passed but not asked for.
  args.target.reset();
  // A capture that caught nothing counts as no target rather than as a failure, and the secure
  // check below sees captured targets only.
  if (target && !target->captured()) target.reset();
  if (target && target->secure()) {
    target.reset();  // released before the session ends
    throw Failure("SENSITIVE_FIELD_BLOCKED");
  }
  if (target) insertion::delivery_trace_bind(id, *target);
  return target;
}

// Must run before recognition begins, because start() reads the terms and the personalization back
// from the controller. The keys are kept there as a copy, and the returned ones are free to be
// moved into the request.
providers::ProviderKeys Recording::prepare(const SessionLock&, bool assistant,
                                           const settings::DictationSettings& settings,
                                           const std::optional<insertion::OwnedTarget>& target) {
  Controller& c = record_.controller;
  c.assistant = assistant;
  c.settings = settings;
  // Cleared first, so that a dictation, a missing target or a failed read leaves no selection from
  // before.
  c.selection.reset();
  if (assistant && target) {
    // The assistant works on the selection when one can be read; a long one is left out.
    try {
      insertion::Selection selection = insertion::read_selection(target->element(), target->pid());
      if (text::scalar_count(selection.text) <= text_processing::kAssistantLimits.selected_chars)
        c.selection = std::move(selection);
    } catch (const std::exception&) {
      // no selection: the assistant answers or writes without one
    }
  }

  providers::ProviderKeys keys = recognition_->recording_keys(settings);
  personalization::Personalization personal = personalization::load_personalization(store_);
  // Taken while `personal` is still whole: it is moved into the controller further down.
  std::vector<std::string> terms = personal.canonical_terms();
  styles::TargetStyleContext style =
      styles::style_context(target ? std::optional<std::int32_t>(target->pid()) : std::nullopt, false);
  style.category = styles::resolve_category(style, settings.app_category_assignments);
  personal.target = style;
  c.app = style.app;
  c.personalization = std::move(personal);
  c.canonical_terms = std::move(terms);
  c.keys = keys;
  // Reference context needs a target to read from, and is collected for the assistant or when the
  // settings call for live text.
  if (target && (assistant || settings::live_text_required(settings))) {
    c.reference = reference_context::CaptureTask::start(
        executor_, settings,
        reference_context::CaptureTarget{target->pid(), reinterpret_cast<std::uintptr_t>(target->element())},
        reference_context::Permissions{record_.snapshot.accessibility, true});
    if (c.reference) c.reference_cancel = c.reference->canceller();
  }
  return keys;
}

std::unique_ptr<audio::Recorder> Recording::start_recorder(const settings::DictationSettings& settings, bool assistant,
                                                           std::unique_ptr<audio::ArmedCapture> head,
                                                           streaming::StreamingAsrSession& stream,
                                                           runtime::Sender<audio::RecorderEvent> events) {
  // The chunk callback keeps its own copy of the sink instead of a reference to `stream`, since
  // start() moves the stream away while the recorder may already be delivering.
  const streaming::StreamingPcmSink sink = stream.sink();
  try {
    return audio::Recorder::start_with_limit(
        recorder_environment_, std::move(head), settings.microphone_id,
        [sink](audio::Chunk chunk) { sink.send(std::move(chunk)); }, std::move(events),
        assistant ? timings_.assistant_bytes : timings_.dictation_bytes);
  } catch (...) {
    // Recognition has begun but the stream is not in the controller yet, so it is cancelled here
    // before the failure travels on.
    stream.cancel();
    throw;
  }
}

// A throw before install_capture leaves no recorder, stream or target in the controller, although
// the fields written by prepare(), and possibly the job, are already set.
void Recording::start(const SessionLock& lock, std::uint64_t id, StartArgs& args,
                      const settings::DictationSettings& settings, std::unique_ptr<audio::ArmedCapture> head) {
  Controller& c = record_.controller;
  std::optional<insertion::OwnedTarget> target = take_target(args, id);
  providers::ProviderKeys keys = prepare(lock, args.assistant, settings, target);
  LiveRecognition live =
      recognition_->begin(RecognitionRequest{std::move(keys), settings, c.canonical_terms, id, args.assistant,
                                             record_.snapshot.onboarding_input.has_value(), c.personalization.clone()});
  c.job = live.job;
  auto [event_sender, event_receiver] = runtime::unbounded_channel<audio::RecorderEvent>();
  std::unique_ptr<audio::Recorder> started =
      start_recorder(settings, args.assistant, std::move(head), live.stream, std::move(event_sender));
  record_.snapshot.microphone_fallback = started->microphone_fallback();
  if (started->microphone_fallback())
    log::info("MICROPHONE_SELECTION_FALLBACK",
              {{"target", kSessionLogTarget}, {"stage", "arming"}, {"session", std::to_string(id)}});
  // Counted from the moment the recorder runs, so the time between the press and the start does
  // not shorten the maximum.
  const auto deadline = clock_->now() + (args.assistant ? timings_.assistant_maximum : timings_.dictation_maximum);
  presentation_->overlay_target(target ? target->pid() : 0, target ? target->element() : nullptr);
  // Must be read before the next line moves `started` away. The shared cell lets the meter read
  // levels without touching the recorder.
  std::shared_ptr<const audio::LevelCell> level = started->level();
  std::unique_ptr<audio::Capture> recorder = std::move(started);
  std::optional<streaming::StreamingAsrSession> stream(std::move(live.stream));
  c.install_capture(lock, id, recorder, stream, target);
  c.level = std::move(level);
  spawn_tasks(lock, id, live, std::move(event_receiver), deadline);
}

// Runs after install_capture, because the tasks ask the controller whether `id` is recording. The
// caller still holds the mutex, so their first check waits until the start is through. They
// capture `this`, which therefore has to outlive them.
void Recording::spawn_tasks(const SessionLock& lock, std::uint64_t id, LiveRecognition& live,
                            runtime::Receiver<audio::RecorderEvent> events, steady_clock::time_point deadline) {
  Controller& c = record_.controller;
  // The meter waits for its next tick between readings: the clean-up aborts it.
  c.tasks.push_back({runtime::spawn(executor_, [this, id] { return level_meter(id); }), true});
  if (c.settings.play_start_sound) presentation_->play_sound(start_sound());
  record_.emit_locked(lock);
  // An assistant session gets no watcher, so a stream failure does not stop it from here. The
  // receiver is passed by value and thus lives in the coroutine's frame, not in the lambda.
  if (!c.assistant && live.failure)
    c.tasks.push_back({runtime::spawn(executor_, [this, id, failure = std::move(*live.failure)]() mutable {
      return failure_watcher(id, std::move(failure));
    })});
  c.tasks.push_back({runtime::spawn(executor_, [this, id, partials = std::move(live.partials)]() mutable {
    return partial_texts(id, std::move(partials));
  })});
  c.tasks.push_back({runtime::spawn(
      executor_, [this, id, events = std::move(events)]() mutable { return recorder_events(id, std::move(events)); })});
  // Flagged like the meter because it sleeps on the clock: otherwise a recording stopped after
  // three seconds would leave this task asleep until the deadline.
  c.tasks.push_back({runtime::spawn(executor_, [this, id, deadline] { return maximum_duration(id, deadline); }), true});
}

// ---- the session's tasks -----------------------------------------------------------------------

asio::awaitable<void> Recording::level_meter(std::uint64_t id) {
  auto next = clock_->now();
  for (;;) {
    float level = 0;
    {
      // The lock ends with this block, so neither the overlay call nor the wait below holds the
      // session mutex. Without a level cell the overlay gets 0.
      SessionLock lock(mutex_);
      const Controller& c = record_.controller;
      if (!c.recording(lock, id)) co_return;
      if (c.level) level = c.level->load();
    }
    presentation_->overlay_level(id, level);
    // With a period of 50 ms and a tick due at 100, a reading done at 120 waits until 150; one
    // done at 230 finds 150 already past and waits until 280.
    next += timings_.meter_period;
    const auto now = clock_->now();
    if (next < now) next = now + timings_.meter_period;  // missed ticks are skipped, not caught up
    co_await clock_->sleep_until(next);
  }
}

asio::awaitable<void> Recording::failure_watcher(std::uint64_t id,
                                                 runtime::WatchReceiver<std::optional<std::string>> failure) {
  for (;;) {
    if (!co_await failure.changed()) co_return;
    // A change may still carry no code, and the loop then waits for the next one. The first code
    // stops the recording and ends the watcher.
    if (auto code = failure.get()) {
      co_await runtime::spawn_blocking([this, id, code] { stop_(id, code); });
      co_return;
    }
  }
}

asio::awaitable<void> Recording::partial_texts(std::uint64_t id, runtime::Receiver<PartialText> partials) {
  for (;;) {
    auto partial = co_await partials.receive();
    if (!partial) co_return;
    // Taken only after the wait and released at the end of each pass, so the mutex is never held
    // across a suspension. Each partial replaces the previous text as a whole.
    SessionLock lock(mutex_);
    if (!record_.controller.recording(lock, id)) co_return;
    record_.snapshot.partial_text = std::move(partial->text);
    record_.emit_locked(lock);
  }
}

asio::awaitable<void> Recording::recorder_events(std::uint64_t id, runtime::Receiver<audio::RecorderEvent> events) {
  // One event is enough: whichever comes first either stops or ends this recording.
  const auto event = co_await events.receive();
  if (!event) co_return;
  co_await runtime::spawn_blocking([this, id, e = *event] { handle_recorder_event(id, e); });
}

asio::awaitable<void> Recording::maximum_duration(std::uint64_t id, steady_clock::time_point deadline) {
  co_await clock_->sleep_until(deadline);
  // No code is passed, so reaching the maximum is an ordinary stop whose audio is still processed.
  // Stopping blocks, hence the blocking pool.
  co_await runtime::spawn_blocking([this, id] { stop_(id, std::nullopt); });
}

void Recording::handle_recorder_event(std::uint64_t id, audio::RecorderEvent event) {
  // Handled before the mutex is taken, since the stop does its work outside it. The limit keeps
  // what was recorded, whereas the failures below end the session with an error.
  if (event == audio::RecorderEvent::LimitReached) {
    stop_(id, std::nullopt);
    return;
  }
  SessionLock lock(mutex_);
  if (!record_.controller.recording(lock, id)) return;
  // Any event not named here falls through to the general capture failure.
  const char* code = event == audio::RecorderEvent::TempAudioBackpressure ? "TEMP_AUDIO_BACKPRESSURE"
                     : event == audio::RecorderEvent::DeviceUnavailable   ? "MICROPHONE_UNAVAILABLE"
                                                                          : "AUDIO_CAPTURE_FAILED";
  log::warn("capture_device_failure",
            {{"target", kSessionLogTarget}, {"stage", "recording"}, {"session", std::to_string(id)}}, code);
  // Lets the mutex go before it schedules the clean-up, so nothing guarded may be touched after
  // this call.
  record_.end_and_clean(lock, kError, std::string(code));
}

}  // namespace quorvel::session
