// The history statements are fixed texts that recovery and other tools rely on byte for byte;
// these tests trace what the connection really runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "tests/support/history_fixture.hpp"

namespace quorvel::history {
namespace {

using namespace testing;

// Collects the text of each statement started on the fixture's connection, including those run by
// its helpers, so a test calls the history functions and then looks for exact texts in `ran`.
class HistoryStatementTexts : public HistoryTest {
 public:
  HistoryStatementTexts() { sqlite3_trace_v2(store.lock().db().handle(), SQLITE_TRACE_STMT, &record, &ran); }
  // The connection belongs to the base fixture and outlives `ran`, so the callback has to be
  // removed before that vector is destroyed.
  ~HistoryStatementTexts() override { sqlite3_trace_v2(store.lock().db().handle(), 0, nullptr, nullptr); }

  // sqlite3_sql returns the text with its placeholders unexpanded, so ids and encrypted bodies do
  // not affect the comparison.
  static int record(unsigned, void* context, void* statement, void*) {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
  bool ran_text(std::string_view text) const { return std::find(ran.begin(), ran.end(), text) != ran.end(); }

  std::vector<std::string> ran;
};

TEST_F(HistoryStatementTexts, InsertListRaiseAndDeleteRunTheirFixedTexts) {
  insert(plain("x"));
  list_history(store);
  raise();
  // The fresh id matches no row, yet both the lookup and the delete are expected to run.
  delete_history(store, new_id());
  EXPECT_TRUE(
      ran_text("INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix)\n"
               "             VALUES(?1,?2,?3,?4,0,?5) ON CONFLICT(id) DO NOTHING"));
  EXPECT_TRUE(
      ran_text("SELECT id,kind,title_cipher,body_cipher,created_at_unix FROM local_entries\n"
               "             WHERE kind IN ('history',?1) ORDER BY created_at_unix DESC,rowid DESC"));
  EXPECT_TRUE(
      ran_text("INSERT INTO local_settings(key,value) VALUES('history_audio_epoch',1) ON CONFLICT(key) DO "
               "UPDATE SET value=value+1"));
  EXPECT_TRUE(ran_text("SELECT kind,body_cipher FROM local_entries WHERE id=?1 AND kind=?2"));
  EXPECT_TRUE(ran_text("DELETE FROM local_entries WHERE id=?1 AND kind IN ('history',?2)"));
}

}  // namespace
}  // namespace quorvel::history
