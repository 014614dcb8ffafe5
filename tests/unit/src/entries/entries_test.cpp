/*
 * Covers how entries are sealed into SQLite and read back, the checks that guard them, and their
 * JSON form. EntriesTest writes and reads through the entry functions while holding the store's
 * lock, and uses raw SQL to damage rows behind their back, so the tests can show which failure a
 * read reports. The Validate tests call the same kind of checks without a database. A failure is
 * compared by its full message wherever the detail matters.
 */
#include "src/entries/entries.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::entries {
namespace {

// Uses what(), not the bare code, so a detail after the colon is compared too. "none" means the
// check passed.
std::string code_of(const std::optional<Failure>& failure) { return failure ? failure->what() : "none"; }

// The id and the time of -1 never reach the table: write() passes its own, and those are what a
// read returns.
entries::LocalEntry entry(std::string kind, std::string title, std::string body, bool keyboard = false) {
  return {"ignored-id", std::move(kind), std::move(title), std::move(body), keyboard, -1};
}

class EntriesTest : public testing::StoreTest {
 protected:
  EntriesTest() : store(open_store()) {}

  entries::LocalEntry write(std::string_view id, std::int64_t created, const entries::LocalEntry& e) {
    // Held by name so that the lock covers the use of both the database and the key.
    const auto locked = store.lock();
    return write_entry(locked.db(), locked.key(), id, created, e);
  }
  std::vector<entries::LocalEntry> read(std::string_view kind) {
    const auto locked = store.lock();
    return entries::read_entries_from(locked.db(), locked.key(), kind);
  }
  // The temporary lock lasts until the end of the statement, so execute() still runs under it.
  void sql(std::string_view text) { store.lock().db().execute(text); }

  storage::LocalStore store;
};

// The rows are written with times 100, 300 and 200, so neither insertion order nor id order would
// give the expected b, c, a. Entry d is the newest but of another kind and must stay out.
TEST_F(EntriesTest, ReadsAreNewestFirstAndCarryTheKindAskedFor) {
  EXPECT_TRUE(read("snippet").empty());
  write("a", 100, entry("snippet", "one", "1", true));
  write("b", 300, entry("snippet", "three", "3"));
  write("c", 200, entry("snippet", "two", "2", true));
  write("d", 999, entry("vocabulary", "kwai", "Quorvel"));
  const auto rows = read("snippet");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (entries::LocalEntry{"b", "snippet", "three", "3", false, 300}));
  EXPECT_EQ(rows[1], (entries::LocalEntry{"c", "snippet", "two", "2", true, 200}));
  EXPECT_EQ(rows[2], (entries::LocalEntry{"a", "snippet", "one", "1", true, 100}));
  EXPECT_EQ(entries::entry_count(store.lock().db(), "snippet"), 3);
  EXPECT_EQ(entries::entry_count(store.lock().db(), "style"), 0);
}

TEST_F(EntriesTest, WritingAnIdAgainReplacesEveryColumnItsKindIncluded) {
  const auto first = write("x", 10, entry("snippet", "sig", "A"));
  EXPECT_EQ(first, (entries::LocalEntry{"x", "snippet", "sig", "A", false, 10}));
  // Same id with another kind: the row moves, so the old kind reads empty and the new one counts
  // 1, not 2. An empty title is valid for vocabulary.
  write("x", 20, entry("vocabulary", "", "Quorvel", true));
  EXPECT_TRUE(read("snippet").empty());
  EXPECT_EQ(read("vocabulary"), (std::vector<entries::LocalEntry>{{"x", "vocabulary", "", "Quorvel", true, 20}}));
  EXPECT_EQ(entries::entry_count(store.lock().db(), "vocabulary"), 1);
}

TEST_F(EntriesTest, TitleAndBodyAreStoredSealed) {
  write("x", 1, entry("snippet", "secret trigger", "secret content"));
  auto query = store.lock().db().prepare("SELECT title_cipher, body_cipher FROM local_entries");
  ASSERT_TRUE(query.step());
  for (int column : {0, 1}) {
    const auto blob = query.column_blob(column);
    // Both plain texts contain "secret", so one search serves both columns.
    const std::string raw(blob.begin(), blob.end());
    EXPECT_EQ(raw.find("secret"), std::string::npos);
    EXPECT_EQ(blob[0], 0x01);
  }
}

// One bad row fails the whole read of its kind, and nothing is skipped silently.
TEST_F(EntriesTest, OneUnreadableRowFailsTheWholeKind) {
  struct Case {
    const char* name;
    std::string sql;
    std::string code;
  };
  // A sealed value opens only for the id and column it was sealed for, so a genuine value in the
  // wrong place fails to decrypt. A body of 28 bytes is refused as malformed, and a wrong column
  // type is reported as a read failure.
  const Case cases[] = {
      {"body sealed for another id",
       "UPDATE local_entries SET body_cipher=(SELECT body_cipher FROM local_entries "
       "WHERE id='b') WHERE id='a'",
       "LOCAL_DECRYPTION_FAILED"},
      {"title blob in the body column", "UPDATE local_entries SET body_cipher=title_cipher WHERE id='a'",
       "LOCAL_DECRYPTION_FAILED"},
      {"body of 28 bytes", "UPDATE local_entries SET body_cipher=zeroblob(28) WHERE id='a'",
       "LOCAL_CIPHERTEXT_INVALID"},
      {"body stored as text", "UPDATE local_entries SET body_cipher='text' WHERE id='a'",
       "LOCAL_ENTRIES_READ_FAILED: column type"},
      {"time stored as text", "UPDATE local_entries SET created_at_unix='soon' WHERE id='a'",
       "LOCAL_ENTRIES_READ_FAILED: column type"},
  };
  for (const auto& c : cases) {
    // Starts each case from two good rows, so that earlier damage cannot decide the result. The
    // statements touch only row a; row b stays readable, and the read must fail all the same.
    sql("DELETE FROM local_entries");
    write("a", 1, entry("snippet", "one", "1"));
    write("b", 2, entry("snippet", "two", "2"));
    sql(c.sql);
    EXPECT_EQ(testing::message_of([&] { read("snippet"); }), c.code) << c.name;
  }
}

TEST_F(EntriesTest, ABodyMovedToAnotherKindFailsToOpen) {
  write("a", 1, entry("snippet", "one", "1"));
  // The kind is part of what a value is sealed for, so relabelling a row does not turn it into a
  // valid entry of the new kind.
  sql("UPDATE local_entries SET kind='style'");
  EXPECT_EQ(testing::message_of([&] { read("style"); }), "LOCAL_DECRYPTION_FAILED");
}

TEST_F(EntriesTest, StoredVocabularyIsCheckedOnRead) {
  // Seals a body correctly but goes around write_entry(), which would refuse these values.
  // Decryption then succeeds, and only the vocabulary check on read can fail.
  const auto reseal = [&](std::string_view body) {
    const auto locked = store.lock();
    const auto blob = seal_field(locked.key(), "vocabulary", "v", storage::SealedField::Body, body);
    locked.db().prepare("UPDATE local_entries SET body_cipher=?1 WHERE id='v'").bind(1, blob).run();
  };
  write("v", 1, entry("vocabulary", "", "Quorvel"));
  EXPECT_EQ(read("vocabulary").size(), 1u);  // an empty source reads normally
  // One body is blank, made of a space and the ideographic space U+3000; the other is one past the
  // limit of 256.
  for (const std::string& body : {std::string(" \u3000"), std::string(257, 'b')}) {
    reseal(body);
    EXPECT_EQ(testing::message_of([&] { read("vocabulary"); }), "LOCAL_VOCABULARY_INVALID") << body.size();
  }
}

TEST_F(EntriesTest, AnyNonZeroKeyboardFlagReadsAsTrue) {
  write("a", 1, entry("snippet", "one", "1"));
  sql("UPDATE local_entries SET keyboard_enabled=2");
  EXPECT_TRUE(read("snippet").at(0).keyboard_enabled);
}

TEST_F(EntriesTest, AnInvalidEntryIsRefusedAndNothingIsWritten) {
  write("a", 1, entry("snippet", "one", "1"));
  // Uses the id of an existing row, so the read below also shows that the check comes before the
  // old row is replaced.
  EXPECT_EQ(testing::message_of([&] { write("a", 2, entry("snippet", "", "1")); }), "IMPORT_INVALID_TRIGGER");
  EXPECT_EQ(read("snippet"), (std::vector<entries::LocalEntry>{{"a", "snippet", "one", "1", false, 1}}));
}

TEST_F(EntriesTest, AMissingRecordKeyOnAnExistingDatabaseGivesANewKeyAndOldRowsFail) {
  write("a", 1, entry("snippet", "one", "1"));
  keychain->remove("local-data-key-v1");
  // Opening again finds the database but no key, and must go on with a new key instead of failing.
  // The old rows can no longer be opened, though counting them needs no key.
  store = open_store();
  EXPECT_EQ(testing::message_of([&] { read("snippet"); }), "LOCAL_DECRYPTION_FAILED");
  EXPECT_EQ(entries::entry_count(store.lock().db(), "snippet"), 1);  // nothing deleted
}

struct EntryCase {
  const char* name;
  entries::LocalEntry entry;
  std::string error;
};

// The history limits are 512 bytes for a title and 65,536 for a body, both inclusive. A snippet
// trigger of 512 is within the title limit and still fails, with the trigger's own code, because
// the kind check runs first. NUL strings are built with an explicit length, as a plain literal
// would end at the NUL.
TEST(ValidateEntry, AppliesTheKindChecksThenTheLimits) {
  const EntryCase cases[] = {
      {"history title of 512 bytes", entry("history", std::string(512, 't'), "b"), "none"},
      {"history title of 513 bytes", entry("history", std::string(513, 't'), "b"), "LOCAL_ENTRY_INVALID"},
      {"history body of 65,536 bytes", entry("history", "t", std::string(65536, 'b')), "none"},
      {"history body of 65,537 bytes", entry("history", "t", std::string(65537, 'b')), "LOCAL_ENTRY_INVALID"},
      {"NUL in a history title", entry("history", std::string("\0", 1), "b"), "LOCAL_ENTRY_INVALID"},
      {"NUL in a history body", entry("history", "t", std::string("b\0", 2)), "LOCAL_ENTRY_INVALID"},
      {"snippet trigger of 512 one-byte characters", entry("snippet", std::string(512, 't'), "b"),
       "IMPORT_INVALID_TRIGGER"},
      {"snippet without content", entry("snippet", "t", ""), "IMPORT_INVALID_CONTENT"},
      {"vocabulary with a blank preferred form", entry("vocabulary", "a", " "),
       "LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION"},
      {"style work/formal", entry("style", "work", "formal"), "none"},
      {"style Work", entry("style", "Work", "formal"), "LOCAL_STYLE_INVALID"},
      {"style variant Natural", entry("style", "work", "Natural"), "LOCAL_STYLE_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(validate_entry(c.entry)), c.error) << c.name;
}

TEST(ValidateKind, AcceptsExactlyTheFourKinds) {
  for (const char* kind : {"style", "snippet", "history", "vocabulary"})
    EXPECT_EQ(code_of(entries::validate_kind(kind)), "none");
  // The match is exact, so other case, a plural, an empty string and a version suffix are all
  // refused.
  for (const char* kind : {"History", "snippets", "", "history_v1", "file_task_v1"})
    EXPECT_EQ(code_of(entries::validate_kind(kind)), "LOCAL_ENTRY_KIND_INVALID") << kind;
}

// Each side may be up to 256 long. Blank covers U+3000 as well as the ASCII space, and a NUL is
// refused even in the source, which may otherwise be empty.
TEST(ValidateVocabulary, SourceMayBeBlankPreferredMayNot) {
  EXPECT_EQ(code_of(entries::validate_vocabulary("", "x")), "none");
  EXPECT_EQ(code_of(entries::validate_vocabulary(" ", "x")), "none");
  EXPECT_EQ(code_of(entries::validate_vocabulary(std::string(256, 's'), std::string(256, 'p'))), "none");
  EXPECT_EQ(code_of(entries::validate_vocabulary(std::string(257, 's'), "x")), "LOCAL_VOCABULARY_INVALID");
  EXPECT_EQ(code_of(entries::validate_vocabulary("s", std::string(257, 'p'))), "LOCAL_VOCABULARY_INVALID");
  EXPECT_EQ(code_of(entries::validate_vocabulary("s", "\u3000")), "LOCAL_VOCABULARY_INVALID");
  EXPECT_EQ(code_of(entries::validate_vocabulary(std::string("\0", 1), "x")), "LOCAL_VOCABULARY_INVALID");
}

TEST(LocalEntryJson, WritesSixKeysInOrderAndReadsStrictly) {
  const entries::LocalEntry e{"id-1", "snippet", "sig", "内容", true, 1700000000};
  const std::string text =
      R"({"id":"id-1","kind":"snippet","title":"sig","body":"内容","keyboardEnabled":true,"createdAtUnix":1700000000})";
  EXPECT_EQ(json::to_text(e), text);
  EXPECT_EQ(json::from_text<entries::LocalEntry>(text), e);
  // The array form is read by position, in the same order in which the keys are written.
  EXPECT_EQ(json::from_text<entries::LocalEntry>(R"(["id-1","snippet","sig","内容",true,1700000000])"), e);
  // An unknown key is dropped on reading, so writing the entry again gives the text without it.
  const auto extra = json::from_text<entries::LocalEntry>(
      R"({"extra":1,"id":"id-1","kind":"snippet","title":"sig","body":"内容","keyboardEnabled":true,"createdAtUnix":1700000000})");
  EXPECT_EQ(json::to_text(extra), text);
  // A missing createdAtUnix is an error, not a default of 0.
  EXPECT_THROW(
      json::from_text<entries::LocalEntry>(R"({"id":"a","kind":"k","title":"t","body":"b","keyboardEnabled":true})"),
      Failure);
  // A repeated key is refused outright; neither the first nor the last id wins.
  EXPECT_THROW(json::from_text<entries::LocalEntry>(
                   R"({"id":"a","id":"b","kind":"k","title":"t","body":"b","keyboardEnabled":true,"createdAtUnix":1})"),
               Failure);
}

}  // namespace
}  // namespace quorvel::entries
