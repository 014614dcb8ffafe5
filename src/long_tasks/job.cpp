/*
 * Keeps one journal record in memory and, when there is a store, in its row. Changes go through
 * update, which holds the mutex from the live check to the row write, so close waits for a running
 * change and later ones are refused.
 */
#include "src/long_tasks/job.hpp"

#include <atomic>
#include <chrono>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "base/uuid.hpp"
#include "src/long_tasks/rows.hpp"

namespace quorvel::long_tasks {

struct Job::Shared {
  // Members are initialized in declaration order, so the id is copied before the record is moved
  // from.
  Shared(Record initial, std::optional<storage::LocalStore> store_in)
      : id(initial.id), record(std::move(initial)), store(std::move(store_in)) {}

  const std::string id;
  mutable Mutex mutex;
  Record record QV_GUARDED_BY(mutex);
  // Atomic so that live() can read it without the mutex.
  std::atomic<bool> live{true};
  const std::optional<storage::LocalStore> store;
};

Job Job::create(std::optional<storage::LocalStore> store, const settings::DictationSettings& settings,
                const runtime::Clock& clock) {
  Record record;
  record.id = uuid::hyphenated(uuid::random_v4());
  record.created_at = runtime::unix_seconds(clock);
  record.settings = settings;
  if (store) long_tasks::write_long_task(*store, record, true);
  return Job(std::make_shared<Shared>(std::move(record), std::move(store)));
}

void Job::update(const Change& change) const {
  MutexLock lock(shared_->mutex);
  if (!shared_->live.load(std::memory_order_acquire)) throw Failure("LONG_TASK_CANCELLED");
  // Working on a copy means a change that throws halfway leaves the record untouched.
  Record copy = shared_->record;
  change(copy);
  if (!within_text_limit(copy)) throw Failure("LONG_TASK_TEXT_LIMIT");
  std::exception_ptr write_error;
  if (shared_->store) {
    try {
      long_tasks::write_long_task(*shared_->store, copy, false);
    } catch (...) { write_error = std::current_exception(); }
  }
  shared_->record = std::move(copy);
  if (write_error) std::rethrow_exception(write_error);
}

void Job::claim_delivery() const {
  update([](Record& record) {
    // Check and mark run under one lock, so of two threads claiming at once only one succeeds.
    if (record.delivery_claimed) throw Failure("LONG_TASK_DELIVERY_CLAIMED");
    record.delivery_claimed = true;
    record.phase = phase::kDeliveryClaimed;
  });
}

void Job::fail() const {
  update([](Record& record) { record.phase = phase::kFailed; });
}

void Job::close() const {
  MutexLock lock(shared_->mutex);
  // Cleared before the delete, so the job stays closed even if deleting the row fails.
  shared_->live.store(false, std::memory_order_release);
  if (shared_->store) long_tasks::delete_long_task(*shared_->store, shared_->id);
}

Record Job::record() const {
  MutexLock lock(shared_->mutex);
  return shared_->record;
}

bool Job::live() const noexcept { return shared_->live.load(std::memory_order_acquire); }

const std::string& Job::id() const noexcept { return shared_->id; }

}  // namespace quorvel::long_tasks
