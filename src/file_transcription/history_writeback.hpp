// The history record of a finished file task: a new import gets its record (named by the task's
// history id) with a private copy of the source audio in history-audio, while history is on; a
// re-transcription replaces its record's result only while the record is unchanged, or notes the
// failed attempt. Blocking (the store and the file system); any thread; takes the store's lock,
// then the queue's only after releasing it.
#pragma once

#include <optional>

#include "base/json.hpp"
#include "src/file_transcription/file_tasks.hpp"

namespace quorvel::file_transcription {

// Writes what `task` (as it ended) leaves in history; for a re-transcription answers the payload of
// "quorvel://history-action" (errorCode, id, operation, session, status), else nothing. Failures
// are logged, never thrown; the task is changed only by setting historyLinked.
std::optional<json::Ordered> write_history(FileTasks& tasks, const FileTask& task);

}  // namespace quorvel::file_transcription
