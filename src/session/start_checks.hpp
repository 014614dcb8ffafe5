// What a recording's start asks for, and the checks it passes in their order. Before the session
// mutex: the shared local-data guard, the history switches (a failure is only logged) and the
// account, asked there because the account lock never nests inside the session mutex. With the
// mutex held, before the reservation: the guide's epoch, a shortcut capture or an update, the press
// still current, the account, the settings, the cloud route, a running file task. On the reserved
// session: the guide's permissions, secure input, the microphone, the text model and the on-device
// model. A refusal throws its code; one the Snapshot shows is set there and broadcast first.
// Also the busy guard that the other openings of a session (AI text, the guide, history actions)
// share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/history/storage.hpp"
#include "src/insertion/owned_target.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/session/controller.hpp"
#include "src/session/record.hpp"
#include "src/session/seams.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_data_lock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::session {

// Where a start's insertion target comes from.
enum class TargetSource { CaptureNow, None, Given };

struct StartArgs {
  std::optional<FnArm> arm;
  bool assistant = false;
  TargetSource source = TargetSource::None;
  std::optional<insertion::OwnedTarget> target;  // TargetSource::Given
  std::optional<std::uint64_t> guide_epoch;
  std::optional<std::uint64_t>* test_session_out = nullptr;
};

// What a practice run needs: Accessibility, an effective key listener and the microphone granted.
bool practice_permissions(const Snapshot& snapshot);

// What the checks before the session mutex took and found.
struct Admission {
  storage::LocalDataReadGuard local_data;
  history::Permission history;  // off when the switches could not be read
  std::optional<std::string> missing_account;
};

class StartChecks {
 public:
  StartChecks(const SessionParts& parts, SessionRecord& record);

  // Before the session mutex. Throws "LOCAL_DATA_BUSY", or "SESSION_BUSY" while an update installs.
  Admission admit() const;
  // With the session mutex held, before the reservation: the settings the recording starts with,
  // or none when nothing starts (the press ended, or a file task runs outside the guide).
  std::optional<settings::DictationSettings> check_before_reservation(const SessionLock& lock, const StartArgs& args,
                                                                      const Admission& admission);
  // On the reserved session, with the session mutex held; refreshes the Snapshot's permissions.
  void check_reserved(const SessionLock& lock, bool assistant, const settings::DictationSettings& settings);

  // A file task runs, a shortcut capture waits or an update installs: no session may open.
  bool others_busy() const;
  // The account gate's code, or none.
  std::optional<std::string> missing_account() const { return service_->missing_account(); }
  // A running file task alone.
  bool file_task_busy() const { return file_task_busy_ && file_task_busy_(); }

 private:
  bool capture_or_update() const;
  // Shows `code` in the Snapshot, broadcasts it and answers it.
  std::string refuse(const SessionLock& lock, std::string code);

  SessionRecord& record_;
  const storage::LocalStore store_;
  storage::LocalDataLock& local_data_lock_;
  const std::atomic<bool>& update_installing_;
  const std::function<bool()> file_task_busy_;
  const std::function<bool()> shortcut_capture_pending_;
  const std::shared_ptr<const ServiceState> service_;
  const std::shared_ptr<const local_asr::LocalAsr> local_asr_;
  const std::shared_ptr<NativeChecks> native_;
};

}  // namespace quorvel::session
