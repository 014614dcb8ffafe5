// Loading the user's personalization from the local store: vocabulary, snippets and the newest
// stored style choice, read as one consistent picture under the store mutex. Thread-safe; blocking.
#pragma once

#include "src/personalization/personalization.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::personalization {

// Fails with the first failing read's code ("LOCAL_ENTRIES_READ_FAILED", a sealing code,
// "LOCAL_VOCABULARY_INVALID") or "LOCAL_STYLE_INVALID" for an unreadable newest style entry.
Personalization load_personalization(const storage::LocalStore& store);

}  // namespace quorvel::personalization
