// The user's entries (vocabulary pairs, snippets, stored style choices) as rows of local_entries
// with sealed title and body: the LocalEntry form, its checks, and the primitives that read, write
// and count them. The primitives work on a connection the caller has locked (LocalStore::lock) and
// take no lock themselves; the checks are pure. Failures throw quorvel::Failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "src/storage/sealed_blob.hpp"
#include "src/storage/sqlite.hpp"

namespace quorvel::entries {

struct LocalEntry {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  bool keyboard_enabled = false;
  std::int64_t created_at_unix = 0;
  friend bool operator==(const LocalEntry&, const LocalEntry&) = default;
};

struct EntryLimits {
  std::size_t title_bytes = 512;
  std::size_t body_bytes = 65536;
  std::size_t vocabulary_side_bytes = 256;
};
inline constexpr EntryLimits kEntryLimits{};

// Every entry of `kind`, opened and checked, newest first; the first bad row fails the whole read
// ("LOCAL_ENTRIES_READ_FAILED", the sealing codes, "LOCAL_VOCABULARY_INVALID").
std::vector<LocalEntry> read_entries_from(storage::Connection& db, const storage::RecordKey& key,
                                          std::string_view kind);

// Validates, seals and inserts or replaces the row `id` in every column, its kind included.
// The entry's own id and creation time are ignored.
LocalEntry write_entry(storage::Connection& db, const storage::RecordKey& key, std::string_view id,
                       std::int64_t created_at, const LocalEntry& entry);

std::int64_t entry_count(storage::Connection& db, std::string_view kind);

// "LOCAL_ENTRY_KIND_INVALID" unless the kind is exactly "style", "snippet", "history" or "vocabulary".
std::optional<Failure> validate_kind(std::string_view kind);
// The per-kind field checks, then the limits of every entry ("LOCAL_ENTRY_INVALID").
std::optional<Failure> validate_entry(const LocalEntry& entry);
// "LOCAL_VOCABULARY_INVALID" for a pair that breaks the stored-pair rules.
std::optional<Failure> validate_vocabulary(std::string_view source, std::string_view preferred);

}  // namespace quorvel::entries

template <>
struct quorvel::json::Record<quorvel::entries::LocalEntry> {
  using E = quorvel::entries::LocalEntry;
  static constexpr std::string_view name = "LocalEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &E::id), field("kind", &E::kind), field("title", &E::title), field("body", &E::body),
                      field("keyboardEnabled", &E::keyboard_enabled), field("createdAtUnix", &E::created_at_unix));
};
