// The plain flag rows of the store: the one-time consent to cloud processing of imported audio
// (table audio_import_preferences, created on first use) and the completion of onboarding (row
// onboarding_v1 of local_settings). Each operation takes the store mutex for its whole duration;
// database failures throw quorvel::Failure "LOCAL_DATABASE_FAILED: <the database's text>".
#pragma once

#include <string_view>

#include "src/storage/local_store.hpp"

namespace quorvel::storage {

// True only for a stored cloud_consent of exactly 1; creates the table when it is missing.
bool cloud_consent(const LocalStore& store);

// Moves onboarding_v1 to 1 (inserting it when missing); completing twice changes nothing.
void complete_onboarding(const LocalStore& store);

// What onboarding_v1 says: 0 (or no row) "required", 1 "completed", 2 "legacy" (a database older
// than the row). Reads with a statement of its own; throws "ONBOARDING_STATE_READ_FAILED" when the
// read fails or the value is no non-negative integer, "ONBOARDING_STATE_INVALID" above 2, and
// logs neither.
std::string_view onboarding_state(const LocalStore& store);

// Sets cloud_consent to 1 on a locked connection, creating the table when it is missing.
void store_cloud_consent(Connection& db);

}  // namespace quorvel::storage
