/*
 * Checks import sessions from creation through preview and paging to commit, cancel or expiry.
 * Most tests use one table of 250 rows and a manual clock, so idle times of many minutes pass
 * without waiting. A session must be previewed before it can be paged or committed, and
 * begin_commit keeps it busy until end_commit either removes or frees it. Commands on a session
 * that no longer exists report it as expired, whatever ended it.
 */
#include "src/import/manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::import {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::code_of;

// 250 snippet rows; the first 12 of every 25 have no content (120 invalid), the others are new.
SharedSource mixed_table() {
  auto source = std::make_shared<ParsedSource>(ParsedSource{"csv-1", "CSV", {"Trigger", "Content"}, {}});
  for (std::uint32_t i = 0; i < 250; ++i) {
    SourceRow row{i + 2, {{0, "t" + std::to_string(i)}}};
    // In each block of 25 the remainders 12 to 24 get content. That makes 13 new rows a block and
    // 130 over the ten blocks.
    if (i % 25 >= 12) row.cells.push_back({1, "content"});
    source->rows.push_back(std::move(row));
  }
  return source;
}

// Columns 0 and 1 are the trigger and the content in mixed_table, and the first two fields stay
// unset.
const ImportFieldMapping kTriggerContentColumns{{}, {}, 0, 1};

// The clock is declared before the manager, so it exists when the manager is built from it and is
// destroyed after it.
class Sessions : public ::testing::Test {
 protected:
  // Brings a session to the state in which it can be paged or committed. A commit must later name
  // the same policy.
  std::string previewed(DuplicatePolicy policy = DuplicatePolicy::Skip) {
    const std::string id = imports.create(ImportTarget::Snippets, {mixed_table()});
    imports.finish_preview(id, "csv-1", kTriggerContentColumns, policy, {}, 0);
    return id;
  }

  runtime::ManualClock clock;
  ImportManager imports{clock, SessionTimes{900s, 5ms}};
};

TEST_F(Sessions, IdsAreRandomVersionFourUuids) {
  const std::string a = imports.create(ImportTarget::Vocabulary, {});
  const std::string b = imports.create(ImportTarget::Vocabulary, {});
  EXPECT_NE(a, b);
  const auto parsed = uuid::parse(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(uuid::hyphenated(*parsed), a);
  // Eight digits, a hyphen, four digits and a second hyphen come first, so index 14 holds the
  // version digit.
  EXPECT_EQ(a[14], '4');
}

TEST_F(Sessions, PagesClampTheirOffsetAndSize) {
  const std::string id = previewed();
  struct Case {
    std::uint64_t offset, limit;
    std::optional<ImportRowStatus> status;
    std::uint64_t total, start, rows;
  };
  // An offset past the end is pulled back to the total, so 1000 becomes 120 with no rows. A limit
  // of 0 becomes 1, and 500 becomes 200. From offset 100 only 20 of the 120 invalid rows are left.
  const Case cases[] = {
      {0, 50, std::nullopt, 250, 0, 50},
      {1000, 10, ImportRowStatus::Invalid, 120, 120, 0},
      {0, 0, ImportRowStatus::Invalid, 120, 0, 1},
      {0, 500, std::nullopt, 250, 0, 200},
      {100, 500, ImportRowStatus::Invalid, 120, 100, 20},
      {0, 10, ImportRowStatus::Update, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const PreviewPage page = imports.page(id, c.offset, c.limit, c.status);
    EXPECT_EQ(page.total, c.total) << c.offset << " " << c.limit;
    EXPECT_EQ(page.offset, c.start) << c.offset << " " << c.limit;
    EXPECT_EQ(page.rows.size(), c.rows) << c.offset << " " << c.limit;
  }
  // Filtered rows keep their order and their row numbers.
  const PreviewPage invalid = imports.page(id, 10, 3, ImportRowStatus::Invalid);
  EXPECT_EQ(invalid.rows[0].row_number, 12u);
  EXPECT_EQ(invalid.rows[2].row_number, 27u);  // rows 14 to 26 are new
  EXPECT_EQ(invalid.rows[0].message, "IMPORT_INVALID_CONTENT");
}

TEST_F(Sessions, PagingNeedsAPreviewOfALiveSession) {
  const std::string id = imports.create(ImportTarget::Snippets, {mixed_table()});
  EXPECT_EQ(code_of([&] { imports.page(id, 0, 10, std::nullopt); }), "IMPORT_PREVIEW_REQUIRED");
  // An id that was never issued gets the same code as an expired one.
  EXPECT_EQ(code_of([&] { imports.page(uuid::hyphenated(uuid::random_v4()), 0, 10, std::nullopt); }),
            "IMPORT_SESSION_EXPIRED");
}

// Two waits of 899 seconds exceed the limit together, but the page call between them starts the
// time again. The last wait shows the boundary: exactly 900 seconds is already too long.
TEST_F(Sessions, ACommandThatFindsTheSessionRestartsItsIdleTime) {
  const std::string id = previewed();
  clock.advance(899s);
  imports.page(id, 0, 1, std::nullopt);
  clock.advance(899s);
  EXPECT_EQ(imports.begin_preview(id), ImportTarget::Snippets);
  clock.advance(900s);
  EXPECT_EQ(code_of([&] { imports.page(id, 0, 1, std::nullopt); }), "IMPORT_SESSION_EXPIRED");
}

TEST_F(Sessions, TheJanitorDropsIdleSessionsButNotBusyOnes) {
  const std::string idle = previewed();
  const std::string committing = previewed();
  imports.begin_commit(committing, DuplicatePolicy::Skip);
  clock.advance(900s);
  // Sessions are dropped in the background, so the test has to wait for the count to fall. The
  // committing session is just as old and must be the one that remains.
  EXPECT_TRUE(testing::eventually([&] { return imports.session_count() == 1; }));
  EXPECT_EQ(code_of([&] { imports.begin_preview(idle); }), "IMPORT_SESSION_EXPIRED");
  // The commit fails: the session is free again, touched now.
  imports.end_commit(committing, false);
  // The clock has not moved since the 900 seconds passed, so this works only because end_commit
  // restarted the idle time.
  EXPECT_EQ(imports.page(committing, 0, 1, std::nullopt).total, 250u);
}

TEST_F(Sessions, CommitStepsInOrder) {
  const std::string id = imports.create(ImportTarget::Snippets, {mixed_table()});
  EXPECT_EQ(code_of([&] { imports.begin_commit(id, DuplicatePolicy::Skip); }), "IMPORT_PREVIEW_REQUIRED");
  imports.finish_preview(id, "csv-1", kTriggerContentColumns, DuplicatePolicy::Skip, {}, 0);
  // The policy decides what the preview shows, so committing under another one would do something
  // the user has not seen. A new preview with that policy is needed first.
  EXPECT_EQ(code_of([&] { imports.begin_commit(id, DuplicatePolicy::Overwrite); }), "IMPORT_PREVIEW_STALE");
  imports.finish_preview(id, "csv-1", kTriggerContentColumns, DuplicatePolicy::Overwrite, {}, 0);
  const CommitWork work = imports.begin_commit(id, DuplicatePolicy::Overwrite);
  EXPECT_EQ(work.source->id, "csv-1");
  EXPECT_EQ(work.mapping, kTriggerContentColumns);
  EXPECT_EQ(work.target, ImportTarget::Snippets);

  // While it commits: no second commit or preview, no cancel, but paging goes on.
  EXPECT_EQ(code_of([&] { imports.begin_commit(id, DuplicatePolicy::Overwrite); }), "IMPORT_SESSION_BUSY");
  EXPECT_EQ(code_of([&] { imports.finish_preview(id, "csv-1", kTriggerContentColumns, DuplicatePolicy::Skip, {}, 0); }),
            "IMPORT_SESSION_BUSY");
  // Cancelling a busy session is ignored without an error. The page call after it proves that the
  // session is still there.
  imports.cancel(id);
  EXPECT_EQ(imports.page(id, 0, 1, std::nullopt).total, 250u);

  // A successful commit ends the session, so the same import cannot be committed twice.
  imports.end_commit(id, true);
  EXPECT_EQ(code_of([&] { imports.page(id, 0, 1, std::nullopt); }), "IMPORT_SESSION_EXPIRED");
}

TEST_F(Sessions, PreviewChecksTheSourceAndTheMapping) {
  const std::string id = imports.create(ImportTarget::Snippets, {mixed_table()});
  // Source ids are compared with their case, so "CSV-1" does not find "csv-1".
  EXPECT_EQ(code_of([&] { imports.finish_preview(id, "CSV-1", kTriggerContentColumns, DuplicatePolicy::Skip, {}, 0); }),
            "IMPORT_SOURCE_NOT_FOUND");
  EXPECT_EQ(code_of([&] {
              // The table has columns 0 and 1 only, so a content column of 2 is out of range.
              imports.finish_preview(id, "csv-1", {{}, {}, 0, 2}, DuplicatePolicy::Skip, {}, 0);
            }),
            "IMPORT_MAPPING_INVALID");
  // A failed preview keeps none.
  EXPECT_EQ(code_of([&] { imports.page(id, 0, 1, std::nullopt); }), "IMPORT_PREVIEW_REQUIRED");
  const PlanCounts counts = imports.finish_preview(id, "csv-1", kTriggerContentColumns, DuplicatePolicy::Skip, {}, 0);
  // All 250 rows are counted, 130 of them new and 120 invalid.
  EXPECT_EQ(counts, (PlanCounts{250, 130, 0, 0, 120}));
}

TEST_F(Sessions, CancelAndClear) {
  const std::string a = previewed();
  const std::string b = previewed();
  imports.cancel(a);
  imports.cancel(a);  // already gone: no failure
  imports.cancel(uuid::hyphenated(uuid::random_v4()));
  EXPECT_EQ(imports.session_count(), 1u);
  imports.begin_commit(b, DuplicatePolicy::Skip);
  // Unlike cancel, this also removes a session that is committing. The result tells whether there
  // was anything to remove, so the second call gives false.
  EXPECT_TRUE(imports.clear_idle());  // busy or not
  EXPECT_FALSE(imports.clear_idle());
  // The commit ends after its session was cleared, which must neither fail nor bring the session
  // back.
  imports.end_commit(b, false);  // the cleared session stays gone
  EXPECT_EQ(imports.session_count(), 0u);
}

}  // namespace
}  // namespace quorvel::import
