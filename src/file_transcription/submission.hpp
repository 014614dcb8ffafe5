// New file tasks from audio files the user picked: each file copied privately into a new task
// folder, the tasks appended to the queue in one save, and every folder this call made removed
// again when any step fails. Blocking (the file system and the store); any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "src/file_transcription/file_tasks.hpp"

namespace quorvel::file_transcription {

// Checks that every path names an existing regular file (links followed) before anything is made
// ("FILE_UNREADABLE"), then makes one task per path under `config`, "preparing" with `consent`,
// else "awaitingConsent", and appends them. Codes: "FILE_UNREADABLE", "FILE_STORAGE_FAILED", the
// system's text of a failed mode change, "FILE_TASK_BUSY" once the queue stops, a save failure.
void submit_files(FileTasks& tasks, const std::vector<std::filesystem::path>& paths, const FileConfig& config,
                  bool consent);

}  // namespace quorvel::file_transcription
