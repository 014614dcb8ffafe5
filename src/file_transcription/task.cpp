/*
 * Converts file tasks between their in-memory form, their JSON body and the rows handed to the
 * store, and supplies the time stamp they carry.
 */
#include "src/file_transcription/task.hpp"

#include <chrono>

#include "base/failure.hpp"

namespace quorvel::file_transcription {

FileTask read_task(std::string_view body) {
  try {
    const json::Value value = json::parse(body);
    // Well-formed JSON that is not an object, such as [], ends here, and its Failure gets the same
    // code as a parse error.
    if (!value.is_object()) json::detail::wrong_type(value, "an object");
    return json::decode<FileTask>(value);
  } catch (const Failure&) { rethrow_as(std::string(kTaskDataInvalid)); }
}

std::string write_task(const FileTask& task) { return json::to_text(task); }

file_transcription::FileTaskRow task_row(const FileTask& task) {
  return {task.id, task.file_name, task.created_at, write_task(task)};
}

void save_tasks(const storage::LocalStore& store, std::span<const FileTask> tasks, bool consent) {
  std::vector<file_transcription::FileTaskRow> rows;
  rows.reserve(tasks.size());
  // All rows are built before the store is called, so a task that cannot be written as JSON stops
  // the save early.
  for (const auto& task : tasks) rows.push_back(task_row(task));
  file_transcription::save_file_tasks_with_consent(store, rows, consent);
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::file_transcription
