// What the start-up does with a task an earlier run left: the only changes made without a command
// or the worker. Work that was under way is marked for replanning; an interrupted on-device or
// idle task goes back to the queue; a cloud request that was in flight leaves the task
// billing-uncertain. Pure; any thread.
#pragma once

#include "src/file_transcription/task.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kRequestInterrupted = "FILE_REQUEST_INTERRUPTED";

// Which of the task's files the start-up removes.
enum class RestartCleanup {
  NormalizedAudio,  // only its decoded "normalized.pcm"
  WholeFolder,      // its whole folder: a cancelled task whose result no history record holds
};

// Applies the start-up transitions to `task`, judged on its status as stored, in order: a task at
// work with segments needs replanning; on the on-device route, or with no segment in flight, a
// transcribing task is queued again with every segment's flags cleared; otherwise every segment in
// flight becomes uncertain and the task "billingUncertain" with "FILE_REQUEST_INTERRUPTED".
RestartCleanup settle_after_restart(FileTask& task);

}  // namespace quorvel::file_transcription
