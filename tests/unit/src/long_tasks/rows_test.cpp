/*
 * Tests how long tasks are stored as sealed rows: inserting and updating through one write
 * function, listing, and deleting. The flag passed to the write chooses between insert and update,
 * and neither falls back to the other. Listing is not a pure read: it deletes expired rows, but
 * only when all rows could be read, so the tests count rows separately to see what a listing left
 * behind. A manual clock fixes the present, which makes ages exact to the second.
 */
#include "src/long_tasks/rows.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::long_tasks {
namespace {

using long_tasks::Record;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;

class LongTaskRows : public testing::StoreTest {
 protected:
  LongTaskRows() : store(open_store()), clock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {}

  static Record record(std::string id, std::int64_t created_at) {
    Record r;
    r.id = std::move(id);
    r.created_at = created_at;
    r.raw = "recognised text";
    return r;
  }

  // Besides returning the ids in listing order, this call removes expired rows from the store.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& r : read_long_tasks(store, clock)) ids.push_back(r.id);
    return ids;
  }

  // Counts in the table directly, because a listing would itself delete expired rows or fail on
  // unreadable ones. The query is declared after the lock and is therefore destroyed before the
  // lock is released.
  std::int64_t row_count() {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT COUNT(*) FROM local_entries WHERE kind='long_task_v2'");
    query.step();
    return query.column_int(0);
  }

  storage::LocalStore store;
  runtime::ManualClock clock;
};

TEST_F(LongTaskRows, UpdateRewritesTheBodyAndKeepsTheCreationTime) {
  Record r = record("a", kNow - 5);
  write_long_task(store, r, true);
  r.phase = "textPending";
  r.text_outputs = {"first", "second"};
  r.created_at = kNow;  // not mirrored by an update
  write_long_task(store, r, false);

  const auto listed = read_long_tasks(store, clock);
  ASSERT_EQ(listed.size(), 1u);
  // The record is read from the body, which carries the new created_at, while the column checked
  // below still holds kNow - 5.
  EXPECT_EQ(listed[0], r);
  const auto locked = store.lock();
  auto query = locked.db().prepare("SELECT created_at_unix, keyboard_enabled, title_cipher FROM local_entries");
  ASSERT_TRUE(query.step());
  EXPECT_EQ(query.column_int(0), kNow - 5);
  EXPECT_EQ(query.column_int(1), 0);
  EXPECT_EQ(open_field(locked.key(), "long_task_v2", "a", storage::SealedField::Title, query.column_blob(2)),
            "Long task recovery");
}

TEST_F(LongTaskRows, UpdateAfterDeleteIsCancelledAndCreatesNothing) {
  const Record r = record("a", kNow);
  write_long_task(store, r, true);
  long_tasks::delete_long_task(store, "a");
  EXPECT_EQ(testing::code_of([&] { write_long_task(store, r, false); }), "LONG_TASK_CANCELLED");
  EXPECT_EQ(row_count(), 0);
}

TEST_F(LongTaskRows, SecondInsertFailsAndKeepsTheFirstRow) {
  Record first = record("a", kNow);
  write_long_task(store, first, true);
  Record second = first;
  second.raw = "other";
  // Inserting an id that exists is a database failure and not an overwrite; the listing below
  // still returns the first text.
  EXPECT_EQ(testing::code_of([&] { write_long_task(store, second, true); }), "LOCAL_DATABASE_FAILED");
  EXPECT_EQ(read_long_tasks(store, clock), std::vector<Record>{first});
}

TEST_F(LongTaskRows, UpdateNeverTouchesARowOfAnotherKind) {
  {
    // The block gives the lock back before the calls below use the store.
    const auto locked = store.lock();
    locked.db().execute("INSERT INTO local_entries VALUES('a','snippet',x'00',x'00',0,1)");
  }
  // The id matches but the kind does not, so the update finds no row of its own and reports the
  // same code as after a deletion. The delete that follows must likewise spare the snippet.
  EXPECT_EQ(testing::code_of([&] { write_long_task(store, record("a", kNow), false); }), "LONG_TASK_CANCELLED");
  long_tasks::delete_long_task(store, "a");
  const auto locked = store.lock();
  auto query = locked.db().prepare("SELECT COUNT(*) FROM local_entries WHERE id='a'");
  query.step();
  EXPECT_EQ(query.column_int(0), 1);
}

TEST_F(LongTaskRows, ListsNewestFirstAndExpiresAfterExactlyADay) {
  EXPECT_TRUE(listed_ids().empty());
  // An age of exactly 86,400 seconds is kept and 86,401 is expired. A time in the future is kept
  // too and sorts first.
  write_long_task(store, record("day-old", kNow - 86'400), true);
  write_long_task(store, record("future", kNow + 3'600), true);
  write_long_task(store, record("expired", kNow - 86'401), true);
  write_long_task(store, record("fresh", kNow - 10), true);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"future", "fresh", "day-old"}));
  // Four rows were written; the listing above removed the expired one.
  EXPECT_EQ(row_count(), 3);
}

TEST_F(LongTaskRows, AgeSaturatesForTheExtremeTimes) {
  // kNow minus the smallest int64 is larger than an int64 can hold, so a plain subtraction would
  // overflow. The saturated age is far above a day and the row expires, while the largest time
  // gives a negative age and stays.
  write_long_task(store, record("oldest", std::numeric_limits<std::int64_t>::min()), true);
  write_long_task(store, record("latest", std::numeric_limits<std::int64_t>::max()), true);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"latest"});
}

TEST_F(LongTaskRows, DeletingAnUnknownIdSucceeds) {
  EXPECT_EQ(testing::code_of([&] { long_tasks::delete_long_task(store, "missing"); }), "none");
}

// A bad row fails the whole listing, and the listing then deletes nothing, not even expired rows.
class UnreadableLongTaskRow : public LongTaskRows {
 protected:
  // These two rows plus the one added by put_body make the three that expect_listing_fails_with
  // counts. The expired row is there to be wrongly deleted.
  void SetUp() override {
    write_long_task(store, record("expired", kNow - 100'000), true);
    write_long_task(store, record("good", kNow), true);
  }

  // The body is sealed for sealed_for and the title for id, so a test can store a body under a row
  // that it was not sealed for. The creation time kNow - 1 keeps the row from expiring.
  void put_body(std::string_view id, std::string_view sealed_for, std::string_view plaintext) {
    const auto locked = store.lock();
    const auto body = seal_field(locked.key(), "long_task_v2", sealed_for, storage::SealedField::Body, plaintext);
    const auto title = seal_field(locked.key(), "long_task_v2", id, storage::SealedField::Title, "Long task recovery");
    locked.db()
        .prepare("INSERT INTO local_entries VALUES(?1,'long_task_v2',?2,?3,0,?4)")
        .bind(1, id)
        .bind(2, title)
        .bind(3, body)
        .bind(4, kNow - 1)
        .run();
  }

  void expect_listing_fails_with(std::string_view code) {
    EXPECT_EQ(testing::code_of([&] { read_long_tasks(store, clock); }), code);
    // Three rows prove that the expired one is still there after the failure.
    EXPECT_EQ(row_count(), 3);
  }
};

TEST_F(UnreadableLongTaskRow, BodySealedForAnotherRow) {
  // Sealing binds the row's id: the body made for "good" does not open under "copy", although its
  // content is valid.
  put_body("copy", "good", long_tasks::to_text(record("good", kNow)));
  expect_listing_fails_with("LOCAL_DECRYPTION_FAILED");
}

TEST_F(UnreadableLongTaskRow, BodyOfAnotherJournal) {
  // This body opens, since it was sealed for its own row, but the record inside is named "good"
  // and the row "foreign". That mismatch has a code of its own.
  put_body("foreign", "foreign", long_tasks::to_text(record("good", kNow)));
  expect_listing_fails_with("LONG_TASK_INVALID");
}

TEST_F(UnreadableLongTaskRow, BodyThatIsNoRecord) {
  put_body("broken", "broken", R"({"id":"broken"})");
  expect_listing_fails_with("JSON_INVALID");
}

TEST_F(UnreadableLongTaskRow, ListingKeepsFailingUntilTheRowIsDeleted) {
  put_body("broken", "broken", "[]");
  expect_listing_fails_with("JSON_INVALID");
  expect_listing_fails_with("JSON_INVALID");
  // Deletion works by id and does not need a readable body, so it is the way out of a failing
  // listing. The next listing then succeeds and also drops the expired row.
  long_tasks::delete_long_task(store, "broken");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace quorvel::long_tasks
