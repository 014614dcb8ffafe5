// The handle of one dictation's journal (`long_tasks::Job`): the record behind its own mutex, a
// live flag and, for a saved journal, the local store its row lives in. Copies share everything.
// Any thread may change the job; the record's mutex is held across the row write (lock order: the
// record's mutex before the store's), so the row and the record change in the same order.
// Failures throw quorvel::Failure ("LONG_TASK_CANCELLED", "LONG_TASK_TEXT_LIMIT",
// "LONG_TASK_DELIVERY_CLAIMED", or the store's error).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/long_tasks/record.hpp"
#include "src/runtime/clock.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::long_tasks {

class Job {
 public:
  using Change = std::function<void(Record&)>;

  // A new record (random id, the clock's time, phase "capturing") and, with a store, its row; a
  // failed insert is the error and no job exists.
  static Job create(std::optional<storage::LocalStore> store, const settings::DictationSettings& settings,
                    const runtime::Clock& clock = runtime::Clock::system());

  // Applies `change` to a copy of the record: refused while the job is closed or when the copy
  // breaks the text limit (the record stays as it was); otherwise the copy is written to the row
  // and becomes the record whatever the write's outcome, whose error is then rethrown.
  void update(const Change& change) const;
  // Marks the delivery as begun ("deliveryClaimed"); a second claim fails and writes nothing.
  void claim_delivery() const;
  void fail() const;
  // Clears the live flag and, with a store, deletes the row.
  void close() const;

  Record record() const;
  bool live() const noexcept;
  const std::string& id() const noexcept;

 private:
  struct Shared;
  explicit Job(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::long_tasks
