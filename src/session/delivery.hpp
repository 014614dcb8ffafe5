// The delivery of a dictation's text, on the blocking pool: the insertion slot, the journal's
// claim, the decision whether the text goes into the frozen target (auto-paste, a target, not the
// guide's practice run, the service's direct-insertion gate on the service route), the paste, the
// history outcome, the completed Snapshot with the capsule's recovery notice, and the proof of
// arrival awaited on the blocking pool afterwards. Nothing is pasted once the exit began or the
// session moved on. Also the wait for the insertion slot that every paste of the session makes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/output_guard.hpp"
#include "core/request.hpp"
#include "src/history/capture.hpp"
#include "src/insertion/delivery.hpp"
#include "src/long_tasks/job.hpp"
#include "src/session/controller.hpp"
#include "src/session/record.hpp"
#include "src/session/seams.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::session {

// The text stage's result.
struct ProcessedText {
  std::string text;
  std::optional<murmelin_core::MobileDictationResponse> response;  // the model paths' answer
  murmelin_core::StyleSelection style;
  styles::StyleResolution resolution;
};

// What the text stage hands to the delivery.
struct Handover {
  std::uint64_t id = 0;
  ProcessedText result;
  std::string transcript;
  settings::DictationSettings settings;
  std::optional<styles::AppIdentity> app;
  std::optional<long_tasks::Job> job;
  std::optional<AsrFallbackNote> fallback;
  std::shared_ptr<history::HistoryCapture> capture;
};

// Waits until the insertion slot is free (one paste holds the clipboard at a time), letting the
// session mutex go while it waits; the check itself is made with the mutex held.
void wait_insertion_slot(SessionLock& lock);

class Delivery {
 public:
  Delivery(const SessionParts& parts, SessionRecord& record);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Delivers the handed-over text of the processing session. Blocks: runs on the blocking pool,
  // counted as the session's blocking work by the caller.
  void deliver(Handover handover);

 private:
  struct Pasted {
    insertion::PendingInsertion pending;
    std::uint8_t status = 0;
    DeliveryEvidence evidence = DeliveryEvidence::NotAttempted;
    bool dispatched() const { return status <= 3; }
  };

  // The stage moves to delivering and the journal claims the delivery; false when the session
  // moved on, the exit began or the claim failed (the session then failed, the mutex is let go).
  bool enter_delivering(SessionLock& lock, const Handover& handover);
  Pasted paste(const SessionLock& lock, const Handover& handover);
  // The history outcome: written now when nothing was dispatched, else held for the proof.
  static std::optional<history::DeliveryCompletion> record_outcome(const Handover& handover, const Pasted& pasted);
  // Completes the session with its evidence and, where the text may not have arrived, the
  // capsule's recovery notice. Nothing when the session is no longer the one delivering.
  std::optional<Cleanup> complete(const SessionLock& lock, const Handover& handover, const Pasted& pasted);
  // Awaits the proof of arrival on the blocking pool, never under the session mutex.
  void observe(std::uint64_t id, insertion::PendingInsertion pending, history::DeliveryCompletion completion);

  SessionRecord& record_;
  Mutex& mutex_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<Presentation> presentation_;
  const std::shared_ptr<const ServiceState> service_;
};

}  // namespace quorvel::session
