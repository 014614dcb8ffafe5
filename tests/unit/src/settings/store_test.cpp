/*
 * Runs the reading, migrating and saving of the dictation settings against a real LocalStore. The
 * tests put raw text or sealed style entries into the database, call the public functions, and
 * then compare both the returned document and the stored row. A read may itself write, because a
 * migration that is due merges its result into the stored JSON and raises the revision by one.
 * Saves refuse invalid or unmigrated documents, keep stored members they do not know, and in the
 * if_unchanged form also refuse a stale revision.
 */
#include "src/settings/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "src/entries/entries.hpp"
#include "src/settings/validation.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::settings {
namespace {

using settings::DictationSettings;

// Turns the outcome of a call into a string that can be compared: the Failure's code, or "none"
// when nothing is thrown. Exceptions of other types pass through and fail the test.
std::string code_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Failure& failure) { return failure.code(); }
  return "none";
}

// Gives the tests a store of their own and helpers that reach the settings row directly, past the
// checks of the public functions.
class SettingsStoreTest : public testing::StoreTest {
 protected:
  SettingsStoreTest() : store(open_store()) {}

  // Writes the text as given, so a test can store what a save would refuse. The upsert lets one
  // test call it several times. The lock is released on return, before the next store call needs
  // it.
  void store_text(std::string_view text) {
    const auto locked = store.lock();
    locked.db()
        .prepare(
            "INSERT INTO local_settings(key,value) VALUES('dictation_settings',?1) "
            "ON CONFLICT(key) DO UPDATE SET value=excluded.value")
        .bind(1, text)
        .run();
  }
  // No value means that the row does not exist, which the tests use to show that nothing was
  // written; an empty text would be a different result.
  std::optional<std::string> stored_text() {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT value FROM local_settings WHERE key='dictation_settings'");
    if (!query.step()) return std::nullopt;
    return query.column_text(0);
  }
  json::Value stored_tree() { return json::parse(stored_text().value()); }

  // A style entry sealed as the store keeps it, with no check of its names (older versions wrote them).
  void style_entry(std::string_view id, std::int64_t created, std::string_view title, std::string_view body) {
    const auto locked = store.lock();
    // The fields are sealed with the kind, the id and the field they belong to, so these have to
    // match the values in the row for the entry to be read back.
    locked.db()
        .prepare(
            "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
            "VALUES(?1,'style',?2,?3,0,?4)")
        .bind(1, id)
        .bind(2, seal_field(locked.key(), "style", id, storage::SealedField::Title, title))
        .bind(3, seal_field(locked.key(), "style", id, storage::SealedField::Body, body))
        .bind(4, created)
        .run();
  }

  // This can change the database: when a migration is due, the row is written as part of the read.
  DictationSettings read() { return settings::dictation_settings(store); }

  storage::LocalStore store;
};

TEST_F(SettingsStoreTest, NoRowAndNoStyleEntryGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(read(), DictationSettings{});
  EXPECT_EQ(read().revision, 0u);
  // The reads above must not create a row, so a new store stays without one until there is
  // something to migrate or save.
  EXPECT_FALSE(stored_text());
}

TEST_F(SettingsStoreTest, NoRowAndAnOldStyleEntryMigratesIntoBothScenesAndCreatesTheRow) {
  style_entry("s1", 10, "work", "concise");
  // The entry's title names the slot and its body the style, so "work" and "concise" become
  // style-zh-work-concise and style-en-work-concise. Slots that the entry does not name keep their
  // natural style.
  const DictationSettings document = read();
  EXPECT_EQ(document.style_selections.zh_cn.work, "style-zh-work-concise");
  EXPECT_EQ(document.style_selections.en_us.work, "style-en-work-concise");
  EXPECT_EQ(document.style_selections.zh_cn.other, "style-zh-other-natural");
  EXPECT_EQ(document.revision, 1u);
  EXPECT_EQ(document.style_migration_version, 1);
  EXPECT_EQ(document.context_migration_version, 1);
  EXPECT_FALSE(document.style_migration_error);
  // The row holds the sorted tree form, not the compact text that to_text gives.
  EXPECT_EQ(stored_text(), settings::to_tree(document).dump());
  // The second read finds the markers set and changes nothing.
  EXPECT_EQ(read(), document);
}

TEST_F(SettingsStoreTest, StyleMigrationKeepsSlotsTheStoredDocumentNamesExplicitly) {
  // The newest entry, created at 10, is the one migrated. The older one is not applied, so the
  // personal slot stays natural although its body says formal.
  style_entry("old", 5, "personal", "formal");
  style_entry("new", 10, "work", "formal");
  store_text(
      R"({"contextMigrationVersion":1,"revision":4,"styleSelections":{"zhCn":{"work":"style-zh-work-concise"}}})");
  const DictationSettings document = read();
  // The stored document names this slot itself, which outranks the entry. The English slot is not
  // named, so it takes the entry's formal style.
  EXPECT_EQ(document.style_selections.zh_cn.work, "style-zh-work-concise");
  EXPECT_EQ(document.style_selections.en_us.work, "style-en-work-formal");
  EXPECT_EQ(document.style_selections.zh_cn.personal, "style-zh-personal-natural");
  // The migration counts as one change: 4 becomes 5, in the answer and in the row alike.
  EXPECT_EQ(document.revision, 5u);
  EXPECT_EQ(json::decode<std::uint64_t>(stored_tree()["revision"]), 5u);
}

TEST_F(SettingsStoreTest, StyleMigrationWithoutEntriesChoosesOtherNatural) {
  store_text(
      R"({"contextMigrationVersion":1,"revision":2,"styleSelections":{"zhCn":{"other":"style-zh-other-formal"}}})");
  const DictationSettings document = read();
  EXPECT_EQ(document.style_selections.zh_cn.other, "style-zh-other-formal");
  // With no entry to go by, the migration picks natural for the other slot, again without touching
  // the Chinese slot that was named.
  EXPECT_EQ(document.style_selections.en_us.other, "style-en-other-natural");
  EXPECT_EQ(document.style_migration_version, 1);
  EXPECT_EQ(document.revision, 3u);
  const json::Value stored = stored_tree();
  EXPECT_EQ(stored["styleMigrationVersion"], 1);
  EXPECT_EQ(stored["styleSelections"]["zhCn"]["other"], "style-zh-other-formal");
}

TEST_F(SettingsStoreTest, AnUnknownNewestStyleEntryFailsEveryReadUntilTheMarkerIsSet) {
  style_entry("old", 5, "Personal", "formal");  // older entries are never parsed
  style_entry("new", 10, "Work", "formal");
  // The names are matched by exact case, so "Work" is unknown. The failure is thrown instead of
  // being recorded in the document, and it comes with no row as well as with a row that lacks the
  // style marker.
  EXPECT_EQ(code_of([&] { read(); }), "LOCAL_STYLE_INVALID");
  store_text(R"({"contextMigrationVersion":1})");
  EXPECT_EQ(code_of([&] { read(); }), "LOCAL_STYLE_INVALID");
  // With the marker at 1 the migration is skipped and the entry is not looked at, so the same bad
  // entry no longer fails the read.
  store_text(R"({"contextMigrationVersion":1,"styleMigrationVersion":1})");
  EXPECT_EQ(code_of([&] { read(); }), "none");
}

TEST_F(SettingsStoreTest, VersionsFromANewerProgramFailAndOtherKindsAreLeftToTheDecoder) {
  struct Case {
    const char* stored;
    const char* code;
  };
  // The order of the checks is schema, style, context, as the rows with two high versions show.
  // The check looks at whole numbers that are too high; a string, a negative number or 2.0 gets
  // past it and ends in the defaults instead of an error.
  const Case cases[] = {
      {R"({"schemaVersion":2})", "SETTINGS_VERSION_UNSUPPORTED"},
      {R"({"schemaVersion":2,"styleMigrationVersion":7})", "SETTINGS_VERSION_UNSUPPORTED"},
      {R"({"styleMigrationVersion":2,"contextMigrationVersion":9})", "STYLE_VERSION_UNSUPPORTED"},
      {R"({"styleMigrationVersion":1,"contextMigrationVersion":18446744073709551615})", "CONTEXT_VERSION_UNSUPPORTED"},
      {R"({"schemaVersion":"2","styleMigrationVersion":1,"contextMigrationVersion":1})", "none"},
      {R"({"schemaVersion":-1,"styleMigrationVersion":1,"contextMigrationVersion":1})", "none"},
      {R"({"schemaVersion":2.0,"styleMigrationVersion":1,"contextMigrationVersion":1})", "none"},
  };
  for (const auto& c : cases) {
    store_text(c.stored);
    DictationSettings document;
    EXPECT_EQ(code_of([&] { document = read(); }), c.code) << c.stored;
    // For these rows it is not enough that nothing is thrown: the document must be the default
    // one.
    if (std::string_view(c.code) == "none") EXPECT_EQ(document, DictationSettings{}) << c.stored;
  }
}

TEST_F(SettingsStoreTest, MissingStyleSlotsReadAsTheirDefaults) {
  store_text(R"({"contextMigrationVersion":1,"styleMigrationVersion":1,)"
             R"("styleSelections":{"zhCn":{"personal":"style-zh-personal-formal"}}})");
  DictationSettings expected;
  // Filling in works slot by slot, so a stored object with one slot keeps that slot and takes the
  // defaults for the rest.
  expected.style_selections.zh_cn.personal = "style-zh-personal-formal";
  EXPECT_EQ(read(), expected);
}

TEST_F(SettingsStoreTest, UnusableStoredDocumentsGiveTheDefaultsWithOneLogLineAndStayStored) {
  DictationSettings invalid;
  // The code expected for an empty model is taken from validate() itself, so the test checks that
  // the read logs that code without repeating its text.
  invalid.asr_model = "";
  struct Case {
    std::string stored;
    std::string code;
  };
  const Case cases[] = {
      {"not json", "JSON_INVALID"},
      {R"({"styleMigrationVersion":1,"contextMigrationVersion":1,"autoPaste":true,"autoPaste":"yes"})",
       "JSON_INVALID"},  // the last occurrence is the one decoded
      {R"({"styleMigrationVersion":1,"contextMigrationVersion":1,"autoPaste":"yes"})", "JSON_INVALID"},
      {R"({"styleMigrationVersion":1,"contextMigrationVersion":1,"asrModel":""})",
       std::string(settings::validate(invalid).value())},
  };
  for (const auto& c : cases) {
    store_text(c.stored);
    // Created after the text is stored, so the single line counted below comes from the read.
    testing::LogCapture log;
    EXPECT_EQ(read(), DictationSettings{}) << c.stored;
    const std::string lines = log.text();
    EXPECT_NE(lines.find("code=" + c.code), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    // The bad text is left in place; reading falls back to the defaults without overwriting what
    // the user had.
    EXPECT_EQ(stored_text(), c.stored);
  }
}

TEST_F(SettingsStoreTest, AValueThatIsNotTextFailsTheRead) {
  // The lock is a temporary that ends with this statement, so the read on the next line can take
  // it. The number 42 makes the column a non-text value, which is a read failure and not a reason
  // to use the defaults.
  store.lock().db().execute("INSERT INTO local_settings(key,value) VALUES('dictation_settings',42)");
  EXPECT_EQ(code_of([&] { read(); }), "DICTATION_SETTINGS_READ_FAILED");
}

TEST_F(SettingsStoreTest, ContextMigrationStoresTheContextMembersAndRaisesTheRevision) {
  // The style marker is set, so the context migration is the one that runs. It adds its own
  // members and takes the revision from 7 to 8.
  store_text(R"({"styleMigrationVersion":1,"revision":7,"futureMember":[1]})");
  const DictationSettings document = read();
  EXPECT_EQ(document.context_migration_version, 1);
  EXPECT_EQ(document.revision, 8u);
  const json::Value stored = stored_tree();
  EXPECT_EQ(stored["contextMigrationVersion"], 1);
  EXPECT_EQ(stored["contextAwarenessEnabled"], true);
  EXPECT_EQ(stored["contextSources"]["screenImage"], false);
  // The migration merges into the stored JSON, so a member that DictationSettings does not have
  // survives it.
  EXPECT_EQ(stored["futureMember"], json::parse("[1]"));
}

TEST_F(SettingsStoreTest, AStyleMigrationThatCannotRaiseTheRevisionMarksTheDocumentAndStoresNothing) {
  // This is the largest 64-bit revision, so adding one would overflow. That makes the migration
  // fail in a way that can be repeated.
  const std::string text = R"({"contextMigrationVersion":1,"revision":18446744073709551615})";
  store_text(text);
  const DictationSettings document = read();
  EXPECT_EQ(document.style_migration_version, 0);
  EXPECT_EQ(document.style_migration_error, "STYLE_MIGRATION_FAILED");
  // The read still returns a usable document. It keeps the old revision and version 0, so the
  // migration stays due, and the row is not changed.
  EXPECT_EQ(document.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(stored_text(), text);
  // A document that carries the failure cannot be saved, which keeps a half-migrated state out of
  // the store.
  EXPECT_EQ(code_of([&] { save_dictation_settings(store, document); }), "STYLE_MIGRATION_REQUIRED");
  // The answer carries the marker; the compact text shows it to the page.
  EXPECT_NE(settings::to_text(document).find(R"("styleMigrationError":"STYLE_MIGRATION_FAILED")"), std::string::npos);
}

TEST_F(SettingsStoreTest, AFailedContextMigrationMarksTheDocument) {
  const std::string text = R"({"styleMigrationVersion":1,"revision":18446744073709551615})";
  store_text(text);
  const DictationSettings document = read();
  // The same overflow as for the style migration, but reported in the context members; the row
  // again stays as it was.
  EXPECT_EQ(document.context_migration_version, 0);
  EXPECT_EQ(document.context_migration_error, "CONTEXT_MIGRATION_FAILED");
  EXPECT_EQ(stored_text(), text);
}

TEST_F(SettingsStoreTest, SavesKeepUnknownMembersAndExtraContextSources) {
  store_text(R"({"contextMigrationVersion":1,"styleMigrationVersion":1,"laterMember":{"a":1},)"
             R"("contextSources":{"application":true,"clipboard":true}})");
  DictationSettings document = read();
  document.ui_language = "en-US";
  // Saving merges inside contextSources, so the changed source is replaced while "clipboard",
  // which the document does not know, is kept from the row.
  document.context_sources.application = false;
  save_dictation_settings(store, document);
  const json::Value stored = stored_tree();
  EXPECT_EQ(stored["laterMember"], json::parse(R"({"a":1})"));
  EXPECT_EQ(stored["contextSources"]["clipboard"], true);
  EXPECT_EQ(stored["contextSources"]["application"], false);
  EXPECT_EQ(stored["uiLanguage"], "en-US");
  EXPECT_EQ(read(), document);
}

// A stored text that repeated a key used to read as the defaults, and the next write dropped every
// member this version does not know.
TEST_F(SettingsStoreTest, ARepeatedStoredKeyKeepsItsLastOccurrenceInTheReadTheMigrationsAndTheSave) {
  // The style migration merges into the tree of the first read.
  store_text(R"({"contextMigrationVersion":1,"revision":1,"revision":4,"laterMember":1,"laterMember":2})");
  // The last revision, 4, is the one that counts, so the migration stores 5.
  DictationSettings document = read();
  EXPECT_EQ(document.style_migration_version, 1);
  EXPECT_EQ(document.revision, 5u);
  EXPECT_EQ(stored_tree()["laterMember"], 2);

  // The context migration reads the stored text again.
  store_text(R"({"styleMigrationVersion":1,"revision":3,"uiLanguage":"zh-CN","revision":7,"uiLanguage":"en-US",)"
             R"("laterMember":[1],"laterMember":[2]})");
  // Both repeated keys give their later value: the language is en-US, and the revision goes from 7
  // to 8.
  document = read();
  EXPECT_EQ(document.ui_language, "en-US");
  EXPECT_EQ(document.context_migration_version, 1);
  EXPECT_EQ(document.revision, 8u);
  json::Value stored = stored_tree();
  EXPECT_EQ(stored["revision"], 8);
  EXPECT_EQ(stored["laterMember"], json::parse("[2]"));

  // The save reads its own base.
  store_text(R"({"laterMember":1,"laterMember":2,"contextSources":{"clipboard":true,"clipboard":false}})");
  document.ui_language = "zh-CN";
  // The stored text has no markers and no revision here; they come from the document, while the
  // unknown members come from the row with their last values.
  save_dictation_settings(store, document);
  stored = stored_tree();
  EXPECT_EQ(stored["laterMember"], 2);
  EXPECT_EQ(stored["contextSources"]["clipboard"], false);
  EXPECT_EQ(stored["uiLanguage"], "zh-CN");
  EXPECT_EQ(read(), document);
}

// The revision used to be compared only before the write, so saves of several processes from one
// revision all succeeded; it is compared again where the document is written.
TEST_F(SettingsStoreTest, ASaveFromARevisionAnotherConnectionMovedOnIsRefused) {
  const storage::LocalStore other = storage::LocalStore::open(dirs(), *credentials);  // as a second process would
  const DictationSettings read_here = read();
  DictationSettings theirs = settings::dictation_settings(other);
  theirs.ui_language = "en-US";
  // The caller raises the revision itself and passes the one it started from as the third
  // argument, which is compared with the stored one.
  theirs.revision = read_here.revision + 1;
  save_dictation_settings_if_unchanged(other, theirs, read_here.revision);

  DictationSettings mine = read_here;
  mine.revision = read_here.revision + 1;
  // Both documents started from revision 0, but the row is now at 1, so the second save is
  // refused.
  EXPECT_EQ(code_of([&] { save_dictation_settings_if_unchanged(store, mine, read_here.revision); }),
            "SETTINGS_CHANGED");
  // The refused save must leave the other connection's document in place.
  EXPECT_EQ(read(), theirs);

  // Starting again from the stored revision works: the expected value is 1, the new one 2, and the
  // other connection then reads this document.
  mine.revision = theirs.revision + 1;
  save_dictation_settings_if_unchanged(store, mine, theirs.revision);
  EXPECT_EQ(settings::dictation_settings(other), mine);
}

// A stored text that reads as the defaults has the defaults' revision for the compare too.
TEST_F(SettingsStoreTest, AnUnusableStoredTextComparesAsRevisionZero) {
  store_text("not json");
  DictationSettings document = read();
  ASSERT_EQ(document.revision, 0u);
  document.revision = 1;
  // The expected revision is 0, because text that cannot be parsed reads as the defaults. Were it
  // refused here, a broken row could not be replaced through this function.
  save_dictation_settings_if_unchanged(store, document, 0);
  EXPECT_EQ(read(), document);
}

TEST_F(SettingsStoreTest, SaveReplacesAStoredTextThatIsNoObject) {
  // One text is not JSON and the other is valid JSON but an array; neither has members to merge
  // into, so the save writes the whole document afresh.
  for (const char* text : {"not json", "[1,2]"}) {
    store_text(text);
    save_dictation_settings(store, DictationSettings{});
    EXPECT_EQ(stored_text(), settings::to_tree(DictationSettings{}).dump()) << text;
  }
}

TEST_F(SettingsStoreTest, SaveChecksValidationThenContextThenStyleMarkers) {
  struct Case {
    // Breaks a default document, which could be saved as it is, in one or two ways. Where two are
    // broken, the expected code shows which check comes first.
    std::function<void(DictationSettings&)> change;
    const char* code;
  };
  const Case cases[] = {
      {[](DictationSettings& d) {
         d.asr_model = "";
         d.context_migration_version = 0;
       },
       nullptr},
      {[](DictationSettings& d) {
         d.context_migration_version = 0;
         d.style_migration_version = 0;
       },
       "CONTEXT_MIGRATION_REQUIRED"},
      {[](DictationSettings& d) { d.context_migration_error = "CONTEXT_MIGRATION_FAILED"; },
       "CONTEXT_MIGRATION_REQUIRED"},
      {[](DictationSettings& d) { d.style_migration_version = 0; }, "STYLE_MIGRATION_REQUIRED"},
      {[](DictationSettings& d) { d.style_migration_error = "STYLE_MIGRATION_FAILED"; }, "STYLE_MIGRATION_REQUIRED"},
  };
  for (const auto& c : cases) {
    DictationSettings document;
    c.change(document);
    // A null code marks the row whose error comes from validate(), and it is computed from the
    // changed document.
    const std::string expected = c.code ? c.code : std::string(*settings::validate(document));
    EXPECT_EQ(code_of([&] { save_dictation_settings(store, document); }), expected);
    // The checks run before the write, so a refused save leaves no row.
    EXPECT_FALSE(stored_text());
  }
}

TEST(MergeSettingsField, MergesContextSourcesAndReplacesEverythingElse) {
  json::Value target = json::parse(R"({"contextSources":{"a":1,"b":2},"x":{"keep":1}})");
  // Merged key by key: "a" is kept, "b" changes from 2 to 3 and "c" is added. "x" is replaced as a
  // whole, so its "keep" is lost, and "y" is new.
  settings::merge_settings_field(target, "contextSources", json::parse(R"({"b":3,"c":4})"));
  settings::merge_settings_field(target, "x", json::parse(R"({"new":1})"));
  settings::merge_settings_field(target, "y", json::parse("5"));
  EXPECT_EQ(target, json::parse(R"({"contextSources":{"a":1,"b":3,"c":4},"x":{"new":1},"y":5})"));

  // When the present value is not an object there is nothing to merge with, and the new object
  // takes its place.
  json::Value not_object = json::parse(R"({"contextSources":true})");
  settings::merge_settings_field(not_object, "contextSources", json::parse(R"({"b":3})"));
  EXPECT_EQ(not_object, json::parse(R"({"contextSources":{"b":3}})"));
}

}  // namespace
}  // namespace quorvel::settings
