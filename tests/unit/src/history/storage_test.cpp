/*
 * Runs the history storage functions against a SQL table of sealed rows and a folder of audio
 * files, and checks what each leaves in both. Tests build records with plain or captured, store
 * them with insert, or with put_raw where a row must be legacy or damaged, then compare what
 * list_history, listed_record and stored give back. The store and the folder root belong to the
 * fixture, which the test framework builds anew for each test, so no test depends on another.
 * Failures are compared as code strings through code_of, which gives "none" when nothing is
 * thrown. File tests also check that refused calls leave the files in place.
 */
#include "src/history/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/storage/sealed_blob.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/history_fixture.hpp"

namespace quorvel::history {
namespace {

using quorvel::testing::code_of;
using namespace testing;
namespace fs = std::filesystem;

// Adds row-level helpers to HistoryTest, for looking below the record functions: the raw body, the
// sealed title column and the bare row count.
class HistoryStorage : public HistoryTest {
 protected:
  // Seals any body under any kind and time, so a test can store rows whose content disagrees with
  // their own id or time column. The body is not checked here, which is what the damaged-row tests
  // need.
  void put_raw(std::string_view id, std::string_view kind, std::string_view body, std::int64_t created_at) {
    put_sealed_row(store, id, kind, body, created_at);
  }
  // Opens the title column with the row kind, the id and the Title field, so it works only for a
  // row sealed under kRowKind and that same id. Legacy rows stored as "history" cannot be read
  // this way.
  std::string stored_title(std::string_view id) {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT title_cipher FROM local_entries WHERE id=?1");
    query.bind(1, id);
    EXPECT_TRUE(query.step());
    return storage::open_field(locked.key(), kRowKind, id, storage::SealedField::Title, query.column_blob(0));
  }
  // Keeps the order that list_history gives, so tests can compare order as well as content.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& record : list_history(store)) ids.push_back(record.id);
    return ids;
  }
  // Counts rows of every kind, including those that list_history hides, such as a recording marked
  // as deleting.
  std::int64_t row_count() {
    auto query = store.lock().db().prepare("SELECT COUNT(*) FROM local_entries");
    query.step();
    return query.column_int(0);
  }
  // For update_recording calls in which cancellation plays no part.
  const std::atomic<bool> not_cancelled{false};
};

// The title is cut by characters, not bytes, so a multi-byte character is not split. A second
// write under the same id returns false and leaves the first row as it was.
TEST_F(HistoryStorage, InsertsOnceAndSealsTheFirst28Characters) {
  HistoryRecord record = plain(std::string(30 * 3, '\0'));
  record.final_text.clear();
  // Each of these characters takes 3 bytes in UTF-8, so the text is 90 bytes long and its first 28
  // characters are 84 bytes.
  for (int i = 0; i < 30; ++i) record.final_text += "字";
  insert(record);
  EXPECT_EQ(stored_title(record.id), record.final_text.substr(0, 28 * 3));
  EXPECT_EQ(stored(record.id), record);

  HistoryRecord other = record;
  other.final_text = "changed";
  // The write and the read share this one lock, so the row is read back under the same hold on the
  // store that saw the refused write.
  const auto locked = store.lock();
  EXPECT_FALSE(write_history_record(locked, other));
  EXPECT_EQ(read_record(locked, record.id), record);
}

TEST_F(HistoryStorage, AnEmptyFinalTextGivesAnEmptyTitle) {
  const HistoryRecord record = plain("");
  insert(record);
  EXPECT_EQ(stored_title(record.id), "");
}

// Expected order by time: the two rows at 20, then the legacy row at 15, then the one at 10.
// Between the two at 20 the later insert comes first. The deleting row has the newest time, 30, so
// only its phase can keep it out of the list.
TEST_F(HistoryStorage, ListsNewestFirstThenLaterInsertsWithLegacyRowsAndWithoutDeletingOnes) {
  const HistoryRecord old_one = plain("old", 10);
  const HistoryRecord first = plain("first", 20);
  const HistoryRecord second = plain("second", 20);
  HistoryRecord deleting = captured(0, phase::kDeleting, asset_state::kPending, 30);
  insert(old_one);
  insert(first);
  insert(second);
  insert(deleting);
  const std::string legacy_id = new_id();
  // The legacy body is bare text, not JSON. The list turns it into a record with that text, the
  // time from the row's column and the status "completed".
  put_raw(legacy_id, "history", "plain dictation", 15);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{second.id, first.id, legacy_id, old_one.id}));
  const auto records = list_history(store);
  const HistoryRecord& legacy = records[2];
  EXPECT_TRUE(legacy.legacy);
  EXPECT_EQ(legacy.final_text, "plain dictation");
  EXPECT_EQ(legacy.created_at, 15);
  EXPECT_EQ(legacy.status, "completed");
  const auto locked = store.lock();
  // read_record does not return the legacy row although the list shows it, so code that works
  // through read_record has to treat such an id as not found.
  EXPECT_FALSE(read_record(locked, legacy_id));
}

// A damaged row is not skipped: the call throws even though a good row stands beside it.
TEST_F(HistoryStorage, AnInconsistentRowFailsTheWholeList) {
  const std::string id = new_id();
  struct Case {
    const char* name;
    std::string body;
    std::int64_t created_at;
    std::string code;
  };
  // The id and createdAt in the body must agree with the row's columns, and a body stored under
  // kRowKind may not call itself legacy. In the "another time" case, for example, the body says 6
  // while the column says 5.
  const Case cases[] = {
      {"legacy set", R"({"id":")" + id + R"(","createdAt":5,"finalText":"","legacy":true})", 5,
       "LOCAL_HISTORY_INVALID"},
      {"another id", R"({"id":"x","createdAt":5,"finalText":"","legacy":false})", 5, "LOCAL_HISTORY_INVALID"},
      {"another time", R"({"id":")" + id + R"(","createdAt":6,"finalText":"","legacy":false})", 5,
       "LOCAL_HISTORY_INVALID"},
      {"no JSON", "{", 5, "LOCAL_HISTORY_INVALID"},
  };
  for (const auto& c : cases) {
    // The cases share one id, so the row of the case before has to go first.
    store.lock().db().execute("DELETE FROM local_entries");
    insert(plain("fine"));
    put_raw(id, kRowKind, c.body, c.created_at);
    EXPECT_EQ(code_of([&] { list_history(store); }), c.code) << c.name;
  }
  store.lock().db().execute("DELETE FROM local_entries");
  // An empty table is an empty list and not a failure.
  EXPECT_TRUE(list_history(store).empty());
}

// The sealed data is bound to the row's id. Changing only the id column leaves a body that can no
// longer be opened, so a row cannot be passed off as another one.
TEST_F(HistoryStorage, ARowSealedForAnotherIdDoesNotOpen) {
  insert(plain("a"));
  store.lock().db().execute("UPDATE local_entries SET id='" + new_id() + "'");
  EXPECT_EQ(code_of([&] { list_history(store); }), "LOCAL_DECRYPTION_FAILED");
}

// The stored path is shown for a plain record's own file and for a recording that is ready. It is
// left out when the file belongs to another record or when the recording is still pending.
TEST_F(HistoryStorage, AnAudioPathIsListedOnlyWhileTheFileMayBeShown) {
  HistoryRecord imported = plain("import");
  const fs::path audio = root / (imported.id + ".mp3");
  write_text(audio, "mp3");
  imported.audio_path = audio.string();
  HistoryRecord foreign = plain("foreign");
  foreign.audio_path = (root / (imported.id + ".mp3")).string();  // another record's file
  HistoryRecord kept = captured(0, phase::kCompleted, asset_state::kReady);
  const fs::path wav = paths_of(kept).wav;
  write_text(wav, "wav");
  kept.audio_path = wav.string();
  HistoryRecord pending = captured(0, phase::kAsr, asset_state::kPending);
  // The file does exist here, so the pending state alone must be what hides the path.
  write_text(paths_of(pending).wav, "wav");
  pending.audio_path = paths_of(pending).wav.string();
  for (const auto* r : {&imported, &foreign, &kept, &pending}) insert(*r);

  for (const auto& record : list_history(store)) {
    if (record.id == imported.id) EXPECT_EQ(record.audio_path, audio.string());
    if (record.id == foreign.id) EXPECT_FALSE(record.audio_path);
    if (record.id == kept.id) EXPECT_EQ(record.audio_path, wav.string());
    if (record.id == pending.id) EXPECT_FALSE(record.audio_path);
  }

  // A recording removed outside the program: listed without it, and the listed copy still matches.
  fs::remove(wav);
  HistoryRecord listed;
  for (const auto& record : list_history(store))
    if (record.id == kept.id) listed = record;
  EXPECT_FALSE(listed.audio_path);
  // This copy has no audio path while the stored row still has one. The replacement must be
  // accepted all the same, or a user who removed a sound file could no longer change that record's
  // text.
  HistoryRecord replacement = listed;
  replacement.final_text = "optimised";
  replace_history_result(store, listed, replacement);
  EXPECT_EQ(stored(kept.id)->final_text, "optimised");
  EXPECT_FALSE(stored(kept.id)->audio_path);  // the replacement is stored as given
}

// Every row of a mixed table: found alone exactly as the list shows it, or not found when the list
// leaves it out.
TEST_F(HistoryStorage, OneRecordIsFoundExactlyAsTheListShowsIt) {
  HistoryRecord imported = plain("import", 10);
  write_text(root / (imported.id + ".mp3"), "mp3");
  imported.audio_path = (root / (imported.id + ".mp3")).string();
  HistoryRecord foreign = plain("foreign", 11);
  foreign.audio_path = imported.audio_path;  // another record's file: not shown
  HistoryRecord kept = captured(0, phase::kCompleted, asset_state::kReady, 12);
  write_text(paths_of(kept).wav, "wav");
  kept.audio_path = paths_of(kept).wav.string();
  HistoryRecord removed = captured(0, phase::kCompleted, asset_state::kReady, 13);
  // No file is written for this record, so it is listed without a path although its row holds one.
  removed.audio_path = paths_of(removed).wav.string();  // its file is gone
  HistoryRecord pending = captured(0, phase::kAsr, asset_state::kPending, 14);
  write_text(paths_of(pending).wav, "wav");
  pending.audio_path = paths_of(pending).wav.string();
  HistoryRecord deleting = captured(0, phase::kDeleting, asset_state::kPending, 15);
  for (const auto* r : {&imported, &foreign, &kept, &removed, &pending, &deleting}) insert(*r);
  const std::string legacy_id = new_id();
  put_raw(legacy_id, "history", "plain dictation", 16);
  // A row of a kind that history does not list must be as invisible to the single lookup as it is
  // to the list.
  const std::string other_kind_id = new_id();
  put_raw(other_kind_id, "long_task_v2", "{}", 17);

  const auto listed = list_history(store);
  // Eight rows are stored and six are listed: the deleting recording and the row of the other kind
  // are left out. The size is asserted first so that the loop below cannot pass on an empty list.
  ASSERT_EQ(listed.size(), 6u);
  // The last id is fresh and has no row, which adds the plain not-found case to the two hidden
  // rows.
  for (const auto& id :
       {imported.id, foreign.id, kept.id, removed.id, pending.id, deleting.id, legacy_id, other_kind_id, new_id()}) {
    const auto in_list = std::find_if(listed.begin(), listed.end(), [&](const auto& r) { return r.id == id; });
    const auto found = listed_record(store, id);
    if (in_list == listed.end()) EXPECT_FALSE(found) << id;
    else EXPECT_EQ(found, *in_list) << id;
  }
  EXPECT_FALSE(listed_record(store, deleting.id)) << "a record being deleted is hidden";
  EXPECT_TRUE(listed_record(store, legacy_id)->legacy);
  EXPECT_EQ(listed_record(store, kept.id)->audio_path, kept.audio_path);
  EXPECT_FALSE(listed_record(store, removed.id)->audio_path);
}

// A row that fails the list fails the lookup of its own id with the same code; it does not hide
// the other records.
TEST_F(HistoryStorage, ARowThatFailsTheListFailsItsOwnLookupWithTheSameCode) {
  const std::string id = new_id();
  struct Case {
    const char* name;
    std::string body;
    std::int64_t created_at;
  };
  const Case cases[] = {
      {"legacy set", R"({"id":")" + id + R"(","createdAt":5,"finalText":"","legacy":true})", 5},
      {"another id", R"({"id":"x","createdAt":5,"finalText":"","legacy":false})", 5},
      {"another time", R"({"id":")" + id + R"(","createdAt":6,"finalText":"","legacy":false})", 5},
      {"no JSON", "{", 5},
      {"sealed for another id", "", 5},
  };
  for (const auto& c : cases) {
    store.lock().db().execute("DELETE FROM local_entries");
    const HistoryRecord fine = plain("fine");
    insert(fine);
    if (std::string_view(c.name) == "sealed for another id") {
      // This case needs a body that was sealed correctly but for a different id. A good record is
      // inserted and then its id column is changed to the tested id, while the WHERE clause spares
      // the fine row.
      insert(plain("moved", c.created_at));
      store.lock().db().execute("UPDATE local_entries SET id='" + id + "' WHERE id<>'" + fine.id + "'");
    } else {
      put_raw(id, kRowKind, c.body, c.created_at);
    }
    // The code is taken from the list instead of being written in the table, so the test holds the
    // two functions to each other. The check against "none" makes sure that the list really
    // failed.
    const std::string listing = code_of([&] { list_history(store); });
    EXPECT_NE(listing, "none") << c.name;
    EXPECT_EQ(code_of([&] { listed_record(store, id); }), listing) << c.name;
    // The single lookup opens only what it needs, so the good row is still found while the list as
    // a whole fails.
    EXPECT_EQ(listed_record(store, fine.id), stored(fine.id)) << c.name;
  }
}

// One attempted phase change, with switches for the conditions that must block it. The field
// rewritten says whether the stored row is expected to change.
struct UpdateCase {
  const char* name;
  std::string_view stored_phase;
  std::string_view next_phase;
  bool raise_epoch = false;
  bool history_off = false;
  bool cancelled = false;
  bool other_attempt = false;
  bool rewritten;
};

// Allowed moves are asr to text, asr to completed and text to completed. Staying in the same phase
// is refused, and completed, interrupted and deleting cannot be left this way. Even an allowed
// move is refused once the epoch has risen, history is off, the work is cancelled or the row
// belongs to another attempt.
TEST_F(HistoryStorage, UpdateRecordingMovesPhasesForwardOnlyWithinItsEpoch) {
  const UpdateCase cases[] = {
      {"asr to text", phase::kAsr, phase::kText, false, false, false, false, true},
      {"asr to completed", phase::kAsr, phase::kCompleted, false, false, false, false, true},
      {"text to completed", phase::kText, phase::kCompleted, false, false, false, false, true},
      {"text to text", phase::kText, phase::kText, false, false, false, false, false},
      {"completed to anything", phase::kCompleted, phase::kFailed, false, false, false, false, false},
      {"interrupted to completed", phase::kInterrupted, phase::kCompleted, false, false, false, false, false},
      {"deleting", phase::kDeleting, phase::kCompleted, false, false, false, false, false},
      {"epoch raised", phase::kAsr, phase::kText, true, false, false, false, false},
      {"history off", phase::kAsr, phase::kText, false, true, false, false, false},
      {"cancelled", phase::kAsr, phase::kText, false, false, true, false, false},
      {"another attempt", phase::kAsr, phase::kText, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    // An earlier case may have switched history off or raised the epoch. Both are therefore set up
    // again, and the epoch is read only now, so that the new record belongs to the current one.
    switch_history(true);
    const std::int64_t epoch = current().epoch;
    HistoryRecord base = captured(epoch, c.stored_phase);
    insert(base);
    // The epoch rises after the insert, so the record carries the older number and the update
    // counts as late.
    if (c.raise_epoch) raise();
    if (c.history_off) switch_history(false);
    HistoryRecord next = base;
    next.final_text = "delivered";
    next.status = "completed";
    next.recording->delivery = "confirmed";
    // The caller's asset state and audio path must not reach the row. Only the text, status,
    // delivery and phase are meant to come through, so these two values are made easy to
    // recognise.
    next.recording->asset_state = "forged";
    next.audio_path = "/elsewhere";
    // Only the caller's copy gets a new attempt id, after the insert, so it no longer matches the
    // stored row.
    if (c.other_attempt) base.recording->attempt_id = new_id();
    const std::atomic<bool> cancel{c.cancelled};
    EXPECT_EQ(update_recording(store, base, next, c.next_phase, cancel), c.rewritten) << c.name;
    const HistoryRecord after = *stored(base.id);
    if (c.rewritten) {
      EXPECT_EQ(after.final_text, "delivered") << c.name;
      // The phase comes from the separate argument: next.recording still carries the old phase
      // from the copy of base.
      EXPECT_EQ(after.recording->phase, c.next_phase) << c.name;
      EXPECT_EQ(after.recording->delivery, "confirmed") << c.name;
      EXPECT_EQ(after.recording->asset_state, "pending") << c.name;  // the stored asset fields stay
      EXPECT_FALSE(after.audio_path) << c.name;
    } else {
      // A refused update leaves the text and the phase alone, so nothing is half written.
      EXPECT_EQ(after.final_text, "") << c.name;
      EXPECT_EQ(after.recording->phase, c.stored_phase) << c.name;
    }
  }
}

// The two outcomes differ on purpose for callers: a row that has vanished gives false, while a
// record without recording data throws.
TEST_F(HistoryStorage, UpdateRecordingOfAGoneRowIsRefusedAndOfAPlainRecordInvalid) {
  const HistoryRecord base = captured();
  EXPECT_FALSE(update_recording(store, base, base, phase::kText, not_cancelled));
  HistoryRecord lifeless = plain("x");
  insert(lifeless);
  // The base is given recording data, so the failure has to come from the stored row or the next
  // record, neither of which has any.
  HistoryRecord as_base = lifeless;
  as_base.recording = base.recording;
  EXPECT_EQ(code_of([&] { update_recording(store, as_base, lifeless, phase::kText, not_cancelled); }),
            "LOCAL_HISTORY_INVALID");
}

// With the flag clear, a pending recording keeps its row with the phase "deleting". With the flag
// set, or in the ready and unavailable states, the row goes at once. The files go in all four
// cases, and the record is no longer listed either way.
TEST_F(HistoryStorage, DiscardKeepsAPendingRowMarkedUnlessAllowedAndAlwaysRemovesTheFiles) {
  struct Case {
    const char* name;
    std::string_view asset;
    bool allow_pending;
    bool row_stays;
  };
  const Case cases[] = {
      {"pending, flag clear", asset_state::kPending, false, true},
      {"pending, flag set", asset_state::kPending, true, false},
      {"ready, flag clear", asset_state::kReady, false, false},
      {"unavailable, flag clear", asset_state::kUnavailable, false, false},
  };
  for (const auto& c : cases) {
    const HistoryRecord record = captured(0, phase::kAsr, c.asset);
    insert(record);
    const OwnedPaths paths = paths_of(record);
    write_text(paths.wav, "w");
    // Both the finished file and the pending one are put in place, so the test shows that neither
    // is left behind whatever the asset state.
    write_text(paths.pending, "p");
    discard_recording(store, record.id, record.recording->attempt_id, c.allow_pending);
    EXPECT_FALSE(present(paths.wav)) << c.name;
    EXPECT_FALSE(present(paths.pending)) << c.name;
    const auto after = stored(record.id);
    EXPECT_EQ(after.has_value(), c.row_stays) << c.name;
    if (after) EXPECT_EQ(after->recording->phase, "deleting") << c.name;
    const auto listed = listed_ids();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), record.id), listed.end()) << c.name;
  }
}

// The attempt id has to match as well as the record id. A late discard from an earlier attempt
// therefore cannot remove a newer recording, and an unknown id is quietly accepted.
TEST_F(HistoryStorage, DiscardOfAnotherAttemptOrAMissingRowChangesNothing) {
  const HistoryRecord record = captured();
  insert(record);
  discard_recording(store, record.id, new_id(), true);
  discard_recording(store, new_id(), new_id(), true);
  EXPECT_EQ(stored(record.id), record);
}

// An id of the wrong form is an error, but a well-formed id without a row is not, so deleting
// twice does no harm.
TEST_F(HistoryStorage, DeleteHistoryOfIdsAndLegacyRows) {
  EXPECT_EQ(code_of([&] { delete_history(store, "abc"); }), "LOCAL_ENTRY_ID_INVALID");
  EXPECT_EQ(code_of([&] { delete_history(store, new_id()); }), "none");
  const std::string legacy_id = new_id();
  put_raw(legacy_id, "history", "old", 1);
  delete_history(store, legacy_id);
  EXPECT_EQ(row_count(), 0);

  // A body that opens but does not parse is deleted without touching files.
  const std::string broken = new_id();
  put_raw(broken, kRowKind, "{", 1);
  delete_history(store, broken);
  EXPECT_EQ(row_count(), 0);
}

// Four plain records cover the outcomes. A path to the record's own file removes file and row. A
// path outside the folder removes only the row. A path inside the folder with another id's name,
// or one that is a link, fails and keeps both.
TEST_F(HistoryStorage, DeleteHistoryRemovesOnlyAPlainAudioFileHistoryOwns) {
  const fs::path canary = scratch.path() / "canary.wav";
  write_text(canary, "keep me");

  HistoryRecord imported = plain("import");
  const fs::path audio = root / (imported.id + ".m4a");
  write_text(audio, "audio");
  imported.audio_path = audio.string();
  HistoryRecord outside = plain("outside");
  outside.audio_path = canary.string();
  HistoryRecord foreign = plain("foreign");
  const fs::path theirs = root / (new_id() + ".wav");
  write_text(theirs, "theirs");
  foreign.audio_path = theirs.string();
  HistoryRecord linked = plain("linked");
  const fs::path link = root / (linked.id + ".wav");
  // The name is exactly right for this record, so only the check for links can refuse it.
  // Following the link would reach the canary outside the folder.
  fs::create_symlink(canary, link);
  linked.audio_path = link.string();
  for (const auto* r : {&imported, &outside, &foreign, &linked}) insert(*r);

  delete_history(store, imported.id);
  EXPECT_FALSE(present(audio));
  delete_history(store, outside.id);
  EXPECT_EQ(code_of([&] { delete_history(store, foreign.id); }), "OWNERSHIP_UNVERIFIED");
  EXPECT_EQ(code_of([&] { delete_history(store, linked.id); }), "OWNERSHIP_UNVERIFIED");
  EXPECT_TRUE(present(theirs));
  EXPECT_TRUE(present(link));
  EXPECT_EQ(read_bytes(canary), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  // The two refused records are still listed, so the failure came before their rows were removed.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{linked.id, foreign.id}));
}

// owned_paths looks at both the final name and the one ending in ".pending", and a link at either
// makes it fail. The asset name must also be the one built from the record's id and attempt id.
TEST_F(HistoryStorage, LinksAndForeignNamesAtARecordingsPathsAreRefused) {
  const fs::path canary = scratch.path() / "canary.wav";
  write_text(canary, "keep me");
  const HistoryRecord at_wav = captured(0, phase::kCompleted, asset_state::kReady);
  const HistoryRecord at_pending = captured(0, phase::kCompleted, asset_state::kReady);
  fs::create_symlink(canary, root / at_wav.recording->asset_name);
  fs::create_symlink(canary, root / (at_pending.recording->asset_name + ".pending"));
  HistoryRecord renamed = captured(0, phase::kCompleted, asset_state::kReady);
  // The name is well formed but built from a different attempt id, so it does not belong to this
  // recording.
  renamed.recording->asset_name = asset_name(renamed.id, new_id());
  HistoryRecord not_uuid = captured();
  not_uuid.id = "abc";
  // The name is rebuilt to agree with the bad id, which leaves the id itself as the only thing
  // wrong.
  not_uuid.recording->asset_name = asset_name(not_uuid.id, not_uuid.recording->attempt_id);

  EXPECT_EQ(code_of([&] { owned_paths(root, at_wav); }), "LOCAL_HISTORY_AUDIO_INVALID");
  EXPECT_EQ(code_of([&] { owned_paths(root, at_pending); }), "LOCAL_HISTORY_AUDIO_INVALID");
  EXPECT_EQ(code_of([&] { owned_paths(root, renamed); }), "LOCAL_HISTORY_AUDIO_INVALID");
  EXPECT_EQ(code_of([&] { owned_paths(root, not_uuid); }), "LOCAL_HISTORY_INVALID");
  EXPECT_EQ(code_of([&] { owned_paths(root, plain("x")); }), "LOCAL_HISTORY_INVALID");
  // Neither file exists for this record, and that is accepted: the function checks what may stand
  // at the paths and does not require anything there.
  EXPECT_EQ(code_of([&] { owned_paths(root, captured()); }), "none");

  for (const auto* r : {&at_wav, &at_pending}) {
    insert(*r);
    EXPECT_EQ(code_of([&] { delete_history(store, r->id); }), "LOCAL_HISTORY_AUDIO_INVALID");
  }
  EXPECT_EQ(read_bytes(canary), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  // This relies on the refused deletes having kept their rows. A single bad recording fails the
  // whole collection, so no caller gets a partial set of owned files.
  EXPECT_EQ(code_of([&] { history_owned_files(store); }), "LOCAL_HISTORY_AUDIO_INVALID");
}

// The link sits one level higher here: each name inside is correct, but the folder itself leads
// elsewhere. Checking only the file would miss this and delete from the outside folder.
TEST_F(HistoryStorage, ARecordingsFolderThatIsALinkIsNotHistorys) {
  const fs::path outside = scratch.path() / "outside";
  fs::create_directory(outside);
  const fs::path canary = outside / "canary.wav";
  write_text(canary, "keep me");
  const HistoryRecord record = captured(0, phase::kCompleted, asset_state::kReady);
  write_text(outside / record.recording->asset_name, "wav");
  insert(record);
  // The record is stored while the folder is real, and the folder is swapped for the link
  // afterwards.
  fs::remove_all(root);
  fs::create_directory_symlink(outside, root);

  EXPECT_EQ(code_of([&] { owned_paths(root, record); }), "OWNERSHIP_UNVERIFIED");
  EXPECT_EQ(code_of([&] { delete_history(store, record.id); }), "OWNERSHIP_UNVERIFIED");
  EXPECT_FALSE(valid_history_audio_path(root, "x", root / "x.wav"));
  EXPECT_TRUE(present(outside / record.recording->asset_name));
  EXPECT_TRUE(present(canary));
}

// The file has to lie directly in the folder, be named after the record's id, carry an accepted
// extension in lower case and not be a link.
TEST_F(HistoryStorage, PlainAudioNamesAreExact) {
  const std::string id = new_id();
  fs::create_directory(root / "sub");
  for (const auto* name : {"wav", "WAV", "mp3", "aac", "flac"}) write_text(root / (id + "." + name), "a");
  write_text(root / "sub" / (id + ".wav"), "a");
  // The extension m4a is accepted for an ordinary file, as the delete test shows, so this one
  // fails for being a link.
  fs::create_symlink(root / (id + ".wav"), root / (id + ".m4a"));
  write_text(root / (new_id() + ".wav"), "a");

  EXPECT_TRUE(valid_history_audio_path(root, id, root / (id + ".wav")));
  EXPECT_TRUE(valid_history_audio_path(root, id, root / (id + ".mp3")));
  EXPECT_TRUE(valid_history_audio_path(root, id, root / (id + ".aac")));
  EXPECT_FALSE(valid_history_audio_path(root, id, root / (id + ".WAV")));
  EXPECT_FALSE(valid_history_audio_path(root, id, root / (id + ".flac")));
  EXPECT_FALSE(valid_history_audio_path(root, id, root / "sub" / (id + ".wav")));
  EXPECT_FALSE(valid_history_audio_path(root, id, root / (id + ".m4a")));
  EXPECT_FALSE(valid_history_audio_path(root, new_id(), root / (id + ".wav")));
}

// A file at the right path is not enough while the state is pending, since it may not be complete.
// Once the state is ready only the final path counts, not the pending one.
TEST_F(HistoryStorage, RecordingAssetIsValidOnlyWhenReadyAtItsOwnPath) {
  HistoryRecord record = captured(0, phase::kAsr, asset_state::kPending);
  const fs::path wav = paths_of(record).wav;
  write_text(wav, "w");
  EXPECT_FALSE(recording_asset_valid(root, record, wav));
  record.recording->asset_state = asset_state::kReady;
  EXPECT_TRUE(recording_asset_valid(root, record, wav));
  EXPECT_FALSE(recording_asset_valid(root, record, paths_of(record).pending));
}

// The epoch rises even when there is nothing to clear: the first call returns false, yet the epoch
// becomes 1. Updates begun under the old number are refused from then on.
TEST_F(HistoryStorage, ClearingRaisesTheEpochFirstAndRemovesEveryRow) {
  EXPECT_FALSE(clear_recording_rows(store));
  EXPECT_EQ(current().epoch, 1);

  const HistoryRecord done = captured(1, phase::kCompleted, asset_state::kReady);
  // A pending recording may still have a writer at work, so its row is treated differently from
  // the finished one.
  const HistoryRecord writing = captured(1, phase::kAsr, asset_state::kPending);
  insert(done);
  insert(writing);
  insert(plain("assist"));
  put_raw(new_id(), "history", "legacy", 1);
  write_text(paths_of(done).wav, "w");
  write_text(paths_of(writing).pending, "p");
  store.lock().db().execute("INSERT INTO local_settings(key,value) VALUES('keep',1)");

  EXPECT_TRUE(clear_recording_rows(store));
  EXPECT_EQ(current().epoch, 2);
  EXPECT_FALSE(present(paths_of(done).wav));
  EXPECT_FALSE(present(paths_of(writing).pending));
  EXPECT_TRUE(list_history(store).empty());
  // The recording being written keeps its row, marked, for its writer.
  EXPECT_EQ(stored(writing.id)->recording->phase, "deleting");
  // Of the four rows stored above, the finished recording, the plain record and the legacy row are
  // gone.
  EXPECT_EQ(row_count(), 1);
}

// A missing setting counts as on, and the value 0 as off. When history is off, saving returns
// false and stores nothing.
TEST_F(HistoryStorage, SaveHistoryRecordFollowsTheSwitch) {
  HistoryRecord record = HistoryRecord::assist("src", "out", "EDIT", std::nullopt, false);
  store.lock().db().execute("DELETE FROM local_settings WHERE key='history_enabled'");
  EXPECT_TRUE(save_history_record(store, record));
  switch_history(true);
  store.lock().db().execute("INSERT OR REPLACE INTO local_settings(key,value) VALUES('history_enabled',0)");
  HistoryRecord second = HistoryRecord::assist("src", "out", "EDIT", std::nullopt, false);
  EXPECT_FALSE(save_history_record(store, second));
  EXPECT_FALSE(stored(second.id));

  // History is still off at this point, so these failures show that a malformed record is reported
  // even when it would not have been saved.
  HistoryRecord bad = record;
  bad.id = "abc";
  EXPECT_EQ(code_of([&] { save_history_record(store, bad); }), "LOCAL_HISTORY_INVALID");
  bad = record;
  bad.event_type = "other";
  EXPECT_EQ(code_of([&] { save_history_record(store, bad); }), "LOCAL_HISTORY_INVALID");
  bad = record;
  bad.legacy = true;
  EXPECT_EQ(code_of([&] { save_history_record(store, bad); }), "LOCAL_HISTORY_INVALID");
}

// With the third argument true, a write may replace an import that is still processing. It leaves
// a finished one alone, and it throws if the row under that id is not an import.
TEST_F(HistoryStorage, AnImportIsReplacedUnlessFinishedAndNeverOverAnotherRecord) {
  HistoryRecord import = plain("");
  import.operation = std::string(kAudioImportOperation);
  import.status = std::string(status::kProcessing);
  insert(import);

  HistoryRecord finished = import;
  finished.status = std::string(status::kCompleted);
  finished.final_text = "done";
  finished.created_at = 999;
  {
    // The inner block releases the lock before the store is locked again further down.
    const auto locked = store.lock();
    EXPECT_TRUE(write_history_record(locked, finished, true));
  }
  EXPECT_EQ(stored(import.id), finished);
  auto created = store.lock().db().prepare("SELECT created_at_unix FROM local_entries");
  created.step();
  // The time column has to follow the new record, because the list rejects a row whose column and
  // body disagree.
  EXPECT_EQ(created.column_int(0), 999);

  HistoryRecord unfinished = import;
  {
    const auto locked = store.lock();
    // The call returns true here although the finished row stays as it is, so true does not prove
    // that this record was written.
    EXPECT_TRUE(write_history_record(locked, unfinished, true));
  }
  EXPECT_EQ(stored(import.id), finished);

  HistoryRecord dictation = plain("d");
  insert(dictation);
  HistoryRecord over = dictation;
  // Calling the new record an import does not help, because the stored row decides.
  over.operation = std::string(kAudioImportOperation);
  const auto locked = store.lock();
  EXPECT_EQ(code_of([&] { write_history_record(locked, over, true); }), "LOCAL_HISTORY_INVALID");
}

// The caller passes the record it last saw, and the write succeeds only if the row still equals
// it. This keeps two changes from silently overwriting each other.
TEST_F(HistoryStorage, ReplaceComparesTheWholeStoredRecord) {
  const HistoryRecord record = plain("first");
  insert(record);
  HistoryRecord changed = record;
  changed.final_text = "second";

  HistoryRecord moved = changed;
  // The creation time must stay the same between the expected record and its replacement.
  moved.created_at = 1;
  EXPECT_EQ(code_of([&] { replace_history_result(store, record, moved); }), "LOCAL_HISTORY_INVALID");
  HistoryRecord legacy = record;
  legacy.legacy = true;
  EXPECT_EQ(code_of([&] { replace_history_result(store, legacy, changed); }), "LOCAL_HISTORY_INVALID");

  replace_history_result(store, record, changed);
  // The same call again fails, because the row now holds "second" and no longer matches record.
  EXPECT_EQ(code_of([&] { replace_history_result(store, record, changed); }), "HISTORY_RESULT_CHANGED");
  fail_history_attempt(store, changed, "optimize", "AI_REQUEST_FAILED");
  EXPECT_EQ(stored(record.id)->last_attempt, (HistoryAttempt{"optimize", "AI_REQUEST_FAILED"}));
  // Noting the failed attempt changed the row itself, so the caller's copy is out of date and must
  // be read again before the next change.
  EXPECT_EQ(code_of([&] { fail_history_attempt(store, changed, "optimize", "X"); }), "HISTORY_RESULT_CHANGED");

  delete_history(store, record.id);
  // A deleted row has its own code, so callers can tell it from one that was changed.
  EXPECT_EQ(code_of([&] { replace_history_result(store, changed, changed); }), "HISTORY_RESULT_UNAVAILABLE");
  const auto locked = store.lock();
  EXPECT_EQ(code_of([&] { update_record(locked, changed); }), "HISTORY_RESULT_UNAVAILABLE");
}

// Both paths of a recording are included although neither file exists yet, so a file that appears
// there later is already known as owned. Plain audio is included only if the file is present.
TEST_F(HistoryStorage, OwnedFilesAreBothRecordingPathsAndExistingPlainAudio) {
  HistoryRecord recording = captured();
  HistoryRecord imported = plain("i");
  const fs::path audio = root / (imported.id + ".wav");
  write_text(audio, "a");
  imported.audio_path = audio.string();
  HistoryRecord gone = plain("g");
  gone.audio_path = (root / (gone.id + ".wav")).string();
  for (const auto* r : {&recording, &imported, &gone}) insert(*r);
  const auto paths = paths_of(recording);
  EXPECT_EQ(history_owned_files(store), (std::set<fs::path>{paths.wav, paths.pending, audio}));
}

// The steps build on one row: a different attempt changes nothing, an existing sound file changes
// nothing, and only when the file is gone is the asset marked unavailable.
TEST_F(HistoryStorage, AFailedRecordingIsMarkedLostOnlyForItsOwnAttemptWithoutAWav) {
  recording_audio_failed(store, captured());  // no row: nothing to do

  const HistoryRecord record = captured();
  insert(record);
  HistoryRecord newer = record;
  newer.recording->attempt_id = new_id();
  recording_audio_failed(store, newer);
  EXPECT_EQ(stored(record.id), record);

  write_text(paths_of(record).wav, "w");
  recording_audio_failed(store, record);
  EXPECT_EQ(stored(record.id), record);

  fs::remove(paths_of(record).wav);
  recording_audio_failed(store, record);
  EXPECT_EQ(stored(record.id)->recording->asset_state, "unavailable");
  EXPECT_EQ(stored(record.id)->recording->audio_error, "LOCAL_HISTORY_AUDIO_SAVE_FAILED");

  // A recording already marked as deleting has been waiting for its writer. Once that writer
  // reports failure, the row can finally go.
  const HistoryRecord deleting = captured(0, phase::kDeleting);
  insert(deleting);
  recording_audio_failed(store, deleting);
  EXPECT_FALSE(stored(deleting.id));
}

}  // namespace
}  // namespace quorvel::history
