// The durable rows of the file-transcription queue: one sealed row of kind "file_task_v1" per task,
// its title the file name and its body the task's JSON, which this module keeps opaque. Each
// operation takes the store mutex for its whole duration; failures throw quorvel::Failure
// (the sealing codes, "LOCAL_FILE_TASK_ID_CONFLICT", "LOCAL_DATABASE_FAILED").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/storage/local_store.hpp"

namespace quorvel::storage {

inline constexpr std::string_view kFileTaskKind = "file_task_v1";

struct FileTaskRow {
  std::string id;
  std::string file_name;    // sealed as the title when the row is first written, never changed after
  std::int64_t created_at;  // the row's created_at_unix, also fixed at the first write
  std::string body_json;    // the whole task, compact JSON, sealed as the body
};

// Writes every task and, when `consent` is true, the cloud consent flag, in one transaction:
// either all of it is stored or nothing. A task whose id belongs to a row of another kind fails
// the save with "LOCAL_FILE_TASK_ID_CONFLICT". Tasks missing from the list are not deleted.
void save_file_tasks_with_consent(const LocalStore& store, std::span<const FileTaskRow> tasks, bool consent);

// Deletes the file-task row `id`; rows of other kinds are never touched, a missing row is no error.
void delete_file_task(const LocalStore& store, std::string_view id);

struct StoredFileTask {
  std::string id;
  std::string body_json;   // empty when the body did not open
  std::string unreadable;  // the sealing code of a body that did not open; the row stays as stored
};

// Every file-task row, oldest first (then by id), with its opened body. A row whose body does not
// open is listed with its code instead, so that one damaged row never hides the others.
std::vector<StoredFileTask> read_file_tasks(const LocalStore& store);

}  // namespace quorvel::storage
