// The history rows of the local store: one sealed "history_v1" row per record (title: the first 28
// characters of its final text; body: its JSON), the legacy "history" rows that are only listed and
// deleted, and the switches history_enabled and history_audio_epoch. A capture that belongs to an
// older epoch, or writes while history is off, is refused without error; a record whose recording is
// still being written is marked "deleting" instead of deleted. Functions taking a Locked run under
// the caller's store lock; the others take the store mutex themselves and must not be called with it
// held. Blocking; failures throw quorvel::Failure (LOCAL_HISTORY_*, HISTORY_*, sealing codes, or
// "LOCAL_DATABASE_FAILED" passed through).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "src/history/record.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::history {

inline constexpr std::size_t kTitleCharacters = 28;

struct Permission {
  bool enabled = true;
  std::int64_t epoch = 0;
};

// ---- under the caller's store lock ----------------------------------------------------------------

Permission permission(const storage::LocalStore::Locked& store);
// The "history_v1" record `id`, or none. "LOCAL_HISTORY_INVALID" when its body names another id or
// is a legacy record; "JSON_INVALID" when it does not parse.
std::optional<HistoryRecord> read_record(const storage::LocalStore::Locked& store, std::string_view id);
// Rewrites the existing row of the record's id; "HISTORY_RESULT_UNAVAILABLE" when there is none.
void update_record(const storage::LocalStore::Locked& store, const HistoryRecord& record);
// Inserts the record; false when its id exists. With `replace_import`, an earlier import of the same
// id is replaced (a finished one never by an unfinished one). Codes: "LOCAL_HISTORY_INVALID",
// "LOCAL_HISTORY_SAVE_FAILED".
bool write_history_record(const storage::LocalStore::Locked& store, const HistoryRecord& record,
                          bool replace_import = false);
// Raises history_audio_epoch by one (the first raise gives 1).
void raise_epoch(const storage::LocalStore::Locked& store);

// ---- taking the store mutex ---------------------------------------------------------------------

// The plain save of an AI or voice-assistant result: false when history is off or the id exists.
bool save_history_record(const storage::LocalStore& store, const HistoryRecord& record);

// The only way a capture changes its record after the first write: true when rewritten, false when
// refused (cancelled, another attempt, "deleting", history off, epoch moved, a final phase, or
// "text" from anything but "asr").
bool update_recording(const storage::LocalStore& store, const HistoryRecord& base, const HistoryRecord& next,
                      std::string_view next_phase, const std::atomic<bool>& cancelled);

// Marks the attempt's record "deleting", removes its two files and deletes its row, unless its
// recording is still pending and `allow_pending` is false: then the row stays, marked, for its
// writer to remove. Another attempt's record, or none, is left alone.
void discard_recording(const storage::LocalStore& store, std::string_view id, std::string_view attempt_id,
                       bool allow_pending);

// Every record (legacy rows included), newest first; "deleting" records left out, and an audio path
// cleared from the answer unless the file may be shown. The first row that does not open or is
// not consistent fails the whole list ("LOCAL_HISTORY_INVALID", "LOCAL_HISTORY_READ_FAILED", sealing codes).
std::vector<HistoryRecord> list_history(const storage::LocalStore& store);
// The record `id` exactly as list_history would give it, reading only its row: none when there is
// no such row or the list leaves it out ("deleting"); the same failures for that row (other rows
// are not read).
std::optional<HistoryRecord> listed_record(const storage::LocalStore& store, std::string_view id);

// Deletes the record `id` with its recording or its own audio file; a missing row is no error.
// Codes: "LOCAL_ENTRY_ID_INVALID", "LOCAL_HISTORY_DELETE_FAILED", "OWNERSHIP_UNVERIFIED",
// "LOCAL_HISTORY_AUDIO_DELETE_FAILED", and those of discard_recording.
void delete_history(const storage::LocalStore& store, std::string_view id);

// Raises the epoch, deletes every "history_v1" record one by one, then every legacy row; true when
// any history row existed.
bool clear_recording_rows(const storage::LocalStore& store);

// Compare-and-replace: "LOCAL_HISTORY_INVALID" (the replacement changes id, creation time, kind or
// audio path), "HISTORY_RESULT_UNAVAILABLE" (no row), "HISTORY_RESULT_CHANGED" (the stored record is
// no longer `expected`), "LOCAL_HISTORY_SAVE_FAILED".
void replace_history_result(const storage::LocalStore& store, const HistoryRecord& expected,
                            const HistoryRecord& replacement);
void fail_history_attempt(const storage::LocalStore& store, const HistoryRecord& expected, std::string_view operation,
                          std::string_view error_code);

// Every file path a history record owns; "LOCAL_HISTORY_AUDIO_INVALID" for an audio path history
// may not own.
std::set<std::filesystem::path> history_owned_files(const storage::LocalStore& store);

// After writing or keeping a recording failed: marks the attempt's asset "unavailable" with
// "LOCAL_HISTORY_AUDIO_SAVE_FAILED" unless its WAV is in place; a record being deleted is discarded.
void recording_audio_failed(const storage::LocalStore& store, const HistoryRecord& record);

// The record's audio path as the list shows it: kept only when the file may be shown.
void normalise_audio_path(const std::filesystem::path& root, HistoryRecord& record);

}  // namespace quorvel::history
