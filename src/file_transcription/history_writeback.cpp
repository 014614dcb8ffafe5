/*
 * Turns an ended file task into its trace in history. A task with a base record goes through the
 * store's replace or failed-attempt call and yields an event payload; any other task is built into
 * a record, its source audio is copied under the record's id, and the two are kept or dropped
 * together. The import path holds the store's lock while it works and releases it before marking
 * the task linked in the queue. Failures are caught and logged here, so a history problem does not
 * undo the task's own outcome.
 */
#include "src/file_transcription/history_writeback.hpp"

#include <sys/stat.h>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/planning.hpp"
#include "src/file_transcription/segment.hpp"
#include "src/history/storage.hpp"
#include "src/platform/backup_exclusion.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::string_view kTarget = "quorvel_macos_lib::file_transcription";
constexpr std::string_view kRetranscribe = "retranscribe";
// Counted in decoded characters, not bytes, by first_characters.
constexpr std::size_t kPreviewCharacters = 160;

void log_failure(const std::exception& error) {
  log::warn("file_history_save_failure",
            {{"target", kTarget}, {"stage", "file_finalization"}, {"cause", failure_code(error)}},
            "LOCAL_HISTORY_SAVE_FAILED");
}

// Steps over whole encoded characters, so the cut never lands inside a multi-byte sequence: one
// character of "éa" is the first 2 bytes. A text shorter than `count` comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < count && offset < text.size(); ++n) offset += text::decode_at(text, offset).length;
  return std::string(text.substr(0, offset));
}

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone, and place_audio then makes no copy over it.
bool exists_without_following(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A re-transcription's record: the base with the new texts and the provenance of the segments.
void replace_base(const storage::LocalStore& store, const FileTask& task) {
  // Precondition: the task has a base record, which write_history checks before taking this path.
  const history::HistoryRecord& base = *task.history_base;
  if (!task.result) throw Failure("FILE_EMPTY_RESULT");
  history::HistoryRecord next = base;
  // The recognition text is merged again from the segments, while the final text is the task's
  // stored result. The merge throws when a segment has no text, and then nothing is replaced.
  next.recognition_text = ordered_merge(task.segments);
  next.final_text = *task.result;
  next.preview = first_characters(*task.result, kPreviewCharacters);
  next.asr_model = task.settings.asr_model;
  next.recognition_language = task.settings.recognition_language;
  next.processing_path = murmelin_core::ProcessingPath::Direct;
  next.status = "completed";
  next.audio_import_sources = sources(task);
  // The copy still carries what described the old result (its model, verdict, fallbacks and
  // errors). These are cleared so that they are not read as belonging to the new text.
  next.processing_model.reset();
  next.policy_version.reset();
  next.guard_verdict.reset();
  next.fallback_reason.reset();
  next.processing_failure.reset();
  next.asr_fallback_reason.reset();
  next.error_summary.reset();
  next.last_attempt.reset();
  // Both versions are passed: `base` is what the task started from, which lets the store refuse
  // when the record has changed since.
  history::replace_history_result(store, base, next);
}

std::optional<json::Ordered> write_retranscription(const storage::LocalStore& store, const FileTask& task) {
  const bool completed = task.status == TaskStatus::Completed;
  bool written = true;
  try {
    if (completed) {
      replace_base(store, task);
    } else {
      // The base's texts are not touched on this path; only the attempt is noted, under a general
      // code when the task has none.
      history::fail_history_attempt(store, *task.history_base, kRetranscribe,
                                    task.error_code.value_or(std::string(kOperationFailed)));
    }
  } catch (const std::exception& error) {
    log_failure(error);
    // A result that could not be merged has nothing to report.
    if (completed && failure_code(error) == "FILE_EMPTY_RESULT") return std::nullopt;
    written = false;
  }
  json::Ordered out = json::Ordered::object();
  // A failed write outranks the task's own code. A completed task whose record could not be
  // replaced is thus reported as "failed" with HISTORY_RESULT_CHANGED, although the task itself
  // stays completed.
  if (!written) out["errorCode"] = "HISTORY_RESULT_CHANGED";
  else out["errorCode"] = task.error_code ? json::Ordered(*task.error_code) : json::Ordered(nullptr);
  out["id"] = task.history_base->id;
  out["operation"] = std::string(kRetranscribe);
  out["session"] = task.history_session.value_or(0);
  out["status"] = completed && written ? "completed" : "failed";
  return out;
}

// Builds the record without its audio path, which write_import fills in once the file is in place.
// Only tasks without a base come here, so the id is the one derived from the task id: writing the
// same task again aims at the same record and the same audio name.
history::HistoryRecord import_record(const FileTask& task) {
  const bool has_result = task.result && !task.result->empty();
  history::HistoryRecord record;
  record.id = history_id(task);
  record.created_at = task.created_at;
  // An empty result counts as no result: the recognition text stays unset and the preview shows
  // the file name instead.
  if (has_result) record.recognition_text = task.result;
  record.final_text = task.result.value_or("");
  record.recognition_language = task.settings.recognition_language;
  record.output_language = task.settings.output_language;
  record.cleanup_level = task.settings.cleanup_level;
  record.asr_model = task.settings.asr_model;
  record.event_type = "dictation";
  // A quota-blocked or billing-uncertain task is also stored as "failed"; its error code in the
  // summary tells them apart.
  record.status = task.status == TaskStatus::Completed ? "completed" : "failed";
  record.operation = "audio_import";
  record.error_summary = task.error_code;
  record.preview = has_result ? *task.result : task.file_name;
  record.audio_path = "";
  record.audio_import_sources = sources(task);
  record.legacy = false;
  return record;
}

// The history audio of a new import: the source copied to "<id>.<ext>" (0600) unless that file
// exists. Answers its path and whether this call made it.
std::pair<std::filesystem::path, bool> place_audio(const storage::LocalStore& store, const FileTask& task,
                                                   const std::string& record_id, const std::string& extension,
                                                   const std::filesystem::path& source) {
  const std::filesystem::path folder = store.history_audio_dir();
  const std::filesystem::path audio = folder / (record_id + "." + extension);
  bool made = false;
  try {
    posix::make_private_directory(folder);
    platform::exclude_from_backup(folder);
    if (!exists_without_following(audio)) {
      // With no copy options an existing target is an error rather than overwritten, so `made`
      // becomes true only for a file this call created.
      std::filesystem::copy_file(source, audio, std::filesystem::copy_options::none);
      made = true;
    }
    if (!posix::set_file_mode(audio, 0600)) throw Failure("LOCAL_HISTORY_AUDIO_SAVE_FAILED", "not a file");
  } catch (const std::exception&) {
    // Only this call's own copy is removed; a file that was already there may belong to a record
    // written earlier. The cause stays nested inside the one code callers see.
    if (made) {
      std::error_code ignored;
      std::filesystem::remove(audio, ignored);
    }
    std::throw_with_nested(Failure("LOCAL_HISTORY_AUDIO_SAVE_FAILED"));
  }
  platform::exclude_from_backup(audio);
  static_cast<void>(task);
  return {audio, made};
}

void write_import(FileTasks& tasks, const FileTask& task) {
  history::HistoryRecord record = import_record(task);
  // The id becomes part of a file name below, so it must be a UUID before any path is built from
  // it.
  if (!uuid::parse(record.id)) throw Failure("LOCAL_HISTORY_INVALID");
  const storage::LocalStore& store = tasks.store();
  bool stored = false;
  {
    // One lock covers the permission check, the copy and the record write. With history off the
    // function leaves before anything is copied.
    const storage::LocalStore::Locked locked = store.lock();
    if (!history::permission(locked).enabled) return;
    const std::filesystem::path source = tasks.folder(task.id) / task.source_copy;
    const auto extension = audio_extension(source);
    if (!extension) throw Failure(std::string(kFormatUnsupported));
    const auto [audio, made] = place_audio(store, task, record.id, *extension, source);
    // A path may hold bytes that are not valid UTF-8, which the record's text field should not
    // carry.
    record.audio_path = text::to_valid_utf8(audio.native());
    try {
      stored = history::write_history_record(locked, record, true);
    } catch (...) {
      std::error_code ignored;
      if (made) std::filesystem::remove(audio, ignored);
      throw;
    }
    // No exception but nothing stored: without a record the fresh copy would be orphaned, so it
    // goes as well.
    if (!stored && made) {
      std::error_code ignored;
      std::filesystem::remove(audio, ignored);
    }
  }
  if (stored) {
    // Runs after the lock's block has ended: settle takes the queue's mutex and then saves through
    // the store, so calling it with the store locked would reverse the lock order. It changes the
    // task in the queue, not the caller's copy, and does nothing if the task has left the list.
    tasks.settle(task.id, [](FileTask& t, bool) {
      t.history_linked = true;
      return true;
    });
  }
}

}  // namespace

// Cancelled tasks and those still waiting or running leave no trace here. The base record decides
// between the two paths, and only the re-transcription path can answer a payload.
std::optional<json::Ordered> write_history(FileTasks& tasks, const FileTask& task) {
  const TaskStatus status = task.status;
  if (status != TaskStatus::Completed && status != TaskStatus::Failed && status != TaskStatus::BlockedQuota &&
      status != TaskStatus::BillingUncertain)
    return std::nullopt;
  if (task.history_base) return write_retranscription(tasks.store(), task);
  try {
    write_import(tasks, task);
  } catch (const std::exception& error) { log_failure(error); }
  return std::nullopt;
}

}  // namespace quorvel::file_transcription
