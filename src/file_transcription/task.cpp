#include "src/file_transcription/task.hpp"

#include "base/failure.hpp"

namespace quorvel::file_transcription {

FileTask read_task(std::string_view body) {
  try {
    const json::Value value = json::parse(body);
    if (!value.is_object()) json::detail::wrong_type(value, "an object");
    return json::decode<FileTask>(value);
  } catch (const Failure&) { rethrow_as(std::string(kTaskDataInvalid)); }
}

std::string write_task(const FileTask& task) { return json::to_text(task); }

storage::FileTaskRow task_row(const FileTask& task) {
  return {task.id, task.file_name, task.created_at, write_task(task)};
}

void save_tasks(const storage::LocalStore& store, std::span<const FileTask> tasks, bool consent) {
  std::vector<storage::FileTaskRow> rows;
  rows.reserve(tasks.size());
  for (const auto& task : tasks) rows.push_back(task_row(task));
  storage::save_file_tasks_with_consent(store, rows, consent);
}

}  // namespace quorvel::file_transcription
