/*
 * Reads and writes single-row flags in two key/value tables of the store. The consent functions
 * create their table first, while the onboarding ones rely on the table made when the store was
 * opened. A missing row reads as no consent, or as onboarding still required.
 */
#include "src/storage/flags.hpp"

#include "base/failure.hpp"

namespace quorvel::storage {
namespace {

constexpr std::string_view kCreatePreferences =
    "CREATE TABLE IF NOT EXISTS audio_import_preferences(key TEXT PRIMARY KEY,value INTEGER NOT NULL)";

}  // namespace

// Takes a connection instead of the store because the caller already holds the store mutex, and a
// nested lock() would abort.
void store_cloud_consent(Connection& db) {
  db.execute(kCreatePreferences);
  db.execute(
      "INSERT INTO audio_import_preferences(key,value) VALUES('cloud_consent',1) ON CONFLICT(key) DO UPDATE SET "
      "value=1");
}

bool cloud_consent(const LocalStore& store) {
  const auto locked = store.lock();
  locked.db().execute(kCreatePreferences);
  auto query = locked.db().prepare("SELECT value FROM audio_import_preferences WHERE key='cloud_consent'");
  if (!query.step()) return false;
  if (query.column_type(0) != ColumnType::Integer)
    throw Failure(std::string(kDatabaseFailed), "cloud_consent is not an integer");
  return query.column_int(0) == 1;
}

void complete_onboarding(const LocalStore& store) {
  // The temporary lock lives until the statement ends. A stored 0 or 2 becomes 1, while a stored 1
  // is left unwritten.
  store.lock().db().execute(
      "INSERT INTO local_settings(key,value) VALUES('onboarding_v1',1) ON CONFLICT(key) DO UPDATE SET value=1 "
      "WHERE value!=1");
}

std::string_view onboarding_state(const LocalStore& store) {
  std::int64_t value = 0;
  try {
    const auto locked = store.lock();
    auto query = locked.db().prepare("SELECT value FROM local_settings WHERE key='onboarding_v1'");
    if (query.step()) {
      if (query.column_type(0) != ColumnType::Integer) throw Failure("ONBOARDING_STATE_READ_FAILED");
      // The catch below turns every failure here, database errors included, into the one read
      // code.
      value = query.column_int(0);
    }
  } catch (const std::exception&) { throw Failure("ONBOARDING_STATE_READ_FAILED"); }
  // A stored -1 is reported as a failed read, a stored 3 as an invalid state.
  if (value < 0) throw Failure("ONBOARDING_STATE_READ_FAILED");
  switch (value) {
    case 0: return "required";
    case 1: return "completed";
    case 2: return "legacy";
    default: throw Failure("ONBOARDING_STATE_INVALID");
  }
}

}  // namespace quorvel::storage
