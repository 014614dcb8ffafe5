/*
 * Runs the commands that save, list, delete and clear local entries the way the page does: JSON
 * text goes into an Invoker and an Answer comes back. The fixture keeps a real store but puts
 * fakes in place of the history store and the file tasks, and tests steer and read these through
 * raw pointers. Most tests pass through call, on which save, save_error, list and answer_text are
 * built. Rows that a save would refuse, such as history rows or equal styles, are written straight
 * to the store by put.
 */
#include "src/app/commands/entry_commands.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel {
namespace {

using entries::LocalEntry;

// One flag answers both questions, so setting running is enough to make the clearing of history
// answer FILE_TASK_BUSY. The other two methods do nothing, and no test here can learn from them
// whether they were called.
class FakeFileTasks : public FileTaskActivity {
 public:
  bool busy() const override { return running; }
  bool has_work() const override { return running; }
  local_data_cleanup::Step clear_for_cleanup() override { return {}; }
  void delete_history_tasks(std::string_view) override {}
  bool running = false;
};

class FakeHistory : public HistoryClearing {
 public:
  // Reports success without removing a row, so a test judges the clearing of history by the count
  // and not by what is still listed.
  bool clear_recording_rows() override {
    ++clears;
    return true;
  }
  std::optional<RecordFiles> record_files(const storage::LocalStore::Locked&, std::string_view) override {
    return std::nullopt;
  }
  bool valid_history_audio_path(const std::filesystem::path&) override { return false; }
  int clears = 0;
};

class EntryCommandsTest : public testing::AppStoreTest {
 protected:
  // The raw pointers are taken before the moves, because the unique_ptr locals are empty
  // afterwards. The app owns both fakes, so history and file_tasks stay usable as long as the app
  // keeps them.
  EntryCommandsTest() : app(app_parts()) {
    auto history_fake = std::make_unique<FakeHistory>();
    auto file_tasks_fake = std::make_unique<FakeFileTasks>();
    history = history_fake.get();
    file_tasks = file_tasks_fake.get();
    app.history = std::move(history_fake);
    app.file_tasks = std::move(file_tasks_fake);
  }

  // The arguments are turned into text first, so each call also passes through the parsing and
  // decoding of arguments.
  commands::Answer call(std::string_view name, const json::Ordered& args) {
    return invoker.invoke(name, json::write(args));
  }
  // The answer value as compact JSON text.
  std::string answer_text(std::string_view name, const json::Ordered& args) {
    // A string keeps its JSON quotes here, which is why expected codes are written with quotes
    // inside a raw literal, while a success without a value reads null.
    return json::write(call(name, args).value);
  }
  // A refused save throws with the answer's text, so a test stops at the save that failed instead
  // of comparing an empty entry. The entry is decoded from the written answer, which makes the
  // JSON field names part of what is tested.
  LocalEntry save(json::Ordered request) {
    const commands::Answer answer = call("save_local_entry", {{"request", std::move(request)}});
    if (!answer.ok) throw Failure(answer.value.get<std::string>());
    return json::decode<LocalEntry>(json::parse(json::write(answer.value)));
  }
  // An empty string stands for success, so comparing with a code also fails when the save went
  // through. In that case the entry has been stored as well.
  std::string save_error(json::Ordered request) {
    const commands::Answer answer = call("save_local_entry", {{"request", std::move(request)}});
    return answer.ok ? "" : answer.value.get<std::string>();
  }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a method
  // that returns one. After a refusal the decoding below still runs on the error text.
  std::vector<LocalEntry> list(std::string_view kind) {
    const commands::Answer answer = call("list_local_entries", {{"kind", kind}});
    EXPECT_TRUE(answer.ok) << json::write(answer.value);
    return json::decode<std::vector<LocalEntry>>(json::parse(json::write(answer.value)));
  }
  // Writes a row directly, as another writer (an import, the history store) would.
  void put(std::string_view id, std::string_view kind, std::string title, std::string body, std::int64_t created_at) {
    // The id and the creation time go in as separate arguments, and the entry's own fields for
    // them are left as an empty string and 0. No check for duplicates, limits or kinds made by the
    // save command applies to this path.
    const auto locked = app.store.lock();
    entries::write_entry(locked.db(), locked.key(), id, created_at,
                         LocalEntry{"", std::string(kind), std::move(title), std::move(body), true, 0});
  }

  // Leaves out id and keyboardEnabled, so the request means a new entry with the flag absent until
  // a test adds these keys.
  static json::Ordered entry(std::string_view kind, std::string_view title, std::string_view body) {
    return {{"kind", kind}, {"title", title}, {"body", body}};
  }

  // The order of these members matters: they are built in the order of declaration, and the
  // invoker's initializer uses both the registry and the app.
  const commands::CommandRegistry registry = commands::application_commands();
  AppContext app;
  commands::Invoker invoker{registry, &app};
  FakeHistory* history = nullptr;
  FakeFileTasks* file_tasks = nullptr;
};

// Vocabulary is trimmed in both fields, a snippet in its title alone, because spaces and line
// breaks in a snippet's body are part of its content. The last check also shows that a list holds
// one kind and leaves the snippet and the style out.
TEST_F(EntryCommandsTest, SaveTrimsSourceAndPreferredButKeepsSnippetContent) {
  // The escape is the ideographic space, which takes three bytes in UTF-8, so trimming ASCII
  // spaces alone would leave it in front of K8s.
  const LocalEntry vocabulary = save(entry("vocabulary", "  Kubernetes ", "\u3000K8s "));
  EXPECT_EQ(vocabulary.title, "Kubernetes");
  EXPECT_EQ(vocabulary.body, "K8s");
  const LocalEntry snippet = save(entry("snippet", " sig ", "  Best,\n Ann  "));
  EXPECT_EQ(snippet.title, "sig");
  EXPECT_EQ(snippet.body, "  Best,\n Ann  ");
  const LocalEntry style = save(entry("style", "work", "formal"));
  EXPECT_EQ(style.title, "work");
  EXPECT_EQ(list("vocabulary"), std::vector<LocalEntry>{vocabulary});
}

// A new snippet comes back enabled even though the request says false, whereas vocabulary keeps
// the flag it was sent.
TEST_F(EntryCommandsTest, NewSnippetsAreAlwaysEnabled) {
  json::Ordered request = entry("snippet", "sig", "S");
  request["keyboardEnabled"] = false;
  EXPECT_TRUE(save(request).keyboard_enabled);
  json::Ordered vocabulary = entry("vocabulary", "a", "b");
  EXPECT_FALSE(save(vocabulary).keyboard_enabled);  // absent means false
  vocabulary["keyboardEnabled"] = true;
  // The title has to change as well, since a second new entry titled "a" would answer
  // LOCAL_ENTRY_CONFLICT.
  vocabulary["title"] = "c";
  EXPECT_TRUE(save(vocabulary).keyboard_enabled);
}

// Titles are compared without regard to case and within one kind. Vocabulary without a title falls
// back to comparing bodies.
TEST_F(EntryCommandsTest, Duplicates) {
  save(entry("snippet", "Sig", "A"));
  EXPECT_EQ(save_error(entry("snippet", "sig", "B")), "LOCAL_ENTRY_CONFLICT");
  const LocalEntry original = list("snippet").front();
  // This is the same title that was refused in lower case above; the id is what turns the request
  // into an update of that row.
  json::Ordered update = entry("snippet", "Sig", "B");
  update["id"] = original.id;
  EXPECT_EQ(save(update).body, "B");  // the entry itself is no duplicate

  // With both titles empty the bodies decide, again ignoring case: "github" meets "GitHub", while
  // "GitLab" passes.
  save(entry("vocabulary", "", "GitHub"));
  EXPECT_EQ(save_error(entry("vocabulary", "", "github")), "LOCAL_ENTRY_CONFLICT");
  save(entry("vocabulary", "", "GitLab"));
  save(entry("vocabulary", "hub", "GitHub"));
  EXPECT_EQ(save_error(entry("vocabulary", "HUB", "Other")), "LOCAL_ENTRY_CONFLICT");  // titles decide
  save(entry("vocabulary", "lab", "GitHub"));  // bodies are not compared when there is a title
  // The four are GitHub and GitLab without titles, then hub and lab; the two refused saves left no
  // row behind.
  EXPECT_EQ(list("vocabulary").size(), 4u);
  save(entry("snippet", "hub", "X"));  // kinds do not conflict with each other
}

// The store is filled to exactly 500 snippets, so one more new snippet is refused while changing
// one of the 500 still works.
TEST_F(EntryCommandsTest, TheLimitCountsNewEntriesNotUpdates) {
  // Rows are put directly because the 500 equal styles are just filler, and the loop index as
  // creation time gives the snippets a known order.
  for (int i = 0; i < 500; ++i) {
    put(uuid::hyphenated(uuid::random_v4()), "snippet", "t" + std::to_string(i), "c", i);
    put(uuid::hyphenated(uuid::random_v4()), "style", "work", "formal", i);
  }
  EXPECT_EQ(save_error(entry("snippet", "new", "c")), "LOCAL_ENTRY_LIMIT_EXCEEDED");
  json::Ordered update = entry("snippet", "t7", "changed");
  update["id"] = list("snippet").back().id;  // created first: "t0"
  // Lists run from newest to oldest, so the last row is "t0". Keeping "t7" with that row's id
  // would collide with the row that already has this title.
  update["title"] = "t0";
  EXPECT_EQ(save(update).body, "changed");
  save(entry("style", "email", "concise"));  // styles have no limit
  save(entry("vocabulary", "a", "b"));       // nor does one kind count against another
}

// Accepted are the hyphenated form in either case, 32 bare digits, the braced form and the urn
// form. Refused are a last group of 11 digits, a brace left open and an empty string, which is not
// treated as an absent id.
TEST_F(EntryCommandsTest, IdForms) {
  const std::string upper = "0F0E0D0C-0B0A-4908-8706-050403020100";
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {upper, true},
      {"0f0e0d0c0b0a49088706050403020101", true},
      {"{0f0e0d0c-0b0a-4908-8706-050403020102}", true},
      {"urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020103", true},
      {"not-a-uuid", false},
      {"0f0e0d0c-0b0a-4908-8706-05040302010", false},
      {"{0f0e0d0c-0b0a-4908-8706-050403020104", false},
      {"", false},
  };
  // Each case gets its own title, w0, w1 and so on, so that a refusal can come from the id alone
  // and not from a duplicate.
  int title = 0;
  for (const auto& c : cases) {
    json::Ordered request = entry("vocabulary", "w" + std::to_string(title++), "x");
    // None of these ids has a row yet, so a valid one creates the entry under that id instead of
    // being refused as unknown.
    request["id"] = c.id;
    if (c.valid) {
      EXPECT_EQ(save(request).id, c.id);  // kept exactly as given
    } else {
      EXPECT_EQ(save_error(request), "LOCAL_ENTRY_ID_INVALID") << c.id;
      EXPECT_EQ(answer_text("delete_local_entry", {{"id", c.id}}), R"("LOCAL_ENTRY_ID_INVALID")") << c.id;
    }
  }
  const LocalEntry fresh = save(entry("vocabulary", "fresh", "x"));
  ASSERT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.id, uuid::hyphenated(*uuid::parse(fresh.id)));  // lower-case, hyphenated
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the first digit of the third group,
  // which holds the UUID version.
  EXPECT_EQ(fresh.id[14], '4');
}

// The request carries no time at all, so the 100 in the answer can come from nowhere but the
// stored row. The list then confirms that the row was not given a new time on writing.
TEST_F(EntryCommandsTest, AnUpdateKeepsTheCreationTime) {
  const std::string id = uuid::hyphenated(uuid::random_v4());
  put(id, "vocabulary", "old", "x", 100);
  json::Ordered update = entry("vocabulary", "new", "y");
  update["id"] = id;
  const LocalEntry saved = save(update);
  EXPECT_EQ(saved.created_at_unix, 100);
  EXPECT_EQ(list("vocabulary").front(), saved);
}

// Calls save_entry directly, since a clock can be handed in there. A day is 86,400 seconds, so the
// entry made after the advance gets 1,700,086,400 while the updated one keeps 1,700,000,000.
TEST_F(EntryCommandsTest, ANewEntryIsCreatedAtTheClocksTime) {
  runtime::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  const LocalEntry created = save_entry(app.store, {std::nullopt, "snippet", "sig", "S", std::nullopt}, clock);
  EXPECT_EQ(created.created_at_unix, 1'700'000'000);
  clock.advance(std::chrono::hours(24));
  const LocalEntry updated = save_entry(app.store, {created.id, "snippet", "sig", "T", std::nullopt}, clock);
  EXPECT_EQ(updated.created_at_unix, 1'700'000'000);
  EXPECT_EQ(save_entry(app.store, {std::nullopt, "snippet", "other", "S", std::nullopt}, clock).created_at_unix,
            1'700'086'400);
}

// Vocabulary puts its own code in front of the detail, while a snippet answers the detail code
// alone. A field of spaces counts as empty, and "Work" fails where "work" is accepted elsewhere in
// these tests.
TEST_F(EntryCommandsTest, FieldFailuresAnswerTheirCodes) {
  EXPECT_EQ(save_error(entry("vocabulary", "a", " ")), "LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION");
  EXPECT_EQ(save_error(entry("snippet", " ", "c")), "IMPORT_INVALID_TRIGGER");
  EXPECT_EQ(save_error(entry("style", "Work", "formal")), "LOCAL_STYLE_INVALID");
  EXPECT_EQ(save_error(entry("snippets", "a", "b")), "LOCAL_ENTRY_KIND_INVALID");
  EXPECT_TRUE(list("vocabulary").empty());
}

// The database's own text (here one naming a path) never reaches the page; the log line keeps it.
TEST_F(EntryCommandsTest, ADatabaseFailureAnswersItsCodeAndLogsTheDatabaseText) {
  // Saved before the trigger exists, so that the end of the test can show the failed saves did not
  // disturb it.
  save(entry("vocabulary", "kept", "Kept"));
  {
    // The lock sits in a block of its own and is released before the commands below use the same
    // store.
    const auto locked = app.store.lock();
    // The trigger stops inserts and nothing else, so listing still works, and the message carries
    // a path that must be found in the log but not in the answer.
    locked.db().execute(
        "CREATE TRIGGER refuse_entries BEFORE INSERT ON local_entries "
        "BEGIN SELECT RAISE(ABORT, 'disk image at /var/lib/quorvel/store.db is malformed'); END");
  }
  struct Case {
    std::string_view command;
    json::Ordered args;
    std::string_view answer;
  };
  const Case cases[] = {
      {"save_local_entry", {{"request", entry("vocabulary", "new", "New")}}, R"("LOCAL_DATABASE_FAILED")"},
      {"save_local_entry", {{"request", entry("snippet", "sig", "Best")}}, R"("LOCAL_DATABASE_FAILED")"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the log lines of one command from satisfying the checks
    // of the next.
    testing::LogCapture logs;
    EXPECT_EQ(answer_text(c.command, c.args), c.answer) << json::write(c.args);
    const std::string line = logs.text();
    EXPECT_NE(line.find("command_failure_detail command=" + std::string(c.command)), std::string::npos) << line;
    EXPECT_NE(line.find("/var/lib/quorvel/store.db is malformed"), std::string::npos) << line;
    EXPECT_NE(line.find("code=LOCAL_DATABASE_FAILED"), std::string::npos) << line;
  }
  ASSERT_EQ(list("vocabulary").size(), 1u);
  EXPECT_EQ(list("vocabulary").front().title, "kept");
}

// Saving used to accept the kind "history" and, given an id, rewrote that row whatever its kind.
TEST_F(EntryCommandsTest, SavingNeverReachesRowsOfOtherKinds) {
  EXPECT_EQ(save_error(entry("history", "t", "b")), "LOCAL_ENTRY_KIND_INVALID");
  const std::string id = uuid::hyphenated(uuid::random_v4());
  put(id, "history", "record", "sealed body", 5);
  json::Ordered request = entry("vocabulary", "a", "b");
  request["id"] = id;
  // The request is valid in itself; it is refused because its id belongs to a row of another kind,
  // and nothing is rewritten.
  EXPECT_EQ(save_error(request), "LOCAL_ENTRY_CONFLICT");
  const std::string snippet_id = save(entry("snippet", "s", "c")).id;
  request["id"] = snippet_id;
  EXPECT_EQ(save_error(request), "LOCAL_ENTRY_CONFLICT");  // a snippet's id cannot become a vocabulary entry
  const auto locked = app.store.lock();
  // Reads the row past the commands, to see that its body is still what put wrote.
  const auto history_rows = entries::read_entries_from(locked.db(), locked.key(), "history");
  ASSERT_EQ(history_rows.size(), 1u);
  EXPECT_EQ(history_rows[0].body, "sealed body");
}

// Deleting used to remove a row of any kind, history records and journals included.
TEST_F(EntryCommandsTest, DeleteRemovesOnlyUserEntries) {
  const std::string history_id = uuid::hyphenated(uuid::random_v4());
  put(history_id, "history", "record", "body", 5);
  const LocalEntry saved = save(entry("vocabulary", "a", "b"));
  // Sparing a history row and deleting an entry give the same null answer, so the lists at the end
  // tell them apart.
  EXPECT_EQ(answer_text("delete_local_entry", {{"id", history_id}}), "null");
  EXPECT_EQ(answer_text("delete_local_entry", {{"id", saved.id}}), "null");
  EXPECT_EQ(answer_text("delete_local_entry", {{"id", saved.id}}), "null");  // an id without a row is no error
  EXPECT_TRUE(list("vocabulary").empty());
  EXPECT_EQ(list("history").size(), 1u);
}

// A kind other than history is cleared without the history store, hence the count of 0. An unknown
// kind is an error, not an empty success.
TEST_F(EntryCommandsTest, ClearOneKind) {
  save(entry("vocabulary", "a", "b"));
  save(entry("snippet", "s", "c"));
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "vocabulary"}}), "null");
  EXPECT_TRUE(list("vocabulary").empty());
  EXPECT_EQ(list("snippet").size(), 1u);
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "snippets"}}), R"("LOCAL_ENTRY_KIND_INVALID")");
  EXPECT_EQ(history->clears, 0);
}

TEST_F(EntryCommandsTest, ClearHistoryGoesThroughTheHistoryStoreOnceNoFileTaskRuns) {
  file_tasks->running = true;
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "history"}}), R"("FILE_TASK_BUSY")");
  // Even with a file task running, an unknown kind answers its own code, so the busy check does
  // not hide a wrong kind.
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "snippets"}}), R"("LOCAL_ENTRY_KIND_INVALID")");
  EXPECT_EQ(history->clears, 0);
  file_tasks->running = false;
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "history"}}), "null");
  EXPECT_EQ(history->clears, 1);
}

TEST_F(EntryCommandsTest, Guards) {
  save(entry("vocabulary", "a", "b"));
  app.update_installing = true;
  EXPECT_EQ(list("vocabulary").size(), 1u);  // listing takes no guard
  EXPECT_EQ(save_error(entry("vocabulary", "c", "d")), "SESSION_BUSY");
  EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "vocabulary"}}), R"("SESSION_BUSY")");
  // Reset first, so that the refusals in the next block come from the lock and not from this flag.
  app.update_installing = false;
  {
    const std::unique_lock exclusive(app.local_data_lock);
    EXPECT_EQ(save_error(entry("vocabulary", "c", "d")), "LOCAL_DATA_BUSY");
    // The id is malformed on purpose: the answer shows that the lock is tried before the id is
    // checked.
    EXPECT_EQ(answer_text("delete_local_entry", {{"id", "not-a-uuid"}}), R"("LOCAL_DATA_BUSY")");
    // With both obstacles present the lock's code wins, so it is tried before the file tasks are
    // asked.
    file_tasks->running = true;
    EXPECT_EQ(answer_text("clear_local_entries", {{"kind", "history"}}), R"("LOCAL_DATA_BUSY")");
    file_tasks->running = false;
  }
  EXPECT_EQ(list("vocabulary").size(), 1u);
}

TEST_F(EntryCommandsTest, RequestForms) {
  // The arguments are raw text because repeated keys cannot be built through a JSON object. An
  // array gives id, kind, title, body and keyboardEnabled in that order: four elements suffice and
  // six are refused. In an object the last of two equal keys counts, null means absent and unknown
  // keys are ignored.
  const struct {
    std::string_view args;
    std::string_view answer_prefix;
  } cases[] = {
      {R"({})",
       R"("invalid args `request` for command `save_local_entry`: command save_local_entry missing required key request")"},
      {R"({"request":{"kind":"vocabulary","title":"a"}})",
       R"("invalid args `request` for command `save_local_entry`: missing field `body`")"},
      {R"({"request":{"kind":"vocabulary","title":"a","body":1}})",
       R"("invalid args `request` for command `save_local_entry`: invalid type)"},
      {R"({"request":{"kind":"vocabulary","title":"a","body":"b","keyboardEnabled":"yes"}})",
       R"("invalid args `request`)"},
      {R"({"request":[null,"vocabulary","a","b","c",1]})",
       R"("invalid args `request` for command `save_local_entry`: invalid length 6)"},
      {R"({"request":[null,"vocabulary","arr","b"]})", R"({"id":")"},
      {R"({"request":[null,"snippet","arr","b",false]})", R"({"id":")"},
      {R"({"request":{"kind":"vocabulary","title":"x","title":"dup","body":"b","id":null,"keyboardEnabled":null,"other":1}})",
       R"({"id":")"},
      {R"({"kind":"vocabulary"})", R"("invalid args `request`)"},
  };
  for (const auto& c : cases) {
    const std::string answer = json::write(invoker.invoke("save_local_entry", c.args).value);
    EXPECT_TRUE(answer.starts_with(c.answer_prefix)) << c.args << "\n" << answer;
  }
  // These are "arr" and "dup"; the second "arr" is a snippet, and the refused forms stored
  // nothing.
  EXPECT_EQ(list("vocabulary").size(), 2u);
  // Both may be created within the same second, so the test does not rely on which comes first.
  EXPECT_EQ(list("vocabulary").front().title == "dup" || list("vocabulary").back().title == "dup", true);
  EXPECT_EQ(
      answer_text("list_local_entries", {}),
      R"("invalid args `kind` for command `list_local_entries`: command list_local_entries missing required key kind")");
  EXPECT_EQ(answer_text("list_local_entries", {{"kind", "History"}}), R"("LOCAL_ENTRY_KIND_INVALID")");
}

}  // namespace
}  // namespace quorvel
