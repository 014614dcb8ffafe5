// The long-dictation journal in the local store: one sealed row of kind "long_task_v2" per
// journal record, inserted once and then rewritten on every change, listed newest first with
// expiry after a day, and deleted by id. Each statement takes the store mutex for its own
// duration; failures throw quorvel::Failure (the sealing codes, "LOCAL_DATABASE_FAILED",
// "JSON_INVALID", "LONG_TASK_CANCELLED", "LONG_TASK_INVALID").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "src/long_tasks/record.hpp"
#include "src/runtime/clock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::long_tasks {

struct LongTaskLimits {
  std::int64_t max_age_seconds = 86'400;  // a record exactly this old is still kept
};

// The fixed title sealed into every journal row; nothing reads it back.
inline constexpr std::string_view kLongTaskTitle = "Long task recovery";

// Seals the record and inserts its row (`insert`, when the journal is created; an existing id
// fails with the database's constraint error) or replaces the body of its row. An update that
// finds no row fails with "LONG_TASK_CANCELLED" and creates nothing.
void write_long_task(const storage::LocalStore& store, const long_tasks::Record& record, bool insert);

// Every journal, newest first by creation time. The first row that does not open, parse or carry
// its own id fails the whole call and nothing is deleted; then, with the store released between
// deletions, records older than the limit are deleted and left out.
std::vector<Record> read_long_tasks(const storage::LocalStore& store,
                                    const runtime::Clock& clock = runtime::Clock::system(),
                                    const LongTaskLimits& limits = {});

// Deletes the journal row `id`; a missing row is no error and rows of other kinds are untouched.
void delete_long_task(const storage::LocalStore& store, std::string_view id);

}  // namespace quorvel::long_tasks
