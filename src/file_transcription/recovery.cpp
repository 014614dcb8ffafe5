/*
 * Settles a stored task in one pass: its stored status decides replanning, the route and in-flight
 * flags decide between queueing and uncertain billing, and the final status picks what is removed.
 */
#include "src/file_transcription/recovery.hpp"

#include <algorithm>

#include "src/file_transcription/route.hpp"

namespace quorvel::file_transcription {

RestartCleanup settle_after_restart(FileTask& task) {
  const TaskStatus stored = task.status;
  const bool at_work =
      stored == TaskStatus::Preparing || stored == TaskStatus::Queued || stored == TaskStatus::Transcribing;
  if (at_work && !task.segments.empty()) task.needs_replan = true;

  const bool in_flight =
      std::any_of(task.segments.begin(), task.segments.end(), [](const Segment& s) { return s.in_flight; });
  if (on_device(task.settings) || !in_flight) {
    if (stored == TaskStatus::Transcribing) {
      task.status = TaskStatus::Queued;
      for (auto& segment : task.segments) segment.in_flight = segment.uncertain = false;
    }
  } else {
    for (auto& segment : task.segments) {
      if (!segment.in_flight) continue;
      segment.in_flight = false;
      segment.uncertain = true;
    }
    task.status = TaskStatus::BillingUncertain;
    task.error_code = std::string(kRequestInterrupted);
  }
  // Judged on the status after the steps above: a cancelled cloud task with a segment still in
  // flight has become BillingUncertain by now, so it keeps its folder.
  const bool unlinked_cancel = task.status == TaskStatus::Cancelled && !task.history_linked;
  return unlinked_cancel ? RestartCleanup::WholeFolder : RestartCleanup::NormalizedAudio;
}

}  // namespace quorvel::file_transcription
