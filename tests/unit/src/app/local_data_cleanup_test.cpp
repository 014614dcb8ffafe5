/*
 * Runs the local data cleanup on a real store and real folders in a test home, with history,
 * session, file tasks and events replaced by fakes that record calls. Most tests arrange rows,
 * files or a fake's flag, call clear_local_data through run(), and compare the JSON answer with
 * what is left on disk and in the database. The cleanup must get local_data_lock exclusively
 * before it touches anything and must release it on each way out. The later tests call the folder
 * deletion and the root check directly, without the application state.
 */
#include "src/app/local_data_cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "base/failure.hpp"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/cleanup_fakes.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::local_data_cleanup {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::code_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both names have the form the cleanup accepts as a recording of its own: "retry-", a UUID and
// ".qaudio". The stray cases differ from this form or use it for something other than a plain
// file.
constexpr std::string_view kRecordingA = "retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio";
constexpr std::string_view kRecordingB = "retry-0f6c2b1a-9e8d-4c7b-a6f5-e4d3c2b1a098.qaudio";

// The temporary stream closes at the end of the statement, so the content is on disk when this
// returns. A missing parent folder raises no error and simply leaves no file, so callers create
// the folder first.
void touch(const fs::path& path, std::string_view content = "x") { std::ofstream(path, std::ios::binary) << content; }

// The application state with every subsystem the cleanup reaches replaced by a recording fake.
class CleanupTest : public quorvel::testing::AppStoreTest {
 public:
  // The fakes go into the slots that the cleanup reads, and the raw pointers let the tests set
  // flags and read counters. Such a pointer is valid only until its slot gets another object.
  CleanupTest() : app(app_parts()), store(app.store) {
    history = install(app.history, std::make_unique<quorvel::testing::FakeHistory>());
    history->store = &store;
    session = install(app.session, std::make_unique<quorvel::testing::FakeSession>());
    file_tasks = install(app.file_tasks, std::make_unique<quorvel::testing::FakeFileTasks>());
    events = install(app.events, std::make_unique<quorvel::testing::RecordingEvents>());
  }

  std::string run() { return json::to_text(clear_local_data(app)); }

  // Import sessions as an analysed file leaves them.
  void open_import_sessions(int count) {
    for (int i = 0; i < count; ++i) app.imports.create(import::ImportTarget::Vocabulary, {});
  }

  // The two cipher columns get a single byte, because the tests look at which rows exist and not
  // at what they hold.
  void insert_row(std::string_view id, std::string_view kind) {
    const auto locked = store.lock();
    locked.db()
        .prepare(
            "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,created_at_unix) VALUES(?1,?2,x'01',x'01',0)")
        .bind(1, id)
        .bind(2, kind)
        .run();
  }
  std::int64_t rows(std::string_view kind) {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT COUNT(*) FROM local_entries WHERE kind=?1");
    query.bind(1, kind);
    // COUNT(*) yields one row even when nothing matches, so a single step is enough and column 0
    // can be read without a check.
    query.step();
    return query.column_int(0);
  }

  fs::path recordings() const { return dirs().cache / "protected-audio"; }
  fs::path history_audio() const { return store.history_audio_dir(); }

  // A history record that owns a retained recording in history-audio.
  fs::path add_history_record(std::string_view id) {
    // The record owns two paths, the recording and its ".pending" neighbour, but only the first is
    // created. An owned path with no file behind it must therefore not count as a problem.
    insert_row(id, "history_v1");
    const fs::path wav = history_audio() / (std::string(id) + "-attempt.wav");
    touch(wav);
    history->records[std::string(id)].owned = {wav, fs::path(wav.string() + ".pending")};
    return wav;
  }

  template <class Slot, class Fake>
  static Fake* install(Slot& slot, std::unique_ptr<Fake> fake) {
    // The raw pointer has to be taken before the move, which leaves the unique_ptr empty. Slot is
    // a separate template parameter because it may hold a pointer to the fake's base type.
    Fake* raw = fake.get();
    slot = std::move(fake);
    return raw;
  }

  // Members are initialised in the order of declaration, and store and lock are references into
  // app, so app has to stay above them.
  AppContext app;
  const storage::LocalStore& store;
  storage::LocalDataLock& lock = app.local_data_lock;
  quorvel::testing::FakeHistory* history;
  quorvel::testing::FakeSession* session;
  quorvel::testing::FakeFileTasks* file_tasks;
  quorvel::testing::RecordingEvents* events;
};

// The order of the categories is part of the expected text. customStyles is listed as completed
// although style rows are left in place.
constexpr std::string_view kCompleteAnswer =
    R"({"outcome":"complete","completed":["temporaryResult","importCache","fileTasks","history","vocabulary",)"
    R"("snippets","customStyles","controlledAudio"],"issues":[]})";

TEST_F(CleanupTest, EmptyInstallAnswersCompleteWithEveryCategoryInOrder) {
  EXPECT_EQ(run(), kCompleteAnswer);
  // The change event is sent once even when there was nothing to remove, and it carries a null
  // payload.
  ASSERT_EQ(events->emitted().size(), 1u);
  EXPECT_EQ(events->emitted()[0].first, "quorvel://local-data-changed");
  EXPECT_TRUE(events->emitted()[0].second.is_null());
}

TEST_F(CleanupTest, ClearsEveryCategoryAndItsFolders) {
  insert_row("v1", "vocabulary");
  insert_row("s1", "snippet");
  insert_row("style1", "style");
  insert_row("job1", "long_task_v2");
  add_history_record("h1");
  // The recordings folder does not exist until a test creates it, whereas add_history_record
  // writes straight into the history folder.
  fs::create_directories(recordings());
  touch(recordings() / kRecordingA);
  touch(recordings() / kRecordingB);
  session->holds_results = true;
  open_import_sessions(2);

  EXPECT_EQ(run(), kCompleteAnswer);
  for (auto kind : {"vocabulary", "snippet", "history_v1", "long_task_v2"}) EXPECT_EQ(rows(kind), 0) << kind;
  EXPECT_EQ(rows("style"), 1);  // custom styles are kept
  EXPECT_FALSE(fs::exists(recordings()));
  EXPECT_FALSE(fs::exists(history_audio()));
  EXPECT_FALSE(session->holds_results);
  EXPECT_EQ(session->broadcasts, 1);
  EXPECT_EQ(app.imports.session_count(), 0u);
  EXPECT_EQ(file_tasks->clears, 1);
}

// The arrange function gets the folder to spoil and a file outside it, which serves as a link
// target whose survival can be checked.
struct StrayCase {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& outside)> arrange;
};

const StrayCase kStrayCases[] = {
    {"name with a middle part that is no UUID",
     [](const fs::path& f, const fs::path&) { touch(f / "retry-not-a-uuid.qaudio"); }},
    {"file of another name", [](const fs::path& f, const fs::path&) { touch(f / "notes.txt"); }},
    {"subfolder with a recording name",
     [](const fs::path& f, const fs::path&) { fs::create_directory(f / kRecordingB); }},
    {"link with a recording name",
     [](const fs::path& f, const fs::path& outside) { fs::create_symlink(outside, f / kRecordingB); }},
};

TEST_F(CleanupTest, ForeignEntryInTheRecordingsFolderKeepsTheWholeFolder) {
  // Both folders are removed at the start of each round, so one stray entry cannot affect the
  // result of the next case.
  for (const auto& c : kStrayCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::remove_all(history_audio());  // removing its empty folder would count as removing something
    fs::create_directories(recordings());
    touch(recordings() / kRecordingA);
    const fs::path outside = home.path() / "outside.bin";
    touch(outside);
    c.arrange(recordings(), outside);

    // The outcome is "failed" because there is an issue and nothing was removed. An issue beside
    // some removal gives "partial", and no issue gives "complete".
    EXPECT_EQ(run(), R"({"outcome":"failed","completed":["temporaryResult","importCache","fileTasks","history",)"
                     R"("vocabulary","snippets","customStyles"],)"
                     R"("issues":[{"category":"controlledAudio","code":"OWNERSHIP_UNVERIFIED"}]})");
    // The recording has a valid name and still survives, which shows that every entry is checked
    // before the first one is deleted.
    EXPECT_TRUE(fs::exists(recordings() / kRecordingA));
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST_F(CleanupTest, LinkedRecordingsFolderIsNotFollowed) {
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  touch(elsewhere / kRecordingA);
  fs::create_directories(recordings().parent_path());
  fs::create_directory_symlink(elsewhere, recordings());
  // This row gives the cleanup something it can remove, so the refused folder makes the outcome
  // "partial" and not "failed".
  insert_row("v1", "vocabulary");

  const std::string answer = run();
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("outcome":"partial")"));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"({"category":"controlledAudio","code":"OWNERSHIP_UNVERIFIED"})"));
  EXPECT_TRUE(fs::exists(elsewhere / kRecordingA));
  EXPECT_TRUE(fs::is_symlink(recordings()));
}

// The recording of h1 is owned, but one unknown file beside it stops the whole history step. Rows
// and files have to stay together, since rows deleted alone would leave recordings that no record
// claims.
TEST_F(CleanupTest, UnownedHistoryFileKeepsTheFolderAndTheRowsButOtherCategoriesClear) {
  const fs::path wav = add_history_record("h1");
  touch(history_audio() / "unknown.wav");
  insert_row("job1", "long_task_v2");
  insert_row("v1", "vocabulary");

  EXPECT_EQ(run(), R"({"outcome":"partial","completed":["temporaryResult","importCache","fileTasks","vocabulary",)"
                   R"("snippets","customStyles","controlledAudio"],)"
                   R"("issues":[{"category":"history","code":"OWNERSHIP_UNVERIFIED"}]})");
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_EQ(rows("history_v1"), 1);
  // Rows of kind long_task_v2 are cleared with the history category, so they stay when that step
  // is refused even though fileTasks is reported as completed.
  EXPECT_EQ(rows("long_task_v2"), 1);
  EXPECT_EQ(rows("vocabulary"), 0);
  // The fake was never asked to clear rows, so the ownership check comes before any change to the
  // database.
  EXPECT_EQ(history->row_clears, 0);

  // With nothing else to remove the same problem is a failure.
  EXPECT_THAT(run(), ::testing::StartsWith(R"({"outcome":"failed")"));
}

TEST_F(CleanupTest, LinkedHistoryFolderIsNotFollowed) {
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  touch(elsewhere / "kept.wav");
  // The real folder has to go first, because a link cannot be created under a name that is taken.
  fs::remove_all(history_audio());
  fs::create_directory_symlink(elsewhere, history_audio());
  insert_row("h1", "history_v1");

  EXPECT_THAT(run(), ::testing::HasSubstr(R"("issues":[{"category":"history","code":"OWNERSHIP_UNVERIFIED"}])"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept.wav"));
  EXPECT_EQ(rows("history_v1"), 1);
}

// One state of the history folder and its rows, with the issue codes and the removed flag that the
// step must return for it.
struct HistoryCase {
  const char* name;
  std::function<void(CleanupTest&)> arrange;
  std::vector<std::string> issues;
  // This is independent of the issues: when the rows cannot be cleared, the step reports an error
  // and still says that something was removed.
  bool removed;
};

// A file is deleted only if a readable record claims it, and a plain audio path must also be
// accepted by the store. One unreadable record is enough to refuse, since its files could not be
// told from foreign ones. A claimed file that is missing, or a row whose record is gone, does not
// block the step.
const HistoryCase kHistoryCases[] = {
    {"a record that cannot be read",
     [](CleanupTest& t) {
       t.add_history_record("h1");
       t.insert_row("h2", "history_v1");
       t.history->unreadable.insert("h2");
     },
     {"OWNERSHIP_UNVERIFIED"},
     false},
    {"an older record's accepted plain audio file",
     [](CleanupTest& s) {
       s.insert_row("h1", "history_v1");
       const fs::path audio = s.history_audio() / "h1.wav";
       touch(audio);
       s.history->records["h1"].plain_audio = audio;
       s.history->accepted_audio.insert(audio);
     },
     {},
     true},
    {"an older record's plain audio path the store does not accept",
     [](CleanupTest& s) {
       s.insert_row("h1", "history_v1");
       const fs::path audio = s.history_audio() / "h1.wav";
       touch(audio);
       s.history->records["h1"].plain_audio = audio;
     },
     {"OWNERSHIP_UNVERIFIED"},
     false},
    {"an older record whose plain audio file is gone",
     [](CleanupTest& s) {
       s.insert_row("h1", "history_v1");
       s.history->records["h1"].plain_audio = s.history_audio() / "h1.wav";
     },
     {},
     true},
    {"a record that no longer exists is skipped", [](CleanupTest& t) { t.insert_row("gone", "history_v1"); }, {}, true},
    {"recording rows that cannot be cleared",
     [](CleanupTest& s) {
       s.add_history_record("h1");
       s.insert_row("job1", "long_task_v2");
       s.history->rows_fail = true;
     },
     {"LOCAL_RECORD_DELETE_FAILED"},
     true},
    {"a subfolder in history-audio",
     [](CleanupTest& t) { fs::create_directory(t.history_audio() / "sub"); },
     {"OWNERSHIP_UNVERIFIED"},
     false},
};

TEST_F(CleanupTest, HistoryOwnershipAndRowClearing) {
  for (const auto& c : kHistoryCases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the store lock before the arrange function runs, because
      // insert_row takes that lock itself.
      const auto locked = store.lock();
      locked.db().execute("DELETE FROM local_entries");
    }
    fs::remove_all(history_audio());
    // An earlier case may have removed the folder, and the arrange functions expect it to exist.
    fs::create_directories(history_audio());
    *history = quorvel::testing::FakeHistory{};
    // The fake is reset by assignment, so the history pointer and the slot in app remain valid,
    // but the assignment also wipes the store pointer set in the constructor.
    history->store = &store;
    c.arrange(*this);
    // This calls the history step alone, so the removed flag can be read directly and is not mixed
    // with the results of other categories.
    const Step step = clear_for_cleanup(store, *history, "history");
    EXPECT_EQ(step.issues, c.issues);
    EXPECT_EQ(step.removed, c.removed);
  }
}

TEST_F(CleanupTest, StoreCategoriesReportDatabaseFailures) {
  {
    const auto locked = store.lock();
    // Without the table the history step cannot learn which files are owned, so it reports
    // ownership and not a failed deletion. Vocabulary and snippets have only rows to delete and
    // report that, while the remaining categories still complete.
    locked.db().execute("DROP TABLE local_entries");
  }
  EXPECT_EQ(run(), R"({"outcome":"failed","completed":["temporaryResult","importCache","fileTasks","customStyles",)"
                   R"("controlledAudio"],"issues":[{"category":"history","code":"OWNERSHIP_UNVERIFIED"},)"
                   R"({"category":"vocabulary","code":"LOCAL_RECORD_DELETE_FAILED"},)"
                   R"({"category":"snippets","code":"LOCAL_RECORD_DELETE_FAILED"}]})");
  // The table is gone here too, yet the code is a different one: "style" is refused as a category
  // and is not reported as a database failure.
  EXPECT_EQ(clear_for_cleanup(store, *history, "style").issues, std::vector<std::string>{"CLEANUP_CATEGORY_INVALID"});
}

TEST_F(CleanupTest, FileTaskIssuesBelongToTheirCategory) {
  // The fake returns this step as its result, with one issue and nothing removed; the cleanup has
  // to pass the code on unchanged under "fileTasks".
  file_tasks->answer = Step{{"FILE_TASK_BUSY"}, false};
  EXPECT_THAT(run(), ::testing::EndsWith(R"("issues":[{"category":"fileTasks","code":"FILE_TASK_BUSY"}]})"));
}

TEST_F(CleanupTest, ImportSessionAloneIsClearedAndComplete) {
  open_import_sessions(1);
  EXPECT_EQ(run(), kCompleteAnswer);
  EXPECT_EQ(app.imports.session_count(), 0u);
}

TEST_F(CleanupTest, FailedEventDoesNotChangeTheAnswer) {
  events->fails = true;
  // The data is already gone when the event is sent, so a failure to announce it must not turn a
  // finished cleanup into an error.
  EXPECT_EQ(run(), kCompleteAnswer);
  // The lock was released all the same.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// One reason to refuse the cleanup, expressed as a single flag on the fixture.
struct BusyCase {
  const char* name;
  std::function<void(CleanupTest&)> arrange;
};

const BusyCase kBusyCases[] = {
    {"a session at work", [](CleanupTest& t) { t.session->busy = true; }},
    {"an update being installed", [](CleanupTest& t) { t.app.update_installing = true; }},
    {"a file task at work", [](CleanupTest& t) { t.file_tasks->running = true; }},
};

TEST_F(CleanupTest, WorkInProgressAnswersBusyAndChangesNothing) {
  // The data is set up once for all the cases. Since a refused cleanup changes nothing, the same
  // counts must still hold in the third round.
  insert_row("v1", "vocabulary");
  open_import_sessions(1);
  session->holds_results = true;
  for (const auto& c : kBusyCases) {
    SCOPED_TRACE(c.name);
    // Resetting all three flags leaves only the one set by arrange, so each reason is shown to be
    // enough by itself.
    session->busy = false;
    app.update_installing = false;
    file_tasks->running = false;
    c.arrange(*this);
    EXPECT_EQ(code_of([&] { run(); }), "LOCAL_DATA_BUSY");
    EXPECT_THAT(events->emitted(), IsEmpty());
    EXPECT_EQ(rows("vocabulary"), 1);
    EXPECT_EQ(app.imports.session_count(), 1u);
    EXPECT_TRUE(session->holds_results);
    // The session and file task checks come before the first step that clears, so even a running
    // file task leaves the results and the import session in place.
    EXPECT_EQ(file_tasks->clears, 0);
    EXPECT_TRUE(lock.try_lock());  // released again
    lock.unlock();
  }
}

// The cleanup needs the lock exclusively, so a single shared holder is enough to refuse it. It
// answers at once and does not wait, and the zero count of session checks shows that the lock is
// tried first.
TEST_F(CleanupTest, HeldLocalDataLockAnswersBusyWithoutAskingTheSession) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    if (exclusive) lock.lock();
    else lock.lock_shared();
    EXPECT_EQ(code_of([&] { run(); }), "LOCAL_DATA_BUSY");
    if (exclusive) lock.unlock();
    else lock.unlock_shared();
  }
  EXPECT_EQ(session->checks, 0);
  EXPECT_THAT(events->emitted(), IsEmpty());
}

TEST_F(CleanupTest, LocalDataReadersAreRefusedWhileTheCleanupRuns) {
  // Runs a probe from inside the file task step, which places the reader in the middle of a
  // cleanup without a second thread or any timing.
  struct ProbingFileTasks final : FileTaskActivity {
    bool busy() const override { return false; }
    bool has_work() const override { return false; }
    Step clear_for_cleanup() override {
      probe();
      return {};
    }
    void delete_history_tasks(std::string_view) override {}
    std::function<void()> probe;
  };
  auto probing = std::make_unique<ProbingFileTasks>();
  std::string reader_code;
  // The probe has to be set before the move below, after which probing is null. It stores the code
  // for later, because the answer of run() would not show it.
  probing->probe = [&] { reader_code = code_of([&] { local_data_read(app); }); };
  // This destroys the fixture's fake, so file_tasks must not be used from here to the end of the
  // test.
  app.file_tasks = std::move(probing);
  run();
  EXPECT_EQ(reader_code, "LOCAL_DATA_BUSY");
  // The same read succeeds once the cleanup is over, so the refusal came from the cleanup holding
  // the lock.
  EXPECT_NO_THROW(local_data_read(app));
}

// The project directories of the process point into the test's home while this lives.
class ScopedHome {
 public:
  // The four XDG variables are cleared because they would take precedence over HOME. The
  // environment belongs to the whole process, so no other thread should be reading it meanwhile.
  explicit ScopedHome(const fs::path& home) {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. The
      // optional keeps an unset variable apart from one set to an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again, not set to empty.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CleanupTest, CommandAnswersTheOutcomeOrTheBusyAndBreakdownCodes) {
  // Declared first so that it is destroyed last and the test home stays in force for all the calls
  // below.
  const ScopedHome scoped(home.path());
  const auto registry = commands::application_commands();
  fs::create_directories(recordings());
  touch(recordings() / kRecordingA);
  const auto call = [&] { return commands::Invoker(registry, &app).invoke("clear_local_data", "{}"); };

  const commands::Answer done = call();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(json::write(done.value), kCompleteAnswer);
  EXPECT_FALSE(fs::exists(recordings()));

  session->busy = true;
  const commands::Answer busy = call();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(json::write(busy.value), R"("LOCAL_DATA_BUSY")");

  // Throws something that is not a Failure, to show that an unexpected exception reaches the page
  // as one general code and not as its own text.
  struct BrokenSession final : SessionActivity {
    std::optional<bool> clear_results_if_idle(const std::function<bool()>&) override {
      throw std::logic_error("broken invariant");
    }
  };
  // Replaces the fake session, after which the session pointer is no longer valid. The busy flag
  // goes away with it.
  app.session = std::make_unique<BrokenSession>();
  const commands::Answer broken = call();
  EXPECT_EQ(json::write(broken.value), R"("LOCAL_DATA_CLEANUP_FAILED")");
  // The exception passed through the cleanup while it held the lock, so this shows that unwinding
  // releases it.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// ---- the folder step on its own -----------------------------------------------------------------

class OwnedFolderTest : public ::testing::Test {
 protected:
  OwnedFolderTest() { fs::create_directories(folder); }
  quorvel::testing::TempDir dir;
  // Must stay below dir, whose path it uses when the members are initialised.
  fs::path folder = dir.path() / "owned";
};

TEST_F(OwnedFolderTest, FolderSwappedForALinkAfterTheProofDeletesOnlyInTheCheckedFolder) {
  const fs::path moved = dir.path() / "moved";
  const fs::path decoy = dir.path() / "decoy";
  fs::create_directories(decoy);
  touch(folder / "a");
  touch(decoy / "a");
  bool swapped = false;
  // The callback is the ownership check, called for an entry before anything is deleted. Swapping
  // the folder on its first call puts the change exactly between the check and the deletion.
  const Step step = clear_owned_folder(folder, [&](const DirectoryHandle::Entry&) {
    if (!swapped) {
      fs::rename(folder, moved);
      fs::create_directory_symlink(decoy, folder);
      swapped = true;
    }
    return true;
  });
  EXPECT_FALSE(fs::exists(moved / "a"));  // the checked folder's file went
  EXPECT_TRUE(fs::exists(decoy / "a"));   // the link's target was not touched
  EXPECT_TRUE(fs::is_symlink(folder));    // nor was the link removed as a folder
  // The file is deleted through the handle of the folder that was opened, but the folder's own
  // path now names a link, so removing the folder fails and is reported.
  EXPECT_EQ(step.issues, std::vector<std::string>{"CONTROLLED_AUDIO_DELETE_FAILED"});
  EXPECT_TRUE(step.removed);
}

TEST_F(OwnedFolderTest, DeletionFailuresAreReportedOnceAndVanishedFilesIgnored) {
  touch(folder / "a");
  touch(folder / "b");
  const Step step = clear_owned_folder(folder, [&](const DirectoryHandle::Entry& entry) {
    if (entry.name == "a") fs::remove(folder / "a");     // already gone when its turn comes
    else fs::create_directories(folder / "late" / "x");  // keeps the folder from being removed
    return true;
  });
  // The vanished "a" adds no issue, so the one code comes from the folder that "late" keeps from
  // being empty. The flag below is true because "b" was deleted.
  EXPECT_EQ(step.issues, std::vector<std::string>{"CONTROLLED_AUDIO_DELETE_FAILED"});
  EXPECT_TRUE(step.removed);
  EXPECT_FALSE(fs::exists(folder / "b"));
}

TEST_F(OwnedFolderTest, MissingFolderIsNothingToDo) {
  // The callback would refuse any entry, so a result without issues shows that it was not asked. A
  // missing parent is treated like a missing folder.
  const Step step = clear_owned_folder(dir.path() / "none" / "deeper", [](const auto&) { return false; });
  EXPECT_THAT(step.issues, IsEmpty());
  EXPECT_FALSE(step.removed);
}

// The arrange function builds a layout under base and returns the path to check; an empty issue
// means that the path is accepted.
struct RootCase {
  const char* name;
  std::function<fs::path(const fs::path& base)> arrange;
  std::optional<std::string> issue;
};

// A path may end in parts that do not exist yet, but a link at any level below base is refused,
// even when it points to a real directory or to nothing. The name of 300 characters exceeds the
// usual limit of 255, so the lookup itself fails and gets a read error in place of an ownership
// one.
const RootCase kRootCases[] = {
    {"real directories",
     [](const fs::path& b) {
       fs::create_directories(b / "x/y");
       return b / "x/y";
     },
     std::nullopt},
    {"missing tail", [](const fs::path& b) { return b / "missing/deeper"; }, std::nullopt},
    {"the folder is a link",
     [](const fs::path& b) {
       fs::create_directories(b / "real");
       fs::create_directory_symlink(b / "real", b / "link");
       return b / "link";
     },
     "OWNERSHIP_UNVERIFIED"},
    {"an ancestor is a link",
     [](const fs::path& b) {
       fs::create_directories(b / "real/child");
       fs::create_directory_symlink(b / "real", b / "link");
       return b / "link/child";
     },
     "OWNERSHIP_UNVERIFIED"},
    {"a file where a folder belongs",
     [](const fs::path& b) {
       touch(b / "file");
       return b / "file/child";
     },
     "OWNERSHIP_UNVERIFIED"},
    {"a dangling link",
     [](const fs::path& b) {
       fs::create_directory_symlink(b / "nowhere", b / "dangling");
       return b / "dangling";
     },
     "OWNERSHIP_UNVERIFIED"},
    {"a name too long to inspect", [](const fs::path& b) { return b / std::string(300, 'n'); },
     "CONTROLLED_AUDIO_READ_FAILED"},
};

TEST_F(OwnedFolderTest, RootCheck) {
  for (const auto& c : kRootCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own base folder named after it, so names such as "link" and "real" can
    // repeat. A case name must therefore be usable as a single folder name, without a slash.
    const fs::path base = dir.path() / c.name;
    fs::create_directories(base);
    EXPECT_EQ(validate_root(c.arrange(base)), c.issue);
  }
}

}  // namespace
}  // namespace quorvel::local_data_cleanup
