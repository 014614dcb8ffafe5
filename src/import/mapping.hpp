// What an import writes and how a table's columns map to it: the target (vocabulary pairs or
// snippets), the column of each field, and the mapping suggested from a table's header names.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::import {

enum class ImportTarget { Vocabulary, Snippets };

// The store entry kind an import target writes: "vocabulary" or "snippet".
std::string_view entry_kind(ImportTarget target);

// The 0-based column of each field; none for a field without one.
struct ImportFieldMapping {
  std::optional<std::uint64_t> original;
  std::optional<std::uint64_t> correction;
  std::optional<std::uint64_t> trigger;
  std::optional<std::uint64_t> content;
  friend bool operator==(const ImportFieldMapping&, const ImportFieldMapping&) = default;
};

namespace suggest_mapping {

// The first column whose header, trimmed, lower-cased and without spaces, hyphens and underscores,
// is one of `synonyms`.
std::optional<std::uint64_t> find(std::span<const std::string> columns, std::span<const std::string_view> synonyms);

}  // namespace suggest_mapping

// The fields of the target suggested from the header names; the other target's fields stay none.
ImportFieldMapping suggested_mapping(ImportTarget target, std::span<const std::string> columns);

}  // namespace quorvel::import
