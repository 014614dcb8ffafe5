/*
 * Stores history records as rows with a sealed title and body, and keeps the rows in step with the
 * audio files they own. Functions given a Locked work under the caller's lock; those given the
 * store take the lock themselves, so code here releases its own before calling one. Writers read
 * the stored row again under the lock and compare attempt, epoch, phase or the whole record before
 * they replace it. Deleting a recording goes through a "deleting" mark, then the files, then the
 * row, so that an interrupted delete can be taken up again.
 */
#include "src/history/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/history/recordings.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;
using storage::Connection;
using storage::SealedField;

// A duplicate id leaves the existing row untouched and changes no row, which write_history_record
// reports as false.
constexpr std::string_view kInsert =
    "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
    "             VALUES(?1,?2,?3,?4,0,?5) ON CONFLICT(id) DO NOTHING";
// The rowid settles the order of rows with equal times, the later insert first. listed_row reads
// the columns by position, so their order here and in kListedOne must stay the same.
constexpr std::string_view kList =
    "SELECT id,kind,title_cipher,body_cipher,created_at_unix FROM local_entries\n"
    "             WHERE kind IN ('history',?1) ORDER BY created_at_unix DESC,rowid DESC";
constexpr std::string_view kListedOne =
    "SELECT id,kind,title_cipher,body_cipher,created_at_unix FROM local_entries WHERE id=?1 AND kind IN ('history',?2)";
constexpr std::string_view kSelectBody = "SELECT body_cipher FROM local_entries WHERE id=?1 AND kind=?2";
constexpr std::string_view kUpdate = "UPDATE local_entries SET title_cipher=?2,body_cipher=?3 WHERE id=?1 AND kind=?4";
// The first raise inserts 1 and each later one adds one, so the row need not exist beforehand.
constexpr std::string_view kRaiseEpoch =
    "INSERT INTO local_settings(key,value) VALUES('history_audio_epoch',1) ON CONFLICT(key) DO UPDATE SET "
    "value=value+1";
constexpr std::string_view kSelectIds = "SELECT id FROM local_entries WHERE kind=?1";

// Runs `work`, turning a database failure into `code` (the database's error nested inside).
template <class Work>
auto database_step(std::string_view code, Work&& work) {
  try {
    return work();
  } catch (const Failure& failure) {
    // Other failures, such as those from opening a sealed field, keep their own code.
    if (failure.code() != storage::kDatabaseFailed) throw;
    rethrow_as(std::string(code));
  }
}

// Cuts after whole characters, never inside one: characters of 1, 2 and 3 bytes move `end` to 1, 3
// and 6. A text with fewer than kTitleCharacters is taken whole, and an empty one gives an empty
// title.
std::string title_of(std::string_view final_text) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < kTitleCharacters && end < final_text.size(); ++count)
    end += text::decode_at(final_text, end).length;
  return std::string(final_text.substr(0, end));
}

struct SealedRecord {
  std::vector<std::uint8_t> title;
  std::vector<std::uint8_t> body;
};

// Both fields are sealed with the row kind and record id, and the title is derived again from the
// final text each time, so the two cannot drift apart. The body comes in already serialised, which
// lets a caller give its own code to a failure there.
SealedRecord seal(const storage::LocalStore::Locked& store, const HistoryRecord& record, const std::string& body) {
  return {storage::seal_field(store.key(), kRowKind, record.id, SealedField::Title, title_of(record.final_text)),
          storage::seal_field(store.key(), kRowKind, record.id, SealedField::Body, body)};
}

bool in_progress(std::string_view phase_name) { return phase_name == phase::kAsr || phase_name == phase::kText; }

// Removes a file that may already be gone.
void remove_owned(const fs::path& path) {
  // A file already gone counts as removed, so a delete that stopped halfway can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Failure("LOCAL_HISTORY_AUDIO_DELETE_FAILED", std::generic_category().message(errno));
}

// Returns a finished list, so no query is still open when a caller starts changing rows.
std::vector<std::string> record_ids(const storage::LocalStore::Locked& store) {
  auto query = store.db().prepare(kSelectIds);
  query.bind(1, kRowKind);
  std::vector<std::string> ids;
  while (query.step()) ids.push_back(query.column_text(0));
  return ids;
}

// The body of a legacy row is the text itself rather than a serialised record, so the other fields
// are filled with fixed values.
HistoryRecord legacy_record(std::string id, std::int64_t created_at, std::string body) {
  HistoryRecord record;
  record.id = std::move(id);
  record.created_at = created_at;
  record.final_text = std::move(body);
  record.event_type = std::string(event_type::kDictation);
  record.status = std::string(status::kCompleted);
  record.legacy = true;
  return record;
}

// Whether the audio path may be shown, with the folder's own check already done by the caller.
// `folder` is read on first use, under the store lock, so that it shows every file a stored record
// names as ready.
bool audio_visible(const fs::path& root, bool root_valid, std::optional<FolderEntries>& folder,
                   const HistoryRecord& record, const fs::path& path) {
  if (!root_valid) return false;
  if (record.recording) {
    // A file may already have its final name while the row is still pending; its path stays hidden
    // until the row says ready.
    if (record.recording->asset_state != asset_state::kReady) return false;
    if (!folder) folder.emplace(root);
    return recording_file_shown(*folder, root, record, path);
  }
  return valid_history_audio_path(root, record.id, path) && posix::is_plain_file(path);
}

// Holds references only, so it must not outlive the caller's variables. Sharing `entries` lets the
// first row that needs the folder load it for the rows after it.
struct ListedFolder {
  const fs::path& root;
  bool root_valid;
  std::optional<FolderEntries>& entries;
};

// The current row of a statement that selects id,kind,title_cipher,body_cipher,created_at_unix,
// into `record` as the list shows it; false for a row the list leaves out (a "deleting" record).
// A row that does not open, or is not consistent, throws (sealing codes, "LOCAL_HISTORY_INVALID").
bool listed_row(const storage::LocalStore::Locked& locked, const storage::Statement& query, const ListedFolder& folder,
                HistoryRecord& record) {
  std::string id = query.column_text(0);
  const std::string kind = query.column_text(1);
  const std::int64_t created_at = query.column_int(4);
  (void)storage::open_field(locked.key(), kind, id, SealedField::Title, query.column_blob(2));
  // The title has just been opened only to prove that it opens; its text is dropped, since the
  // record is built from the body.
  std::string body = storage::open_field(locked.key(), kind, id, SealedField::Body, query.column_blob(3));
  if (kind == kLegacyRowKind) {
    record = legacy_record(std::move(id), created_at, std::move(body));
    return true;
  }
  try {
    read_text(body, record);
  } catch (const Failure&) { rethrow_as("LOCAL_HISTORY_INVALID"); }
  // Id and time are stored both in the columns and in the sealed body, and the two must agree.
  if (record.id != id || record.created_at != created_at || record.legacy)
    throw Failure("LOCAL_HISTORY_INVALID", "the row holds another record");
  if (record.recording && record.recording->phase == phase::kDeleting) return false;
  // The path is cleared only in the copy handed out; the stored row still has it.
  if (record.audio_path && !audio_visible(folder.root, folder.root_valid, folder.entries, record, *record.audio_path))
    record.audio_path.reset();
  return true;
}

}  // namespace

// ---- under the caller's store lock ----------------------------------------------------------------

Permission permission(const storage::LocalStore::Locked& store) {
  // A setting without a row leaves the default in Permission. The caller's lock covers both reads,
  // so the switch and the epoch belong together.
  Permission result;
  auto enabled = store.db().prepare("SELECT value FROM local_settings WHERE key='history_enabled'");
  if (enabled.step()) result.enabled = enabled.column_int(0) != 0;
  auto epoch = store.db().prepare("SELECT value FROM local_settings WHERE key='history_audio_epoch'");
  if (epoch.step()) result.epoch = epoch.column_int(0);
  return result;
}

std::optional<HistoryRecord> read_record(const storage::LocalStore::Locked& store, std::string_view id) {
  auto query = store.db().prepare(kSelectBody);
  query.bind(1, id).bind(2, kRowKind);
  // No row gives an empty result, while a row that cannot be opened or parsed throws; callers rely
  // on telling the two apart.
  if (!query.step()) return std::nullopt;
  const std::string body = storage::open_field(store.key(), kRowKind, id, SealedField::Body, query.column_blob(0));
  HistoryRecord record = from_text(body);
  if (record.id != id || record.legacy) throw Failure("LOCAL_HISTORY_INVALID", "the row holds another record");
  return record;
}

// Writes title and body only; the creation time column is not touched, so callers must keep the
// record's time as it was or listed_row will refuse the row.
void update_record(const storage::LocalStore::Locked& store, const HistoryRecord& record) {
  const SealedRecord sealed = seal(store, record, to_text(record));
  store.db().prepare(kUpdate).bind(1, record.id).bind(2, sealed.title).bind(3, sealed.body).bind(4, kRowKind).run();
  // A row that has vanished is reported as an error rather than passing for a successful update.
  if (store.db().changes() != 1) throw Failure(std::string(kResultUnavailable));
}

// Answers whether the id now has an acceptable row: false only when the plain insert met an
// existing id. With `replace_import`, an earlier import under the same id may be overwritten, and
// if there is none the insert below runs as usual.
bool write_history_record(const storage::LocalStore::Locked& store, const HistoryRecord& record, bool replace_import) {
  std::string body;
  try {
    body = to_text(record);
  } catch (const Failure&) { rethrow_as("LOCAL_HISTORY_INVALID"); }
  const SealedRecord sealed = seal(store, record, body);
  Connection& db = store.db();

  if (replace_import) {
    struct Stored {
      std::string kind;
      storage::Bytes body;
    };
    // The query does not filter by kind, so an id taken by another kind is found and refused here
    // instead of being silently ignored by the insert.
    const auto stored = database_step("LOCAL_HISTORY_SAVE_FAILED", [&]() -> std::optional<Stored> {
      auto query = db.prepare("SELECT kind,body_cipher FROM local_entries WHERE id=?1");
      query.bind(1, record.id);
      if (!query.step()) return std::nullopt;
      return Stored{query.column_text(0), query.column_blob(1)};
    });
    if (stored) {
      if (stored->kind != kRowKind) throw Failure("LOCAL_HISTORY_INVALID", "the id belongs to another kind");
      const std::string text =
          storage::open_field(store.key(), stored->kind, record.id, SealedField::Body, stored->body);
      HistoryRecord previous;
      try {
        previous = from_text(text);
      } catch (const Failure&) { rethrow_as("LOCAL_HISTORY_INVALID"); }
      // Only a dictation made by the import operation may be replaced; other records under this id
      // are protected.
      if (previous.event_type != event_type::kDictation || previous.operation != kAudioImportOperation)
        throw Failure("LOCAL_HISTORY_INVALID", "the id belongs to another record");
      // A finished import is not overwritten by an unfinished or failed one: stored completed and
      // new interrupted keeps the old row and still answers true.
      if (previous.status == status::kCompleted && record.status != status::kCompleted) return true;
      database_step("LOCAL_HISTORY_SAVE_FAILED", [&] {
        db.prepare("UPDATE local_entries SET title_cipher=?2,body_cipher=?3,created_at_unix=?4 WHERE id=?1 AND kind=?5")
            .bind(1, record.id)
            .bind(2, sealed.title)
            .bind(3, sealed.body)
            .bind(4, record.created_at)
            .bind(5, kRowKind)
            .run();
      });
      return true;
    }
  }

  return database_step("LOCAL_HISTORY_SAVE_FAILED", [&] {
    db.prepare(kInsert)
        .bind(1, record.id)
        .bind(2, kRowKind)
        .bind(3, sealed.title)
        .bind(4, sealed.body)
        .bind(5, record.created_at)
        .run();
    // Zero changes means the conflict clause skipped the insert.
    return db.changes() == 1;
  });
}

// Work that began under the old epoch then fails the comparison in update_recording and in the
// retaining step, without its rows being touched here.
void raise_epoch(const storage::LocalStore::Locked& store) { store.db().execute(kRaiseEpoch); }

// ---- taking the store mutex ---------------------------------------------------------------------

bool save_history_record(const storage::LocalStore& store, const HistoryRecord& record) {
  if (!uuid::parse(record.id) || record.legacy ||
      (record.event_type != event_type::kDictation && record.event_type != event_type::kAssist))
    throw Failure("LOCAL_HISTORY_INVALID");
  const auto locked = store.lock();
  // The switch is read under the same lock as the insert, so the answer still holds when the row
  // is written.
  const bool enabled = database_step("LOCAL_HISTORY_SAVE_FAILED", [&] { return permission(locked).enabled; });
  if (!enabled) return false;
  return write_history_record(locked, record, false);
}

// Moves a recording to its next phase if the stored row still belongs to the same attempt, task
// and epoch. False means that the work was overtaken or cancelled and nothing was written; a row
// or `base` without a recording throws.
bool update_recording(const storage::LocalStore& store, const HistoryRecord& base, const HistoryRecord& next,
                      std::string_view next_phase, const std::atomic<bool>& cancelled) {
  const auto locked = store.lock();
  const auto stored = read_record(locked, base.id);
  if (!stored) return false;
  if (!base.recording || !stored->recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
  const RecordingLifecycle& ours = *base.recording;
  const RecordingLifecycle& theirs = *stored->recording;
  if (cancelled.load(std::memory_order_acquire) || theirs.attempt_id != ours.attempt_id ||
      theirs.task_id != ours.task_id || theirs.permission_epoch != ours.permission_epoch ||
      theirs.phase == phase::kDeleting)
    return false;
  const Permission now = permission(locked);
  // The stored phase must be ASR or text, and text may only follow ASR. ASR to text passes, a
  // second move to text does not, and a record already marked interrupted stays so.
  if (!now.enabled || theirs.permission_epoch != now.epoch || !in_progress(theirs.phase) ||
      (next_phase == phase::kText && theirs.phase != phase::kAsr))
    return false;

  // The result comes from `next`, identity from `base`, and audio path and lifecycle from the
  // stored row. The audio may have become ready meanwhile, and copying the lifecycle from `next`
  // would lose that.
  HistoryRecord out = next;
  out.id = base.id;
  out.created_at = base.created_at;
  out.audio_path = stored->audio_path;
  out.recording = stored->recording;
  out.recording->phase = std::string(next_phase);
  // Delivery is the one lifecycle field taken from `next`; without a recording there it is
  // cleared.
  out.recording->delivery = next.recording ? next.recording->delivery : std::nullopt;
  update_record(locked, out);
  return true;
}

void discard_recording(const storage::LocalStore& store, std::string_view id, std::string_view attempt_id,
                       bool allow_pending) {
  const auto locked = store.lock();
  auto record = read_record(locked, id);
  // A newer attempt under the same id is left alone, and a repeated discard finds no row and does
  // nothing.
  if (!record || !record->recording || record->recording->attempt_id != attempt_id) return;
  // A pending asset may still have a writer at work. With allow_pending false its row must stay as
  // a marker; with true, or once the asset is ready or unavailable, the row can go.
  const bool row_goes = record->recording->asset_state != asset_state::kPending || allow_pending;

  // The mark is saved before a file is touched. If an unlink then throws, the row still names both
  // files and the next start can finish the job.
  record->recording->phase = std::string(phase::kDeleting);
  update_record(locked, *record);
  const OwnedPaths paths = owned_paths(store.history_audio_dir(), *record);
  remove_owned(paths.wav);
  remove_owned(paths.pending);
  // The row stays behind as "deleting": the retaining step finds it after its write and discards
  // again, this time with pending allowed.
  if (!row_goes) return;
  locked.db().prepare("DELETE FROM local_entries WHERE id=?1 AND kind=?2").bind(1, id).bind(2, kRowKind).run();
}

void normalise_audio_path(const fs::path& root, HistoryRecord& record) {
  if (!record.audio_path) return;
  // Only one record is checked, so the folder is not read in full.
  std::optional<FolderEntries> folder = FolderEntries::unread(root);
  if (!audio_visible(root, !validate_root(root), folder, record, *record.audio_path)) record.audio_path.reset();
}

std::vector<HistoryRecord> list_history(const storage::LocalStore& store) {
  const fs::path& root = store.history_audio_dir();
  // The folder is the same for every record: checked once for the whole list.
  const bool root_valid = !validate_root(root);
  const auto locked = store.lock();
  std::optional<FolderEntries> folder;
  std::vector<HistoryRecord> records;
  // One row that fails to open or parse ends the whole list with an error; rows are not skipped
  // for that.
  database_step("LOCAL_HISTORY_READ_FAILED", [&] {
    auto count = locked.db().prepare("SELECT COUNT(*) FROM local_entries WHERE kind IN ('history',?1)");
    count.bind(1, kRowKind);
    if (count.step()) records.reserve(static_cast<std::size_t>(count.column_int(0)));
    auto query = locked.db().prepare(kList);
    query.bind(1, kRowKind);
    while (query.step()) {
      // The record is filled in place at the end of the list and taken off again if the row is one
      // to leave out.
      HistoryRecord& record = records.emplace_back();
      if (!listed_row(locked, query, ListedFolder{root, root_valid, folder}, record)) records.pop_back();
    }
  });
  return records;
}

std::optional<HistoryRecord> listed_record(const storage::LocalStore& store, std::string_view id) {
  const fs::path& root = store.history_audio_dir();
  const bool root_valid = !validate_root(root);
  const auto locked = store.lock();
  // One recording to check: its names are looked up one by one instead of reading the folder.
  std::optional<FolderEntries> folder = FolderEntries::unread(root);
  return database_step("LOCAL_HISTORY_READ_FAILED", [&]() -> std::optional<HistoryRecord> {
    auto query = locked.db().prepare(kListedOne);
    query.bind(1, id).bind(2, kRowKind);
    // An unknown id and a record being deleted both give an empty answer.
    if (!query.step()) return std::nullopt;
    HistoryRecord record;
    if (!listed_row(locked, query, ListedFolder{root, root_valid, folder}, record)) return std::nullopt;
    return record;
  });
}

// Takes one of three ways: a record with a recording goes through discard_recording, one with a
// plain audio path has its file removed first, and the rest lose only the row. An id without a row
// passes without error.
void delete_history(const storage::LocalStore& store, std::string_view id) {
  if (!uuid::parse(id)) throw Failure("LOCAL_ENTRY_ID_INVALID");
  const fs::path& root = store.history_audio_dir();
  {
    auto locked = store.lock();
    const auto blob = database_step("LOCAL_HISTORY_DELETE_FAILED", [&]() -> std::optional<storage::Bytes> {
      // Only the current kind is read here. A legacy row gives no blob, skips the file work and is
      // deleted by the statement at the end.
      auto query = locked.db().prepare("SELECT kind,body_cipher FROM local_entries WHERE id=?1 AND kind=?2");
      query.bind(1, id).bind(2, kRowKind);
      if (!query.step()) return std::nullopt;
      return query.column_blob(1);
    });
    if (blob) {
      const std::string body = storage::open_field(locked.key(), kRowKind, id, SealedField::Body, *blob);
      std::optional<HistoryRecord> record;
      try {
        record = from_text(body);
      } catch (const Failure&) {
        // a body that does not parse owns no file we could prove: only the row goes
      }
      if (record && record->recording) {
        // The attempt id is copied and the lock given up by moving it into a scope that ends at
        // once, because discard_recording takes the lock itself. It compares the attempt again, so
        // a change in between is noticed.
        const std::string attempt = record->recording->attempt_id;
        { [[maybe_unused]] auto released = std::move(locked); }
        // With pending not allowed, a recording still being written keeps its marked row until the
        // writer sees it.
        discard_recording(store, id, attempt, false);
        return;
      }
      // A path that does not lie directly in the recordings folder is not followed; only the row
      // goes.
      if (record && record->audio_path && fs::path(*record->audio_path).parent_path() == root) {
        const fs::path audio = *record->audio_path;
        if (auto issue = validate_root(root)) throw Failure(*issue);
        // lstat looks at the entry itself, so a symbolic link is not mistaken for its target. A
        // missing file is fine, but another error leaves ownership unproven and stops the delete.
        struct stat info {};
        if (::lstat(audio.c_str(), &info) != 0) {
          if (errno != ENOENT) throw Failure("OWNERSHIP_UNVERIFIED");
        } else {
          if (!valid_history_audio_path(root, id, audio)) throw Failure("OWNERSHIP_UNVERIFIED");
          if (::unlink(audio.c_str()) != 0 && errno != ENOENT) throw Failure("LOCAL_HISTORY_AUDIO_DELETE_FAILED");
        }
      }
    }
    // The row goes last: had the file removal thrown, the row would still name the file.
    database_step("LOCAL_HISTORY_DELETE_FAILED", [&] {
      locked.db()
          .prepare("DELETE FROM local_entries WHERE id=?1 AND kind IN ('history',?2)")
          .bind(1, id)
          .bind(2, kRowKind)
          .run();
    });
  }
}

// Answers whether there was something to clear, either a listed id or a legacy row.
bool clear_recording_rows(const storage::LocalStore& store) {
  std::vector<std::string> ids;
  {
    const auto locked = store.lock();
    // The epoch rises before the ids are read, so captures already under way lose their permission
    // before their rows are deleted one by one.
    raise_epoch(locked);
    ids = record_ids(locked);
  }
  // The lock is free here because delete_history takes it for each id; a throw stops the loop and
  // leaves the remaining rows in place.
  for (const auto& id : ids) delete_history(store, id);
  const auto locked = store.lock();
  locked.db().execute("DELETE FROM local_entries WHERE kind='history'");
  return locked.db().changes() > 0 || !ids.empty();
}

// Replaces a record only if the stored one still equals `expected`, all under one lock, so a
// result changed in the meantime is not overwritten. Id, time, event type and audio path must be
// the same in both arguments.
void replace_history_result(const storage::LocalStore& store, const HistoryRecord& expected,
                            const HistoryRecord& replacement) {
  if (expected.legacy || replacement.id != expected.id || replacement.created_at != expected.created_at ||
      replacement.event_type != expected.event_type || replacement.audio_path != expected.audio_path)
    throw Failure("LOCAL_HISTORY_INVALID", "the replacement is another record");
  const fs::path& root = store.history_audio_dir();
  const auto locked = store.lock();
  storage::Bytes blob;
  try {
    auto query = locked.db().prepare(kSelectBody);
    query.bind(1, expected.id).bind(2, kRowKind);
    if (!query.step()) throw Failure(std::string(kResultUnavailable));
    blob = query.column_blob(0);
  } catch (const Failure& failure) {
    // The missing-row error thrown above already has the right code and passes as it is; other
    // failures of the read are wrapped in that code.
    if (failure.code() == kResultUnavailable) throw;
    rethrow_as(std::string(kResultUnavailable));
  }
  HistoryRecord stored = from_text(storage::open_field(locked.key(), kRowKind, expected.id, SealedField::Body, blob));
  // A listed record may have had its audio path cleared, so the stored copy goes through the same
  // check before the two are compared.
  normalise_audio_path(root, stored);
  if (stored != expected) throw Failure("HISTORY_RESULT_CHANGED");

  const SealedRecord sealed = seal(locked, replacement, to_text(replacement));
  database_step("LOCAL_HISTORY_SAVE_FAILED", [&] {
    locked.db()
        .prepare(kUpdate)
        .bind(1, replacement.id)
        .bind(2, sealed.title)
        .bind(3, sealed.body)
        .bind(4, kRowKind)
        .run();
  });
}

void fail_history_attempt(const storage::LocalStore& store, const HistoryRecord& expected, std::string_view operation,
                          std::string_view error_code) {
  // Only the last attempt differs from `expected`, so the earlier text and status survive a failed
  // retry.
  HistoryRecord failed = expected;
  failed.last_attempt = HistoryAttempt{std::string(operation), std::string(error_code)};
  replace_history_result(store, expected, failed);
}

std::set<fs::path> history_owned_files(const storage::LocalStore& store) {
  const fs::path& root = store.history_audio_dir();
  const auto locked = store.lock();
  std::set<fs::path> owned;
  for (const auto& id : record_ids(locked)) {
    const auto record = read_record(locked, id);
    if (!record) continue;
    if (record->recording) {
      // Both names are included whether or not the files exist, which covers a recording that is
      // still being written.
      const OwnedPaths paths = owned_paths(root, *record);
      owned.insert(paths.wav);
      owned.insert(paths.pending);
    } else if (record->audio_path) {
      const fs::path audio = *record->audio_path;
      struct stat info {};
      if (::lstat(audio.c_str(), &info) != 0) continue;
      // A file that is there but fails the check ends the call, so the caller never gets a set
      // that silently lacks it; a path that lstat cannot reach was skipped above.
      if (!valid_history_audio_path(root, id, audio)) throw Failure("LOCAL_HISTORY_AUDIO_INVALID");
      owned.insert(audio);
    }
  }
  return owned;
}

// Marks the audio as lost for the same attempt, or finishes the discard if the row was marked
// "deleting" meanwhile.
void recording_audio_failed(const storage::LocalStore& store, const HistoryRecord& record) {
  std::string attempt;
  {
    const auto locked = store.lock();
    auto stored = read_record(locked, record.id);
    if (!stored) return;
    if (!stored->recording) throw Failure("LOCAL_HISTORY_INVALID", "the record keeps no recording");
    if (!record.recording || stored->recording->attempt_id != record.recording->attempt_id) return;
    if (stored->recording->phase != phase::kDeleting) {
      const OwnedPaths paths = owned_paths(store.history_audio_dir(), *stored);
      // The rename may have worked and only the row update failed. The finished file is then kept
      // and the row left pending, for recovery to settle at the next start.
      if (posix::is_plain_file(paths.wav)) return;
      stored->recording->asset_state = std::string(asset_state::kUnavailable);
      stored->recording->audio_error = "LOCAL_HISTORY_AUDIO_SAVE_FAILED";
      update_record(locked, *stored);
      return;
    }
    // Copied out so that the discard can run after the lock is released.
    attempt = stored->recording->attempt_id;
  }
  discard_recording(store, record.id, attempt, true);
}

}  // namespace quorvel::history
