/*
 * Keeps the file tasks in memory beside their stored rows and folders, tells whether work is under
 * way, and deletes the tasks that belong to a history record. Loading replaces the list from the
 * store, while adding a task or marking one as running changes memory alone. One mutex guards the
 * list and the running id, and a deletion holds it throughout its disk and store work, so no task
 * can be marked as running in between.
 */
#include "src/app/file_task_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/task_rows.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kHistoryNamePrefix = "quorvel-macos/file-transcription-history/";
constexpr std::string_view kOidNamespace = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kWorkStatuses[] = {"preparing", "queued", "transcribing"};

QueuedFileTask read_task(const std::string& body) {
  const json::Value value = json::parse(body);
  if (!value.is_object()) json::fail("a file task is an object");
  QueuedFileTask task;
  task.id = json::decode<std::string>(value.at("id"));
  const auto base = value.find("historyBase");
  if (base != value.end()) task.history_base = history::optional_from_json(*base);
  const auto status = value.find("status");
  if (status != value.end()) task.status = json::decode<std::string>(*status);
  return task;
}

}  // namespace

// A task with a history base answers with that record's id. Otherwise the id is a name-based UUID
// hashed from the prefix and the task's id, so the same task gives the same answer on each run;
// changing the prefix or the namespace would break the match with ids derived earlier.
std::string file_task_history_id(const QueuedFileTask& task) {
  if (task.history_base) return task.history_base->id;
  const boost::uuids::uuid ns = boost::uuids::string_generator{}(std::string(kOidNamespace));
  const boost::uuids::name_generator_sha1 generate(ns);
  return boost::uuids::to_string(generate(std::string(kHistoryNamePrefix) + task.id));
}

FileTaskQueue::FileTaskQueue(storage::LocalStore store, std::filesystem::path root, std::function<void()> notify)
    : store_(std::move(store)), root_(std::move(root)), notify_(std::move(notify)) {}

void FileTaskQueue::load() {
  std::vector<QueuedFileTask> loaded;
  for (const auto& row : storage::read_file_tasks(store_)) {
    try {
      // Left as it is stored and not listed: a later version may read it.
      if (!row.unreadable.empty()) throw Failure(row.unreadable);
      QueuedFileTask task = read_task(row.body_json);
      // A deletion uses the task's id for both the folder and the row, so the two ids must agree.
      if (task.id != row.id) throw Failure("FILE_TASK_DATA_INVALID", "the body names another task");
      loaded.push_back(std::move(task));
    } catch (const Failure& failure) { log::warn("file_task_load_failure", {}, failure.code()); }
  }
  // Taken once the rows are read, so that readers are not held up by the store and see either the
  // old list or the whole new one.
  const std::lock_guard lock(mutex_);
  tasks_ = std::move(loaded);
}

void FileTaskQueue::add(QueuedFileTask task) {
  const std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

void FileTaskQueue::set_running(std::optional<std::string> id) {
  const std::lock_guard lock(mutex_);
  running_ = std::move(id);
}

std::vector<QueuedFileTask> FileTaskQueue::tasks() const {
  const std::lock_guard lock(mutex_);
  return tasks_;
}

bool FileTaskQueue::busy() const {
  const std::lock_guard lock(mutex_);
  return running_.has_value();
}

bool FileTaskQueue::has_work() const {
  const std::lock_guard lock(mutex_);
  // A running task counts as work whatever its status says.
  if (running_) return true;
  return std::any_of(tasks_.begin(), tasks_.end(), [](const QueuedFileTask& task) {
    return std::find(std::begin(kWorkStatuses), std::end(kWorkStatuses), task.status) != std::end(kWorkStatuses);
  });
}

void FileTaskQueue::delete_history_tasks(std::string_view history_id) {
  {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> linked;
    for (const auto& task : tasks_)
      if (file_task_history_id(task) == history_id) linked.push_back(task.id);
    // Checked before anything is removed, so a refusal leaves all linked tasks whole.
    if (running_ && std::find(linked.begin(), linked.end(), *running_) != linked.end()) throw Failure("FILE_TASK_BUSY");
    for (const auto& id : linked) {
      // The id becomes a folder name under the root, so a text such as "../x" has to stop here.
      if (!uuid::parse(id)) throw Failure("FILE_TASK_DATA_INVALID");
      // A tasks folder reached through a link would let the removal leave it.
      if (local_data_cleanup::validate_root(root_))
        throw Failure("FILE_CLEANUP_FAILED", "the tasks folder is not ours");
      const std::filesystem::path folder = root_ / id;
      struct stat info {};
      // lstat sees the entry itself, so even a link with no target counts as present and is
      // removed. With no folder there, the row is deleted directly.
      if (::lstat(folder.c_str(), &info) == 0) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (error) throw Failure("FILE_CLEANUP_FAILED", error.message());
      }
      // The row goes after its folder: if the removal fails, the row is still stored and the task
      // stays listed for another attempt.
      storage::delete_file_task(store_, id);
    }
    std::erase_if(tasks_, [&](const QueuedFileTask& task) {
      return std::find(linked.begin(), linked.end(), task.id) != linked.end();
    });
  }
  // Called with the mutex released, so the callback may ask this queue for its state without a
  // deadlock. It also runs when no task was linked.
  notify_();
}

}  // namespace quorvel
