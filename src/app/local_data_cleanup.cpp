/*
 * Deletes the local data one category at a time and gathers each category's Step into one Outcome.
 * clear_local_data first takes the exclusive lock and has the session confirm that nothing is
 * running, then runs the steps; a step reports its trouble as issue codes, so a failed category
 * does not stop the next. Folders go through clear_owned_folder, which asks a predicate about
 * every entry before the first deletion. For history that predicate rests on the database rows,
 * which is why the files go before the rows.
 */
#include "src/app/local_data_cleanup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/app/app_context.hpp"
#include "src/recordings/protected_audio.hpp"

namespace quorvel::local_data_cleanup {
namespace {

namespace fs = std::filesystem;

// The issue of a directory that could not be opened: a component that is no real directory
// (a link swapped in after the root check) cannot be proven; anything else cannot be read.
std::string_view open_issue(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory)
    return kOwnershipUnverified;
  return kReadFailed;
}

bool missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Counts the deletions of one folder into its Step. A file that is already gone is neither a
// removal nor an issue, and repeated failures give one code: with one file removed, one missing
// and two refused, the step ends with removed set and a single issue.
class DeleteTally {
 public:
  explicit DeleteTally(Step& step) : step_(step) {}

  void count(const std::error_code& error) {
    if (!error) step_.removed = true;
    else if (!missing(error) && !reported_) {
      step_.add_issue(kDeleteFailed);
      reported_ = true;
    }
  }

 private:
  Step& step_;
  bool reported_ = false;
};

std::vector<std::string> history_ids(const storage::LocalStore::Locked& store) {
  auto query = store.db().prepare("SELECT id FROM local_entries WHERE kind=?1");
  query.bind(1, std::string_view("history_v1"));
  std::vector<std::string> ids;
  while (query.step()) ids.push_back(query.column_text(0));
  return ids;
}

// lstat looks at the path itself, so a link counts as existing even when its target is gone.
bool exists_without_following(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Every file the history records own, or nothing when any record cannot prove it.
std::optional<std::set<fs::path>> owned_history_files(const storage::LocalStore& store, HistoryClearing& history) {
  // No result and an empty set differ: without history records the set is empty and an empty
  // folder can still be cleared, while any exception gives nullopt and the caller deletes nothing.
  try {
    const auto locked = store.lock();
    std::set<fs::path> owned;
    for (const auto& id : history_ids(locked)) {
      auto files = history.record_files(locked, id);
      // Such a record adds no paths, so a file that no other record claims stays unproven and
      // blocks the clearing.
      if (!files) continue;
      owned.insert(files->owned.begin(), files->owned.end());
      // A plain audio path that is no longer on disk is skipped without the validity check; one
      // that exists must pass it, or the whole proof fails.
      if (files->plain_audio && exists_without_following(*files->plain_audio)) {
        if (!history.valid_history_audio_path(*files->plain_audio)) throw Failure("LOCAL_HISTORY_AUDIO_INVALID");
        owned.insert(*files->plain_audio);
      }
    }
    return owned;
  } catch (const std::exception& error) {
    log::warn("local_data_cleanup_ownership_unproven", {}, failure_code(error));
    return std::nullopt;
  }
}

// Runs a deleting statement under the store mutex; whether it removed rows, or the issue.
void delete_rows(const storage::LocalStore& store, std::string_view sql, Step& step) {
  try {
    const auto locked = store.lock();
    locked.db().execute(sql);
    // A statement that matched no rows leaves `removed` as it was, so an earlier removal in the
    // same step is kept.
    if (locked.db().changes() > 0) step.removed = true;
  } catch (const Failure& failure) {
    log::warn("local_data_cleanup_delete_failed", {}, failure.code());
    step.add_issue(kRecordDeleteFailed);
  }
}

Step clear_history(const storage::LocalStore& store, HistoryClearing& history) {
  const auto owned = owned_history_files(store, history);
  if (!owned) return Step::issue(kOwnershipUnverified);

  const fs::path& root = store.history_audio_dir();
  // The set holds full paths, so the entry's bare name is joined to the root before the lookup. A
  // directory or link is refused even when its path is in the set.
  Step step = clear_owned_folder(root, [&](const DirectoryHandle::Entry& entry) {
    return entry.type == DirectoryHandle::EntryType::Regular && owned->contains(root / entry.name);
  });
  // The rows are the proof of ownership. Keeping them while files may remain lets a later run
  // recognise those files; deleting them here would turn the leftovers into foreign entries.
  if (!step.issues.empty()) return step;

  try {
    if (history.clear_recording_rows()) step.removed = true;
  } catch (const std::exception& error) {
    log::warn("local_data_cleanup_delete_failed", {}, failure_code(error));
    // The journal rows below are still deleted after this failure, which would add the same code a
    // second time if it failed too.
    step.add_issue(kRecordDeleteFailed);
  }
  delete_rows(store, "DELETE FROM local_entries WHERE kind='long_task_v2'", step);
  return step;
}

// The issues and removals of all steps, gathered in the order the steps ran.
class Report {
 public:
  // A category counts as completed when it has no issues, even if there was nothing to remove.
  void add(Category category, const Step& step) {
    if (step.issues.empty()) outcome_.completed.push_back(category);
    for (const auto& code : step.issues) outcome_.issues.push_back(Issue{category, code});
    removed_ = removed_ || step.removed;
  }

  // Issues decide first, removals second: one issue with something removed in any category is
  // Partial, the same issue with nothing removed is Failed. Moves the outcome out, so the report
  // is spent afterwards.
  Outcome finish() && {
    if (outcome_.issues.empty()) outcome_.outcome = OutcomeKind::Complete;
    else outcome_.outcome = removed_ ? OutcomeKind::Partial : OutcomeKind::Failed;
    return std::move(outcome_);
  }

 private:
  Outcome outcome_;
  bool removed_ = false;
};

}  // namespace

Step Step::failed() { return issue(kReadFailed); }

Step Step::issue(std::string_view code) {
  Step step;
  step.add_issue(code);
  return step;
}

Step clear_owned_folder(const fs::path& folder, const std::function<bool(const DirectoryHandle::Entry&)>& owned) {
  if (auto issue = validate_root(folder)) return Step::issue(*issue);

  const fs::path name = folder.filename();
  std::error_code error;
  // The parent is opened first and kept, because the folder is opened, and at the end removed, by
  // name relative to it.
  const auto parent = DirectoryHandle::open(folder.parent_path(), error);
  if (missing(error)) return {};
  if (error) return Step::issue(open_issue(error));
  const auto dir = parent.open_child(name.native(), error);
  if (missing(error)) return {};
  if (error) return Step::issue(open_issue(error));

  const auto entries = dir.entries(error);
  if (error) return Step::failed();
  // A separate pass before the deleting one: one foreign entry among many leaves the whole folder
  // untouched.
  for (const auto& entry : entries)
    if (!owned(entry)) return Step::issue(kOwnershipUnverified);

  Step step;
  DeleteTally tally(step);
  for (const auto& entry : entries) tally.count(dir.remove_file(entry.name));
  // Comes last because a directory must be empty to be removed. If a file could not be deleted
  // this fails as well, but the tally has already reported the code.
  tally.count(parent.remove_directory(name.native()));
  return step;
}

Step clear_for_cleanup(const storage::LocalStore& store, HistoryClearing& history, std::string_view category) {
  Step step;
  if (category == "history") return clear_history(store, history);
  if (category == "vocabulary") delete_rows(store, "DELETE FROM local_entries WHERE kind='vocabulary'", step);
  else if (category == "snippet") delete_rows(store, "DELETE FROM local_entries WHERE kind='snippet'", step);
  else step.add_issue(kCategoryInvalid);
  return step;
}

Outcome clear_local_data(AppContext& app) {
  const fs::path recordings = protected_audio::folder(app.dirs);

  // Lives until the function returns, so the steps and the event below run under the exclusive
  // lock.
  const auto hold = storage::try_local_data_exclusive(app.local_data_lock);
  if (!hold) throw Failure("LOCAL_DATA_BUSY");

  // The session evaluates the condition as part of its idle check. An empty result means busy and
  // ends the cleanup before any step; otherwise the value tells whether results were removed.
  const auto held_results = app.session->clear_results_if_idle(
      [&app] { return !app.update_installing.load(std::memory_order_acquire) && !app.file_tasks->has_work(); });
  if (!held_results) throw Failure("LOCAL_DATA_BUSY");

  Report report;
  report.add(Category::TemporaryResult, Step{{}, *held_results});
  report.add(Category::ImportCache, Step{{}, app.imports.clear_idle()});
  report.add(Category::FileTasks, app.file_tasks->clear_for_cleanup());
  report.add(Category::History, clear_for_cleanup(app.store, *app.history, "history"));
  report.add(Category::Vocabulary, clear_for_cleanup(app.store, *app.history, "vocabulary"));
  report.add(Category::Snippets, clear_for_cleanup(app.store, *app.history, "snippet"));
  // No work is done for this category, so its empty step lists it as completed.
  report.add(Category::CustomStyles, Step{});
  report.add(Category::ControlledAudio, clear_owned_folder(recordings, [](const DirectoryHandle::Entry& entry) {
               return entry.type == DirectoryHandle::EntryType::Regular &&
                      protected_audio::is_recording_name(entry.name);
             }));

  // The event goes out whatever the outcome, since even a failed cleanup may follow partial
  // changes; a listener's failure is logged and does not alter the result.
  try {
    app.events->emit(kChangedEvent, nullptr);
  } catch (const std::exception& error) { log::warn("local_data_changed_emit_failed", {}, failure_code(error)); }
  return std::move(report).finish();
}

}  // namespace quorvel::local_data_cleanup
