/*
 * Takes a job through its life against a real store: creation inserts a row, an update changes the
 * record in memory and its row, and closing removes the row and refuses later changes. The tests
 * compare two views, the record held by the job and the one read back from the store, because a
 * failed change may leave them different. Copies of a job share one state, and a job created
 * without a store keeps the same rules in memory.
 */
#include "src/long_tasks/job.hpp"

#include <gtest/gtest.h>

#include "src/long_tasks/rows.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::long_tasks {
namespace {

using testing::code_of;

class LongTaskJob : public testing::StoreTest {
 protected:
  LongTaskJob() : store(open_store()) {}

  // The record as its row holds it.
  std::optional<Record> stored(const Job& job) {
    // Goes through the normal listing instead of the job, so it shows what was really written. An
    // empty result means that the row is gone; callers that dereference the result rely on the row
    // being there.
    for (auto& r : long_tasks::read_long_tasks(store))
      if (r.id == job.id()) return r;
    return std::nullopt;
  }

  storage::LocalStore store;
};

TEST_F(LongTaskJob, CreationInsertsAFreshRecord) {
  // The listing below must be given this same clock: it drops tasks older than a day, and measured
  // against the real time this record would be long expired.
  const runtime::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  settings::DictationSettings settings;
  settings.text_model = "qwen3.8-flash";
  const Job job = Job::create(store, settings, clock);
  const Record r = job.record();
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.created_at, 1'700'000'000);
  EXPECT_EQ(r.phase, "capturing");
  EXPECT_EQ(r.settings, settings);
  EXPECT_EQ(long_tasks::read_long_tasks(store, clock), std::vector<Record>{r});
}

TEST_F(LongTaskJob, UpdateWritesTheRowAndTheRecord) {
  const Job job = Job::create(store, {});
  job.update([](Record& r) { r.text_outputs = {"done"}; });
  EXPECT_EQ(job.record().text_outputs, std::vector<std::string>{"done"});
  EXPECT_EQ(stored(job)->text_outputs, std::vector<std::string>{"done"});
}

TEST_F(LongTaskJob, TextLimitRefusesTheChangeAndKeepsTheRecord) {
  const Job job = Job::create(store, {});
  // Exactly kTextLimit bytes are accepted, and one more byte is refused. Unlike a change cancelled
  // for a missing row, a refused one is left out of the record in memory too.
  job.update([](Record& r) { r.raw.assign(kTextLimit, 'a'); });
  EXPECT_EQ(code_of([&] { job.update([](Record& r) { r.raw += 'a'; }); }), "LONG_TASK_TEXT_LIMIT");
  EXPECT_EQ(job.record().raw.size(), kTextLimit);
  EXPECT_EQ(stored(job)->raw.size(), kTextLimit);
}

TEST_F(LongTaskJob, RowDeletedUnderALiveJobCancelsTheNextChange) {
  const Job job = Job::create(store, {});
  long_tasks::delete_long_task(store, job.id());
  EXPECT_EQ(code_of([&] { job.update([](Record& r) { r.phase = "textPending"; }); }), "LONG_TASK_CANCELLED");
  // A missing row is noticed by the write and does not close the job, so live() stays true after
  // the cancelled change.
  EXPECT_TRUE(job.live());
  EXPECT_EQ(job.record().phase, "textPending");  // the record in memory holds the change
  EXPECT_FALSE(stored(job));
}

TEST_F(LongTaskJob, ClosedJobRefusesEveryChangeAndLosesItsRow) {
  const Job job = Job::create(store, {});
  const Job copy = job;
  job.close();
  EXPECT_FALSE(copy.live());
  // The refusal comes before the change is applied: the phase is still "capturing" below, whereas
  // a row deleted under a live job lets the change into memory.
  EXPECT_EQ(code_of([&] { copy.update([](Record& r) { r.phase = "x"; }); }), "LONG_TASK_CANCELLED");
  EXPECT_EQ(code_of([&] { copy.fail(); }), "LONG_TASK_CANCELLED");
  EXPECT_EQ(copy.record().phase, "capturing");
  EXPECT_FALSE(stored(job));
}

TEST_F(LongTaskJob, SecondDeliveryClaimFailsWithoutWriting) {
  const Job job = Job::create(store, {});
  job.claim_delivery();
  long_tasks::delete_long_task(store, job.id());  // a second write would now be cancelled
  // The code tells the order of the checks: had the second claim reached the store, the deleted
  // row would have given LONG_TASK_CANCELLED.
  EXPECT_EQ(code_of([&] { job.claim_delivery(); }), "LONG_TASK_DELIVERY_CLAIMED");
  EXPECT_EQ(job.record().phase, "deliveryClaimed");
}

TEST(LongTaskJobInMemory, ChangesSucceedWithoutAStoreUntilClosed) {
  const Job job = Job::create(std::nullopt, {});
  job.update([](Record& r) { r.raw = "text"; });
  job.fail();
  EXPECT_EQ(job.record().phase, "failed");
  job.close();
  // Even a change that does nothing is refused, so the closed state decides and not the content.
  EXPECT_EQ(code_of([&] { job.update([](Record&) {}); }), "LONG_TASK_CANCELLED");
}

}  // namespace
}  // namespace quorvel::long_tasks
