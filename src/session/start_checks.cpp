/*
 * Decides whether a recording may start, in three steps that the caller runs in order: admit
 * before the session mutex, then check_before_reservation and check_reserved with it held. The
 * Admission made by the first step is passed to the second, because the account must be asked
 * outside the mutex. Refusals leave as a Failure carrying a code, while an empty result means that
 * nothing starts and nothing is thrown.
 */
#include "src/session/start_checks.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/recognition/route.hpp"
#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"

namespace quorvel::session {
bool practice_permissions(const Snapshot& snapshot) {
  return snapshot.accessibility && snapshot.input_monitoring_effective &&
         snapshot.microphone == MicrophonePermission::Granted;
}

StartChecks::StartChecks(const SessionParts& parts, SessionRecord& record)
    : record_(record),
      store_(parts.store),
      local_data_lock_(parts.local_data_lock),
      update_installing_(parts.update_installing),
      file_task_busy_(parts.file_task_busy),
      shortcut_capture_pending_(parts.shortcut_capture_pending),
      service_(parts.service),
      local_asr_(parts.local_asr),
      native_(parts.native) {}

// A callback that was not supplied counts as "not pending", so only the update flag decides then.
bool StartChecks::capture_or_update() const {
  return (shortcut_capture_pending_ && shortcut_capture_pending_()) || update_installing_.load();
}

bool StartChecks::others_busy() const { return file_task_busy() || capture_or_update(); }

// Broadcasts before returning, so the page already shows the code when the caller throws it.
std::string StartChecks::refuse(const SessionLock& lock, std::string code) {
  record_.snapshot.error_code = code;
  record_.emit_locked(lock);
  return code;
}

Admission StartChecks::admit() const {
  storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  history::Permission switches{false, 0};
  try {
    const auto locked = store_.lock();
    switches = history::permission(locked);
  } catch (const std::exception&) {
    // Unreadable switches count as off: the recording may still start, but without permission to
    // keep history.
    switches = {false, 0};
    log::warn("history_save_failure", {{"target", kSessionLogTarget}, {"stage", "start"}}, "HISTORY_SAVE_FAILED");
  }
  return Admission{std::move(local_data), switches, service_->missing_account()};
}

std::optional<settings::DictationSettings> StartChecks::check_before_reservation(const SessionLock& lock,
                                                                                 const StartArgs& args,
                                                                                 const Admission& admission) {
  Controller& c = record_.controller;
  const Snapshot& snapshot = record_.snapshot;
  const auto& guide = snapshot.onboarding_input;
  // A guide start must carry the current input epoch, so one made at epoch 4 is stale once the
  // epoch is 5. An open guide must also have a mode. A start without an epoch is refused while a
  // guide is open.
  if (args.guide_epoch) {
    if (*args.guide_epoch != c.input_epoch || (guide && !guide->mode)) throw Failure("ONBOARDING_INPUT_STALE");
  } else if (guide) {
    throw Failure("ONBOARDING_INPUT_STALE");
  }
  if (capture_or_update()) throw Failure("SESSION_BUSY");
  if (args.arm && !c.arm_current(lock, *args.arm)) return std::nullopt;  // the gesture ended
  if (const auto& code = admission.missing_account) {
    const std::uint8_t stage = snapshot.stage;
    const bool resting = stage == kIdle || stage == kCompleted || stage == kError;
    // The code is written only over a resting or arming session, so a running one keeps its own
    // error state. The throw below happens in either case.
    if (c.idle(lock) && (resting || stage == kArming)) {
      c.disarm(lock);
      record_.snapshot.error_code = *code;
    }
    record_.emit_locked(lock);
    throw Failure(*code);
  }
  settings::DictationSettings settings;
  try {
    settings = settings::dictation_settings(store_);
  } catch (const std::exception& error) { throw Failure(logged_code(error, "settings", c.session)); }
  if (recognition::on_service(recognition::route_of(settings)) && !service_->cloud_dictation_enabled())
    throw Failure(refuse(lock, "CLOUD_DICTATION_UNAVAILABLE"));
  if (file_task_busy()) {
    const std::string code = refuse(lock, "FILE_TASK_BUSY");
    // The guide gets the code as a failure. Elsewhere the Snapshot already shows it, so the start
    // just ends with no settings.
    if (guide) throw Failure(code);
    return std::nullopt;
  }
  return settings;
}

void StartChecks::check_reserved(const SessionLock& lock, bool assistant, const settings::DictationSettings& settings) {
  // Has to come first, since the guide and microphone checks below read the refreshed values.
  record_.refresh_permissions(lock);
  const Snapshot& snapshot = record_.snapshot;
  if (snapshot.onboarding_input && !practice_permissions(snapshot)) throw Failure("ONBOARDING_PERMISSIONS_REQUIRED");
  if (native_->secure_input_active()) throw Failure("SENSITIVE_FIELD_BLOCKED");
  // Only an explicit denial stops here. An Unknown permission passes outside the guide, whereas
  // the guide check above demands Granted.
  if (snapshot.microphone == MicrophonePermission::Denied) throw Failure("MICROPHONE_PERMISSION_DENIED");
  if (assistant) {
    if (settings.text_model == "disabled") throw Failure("TEXT_MODEL_DISABLED");
  } else {
    (void)settings::live_text_required(settings);  // throws "TEXT_MODEL_DISABLED"
  }
  // An absent recogniser counts as not ready, but only when the settings route recognition to the
  // device.
  if (recognition::route_of(settings) == recognition::Route::OnDevice && !(local_asr_ && local_asr_->ready()))
    throw Failure("LOCAL_MODEL_NOT_READY");
}

}  // namespace quorvel::session
