// The import plan of one table under a column mapping and a duplicate policy: a status and reason
// for every data row, compared with the file's other rows and with the stored entries, the four
// counts, and the store writes in row order. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/entries/entries.hpp"
#include "src/import/mapping.hpp"
#include "src/import/source.hpp"

namespace quorvel::import {

enum class DuplicatePolicy { Skip, Overwrite };
enum class ImportRowStatus { New, Update, Duplicate, Invalid };

struct PlanLimits {
  std::int64_t entries_per_kind = 500;
};
inline constexpr PlanLimits kPlanLimits{};

struct ImportPreviewRow {
  std::uint64_t row_number = 0;
  std::optional<std::string> original;
  std::optional<std::string> correction;
  std::optional<std::string> trigger;
  std::optional<std::string> content;
  ImportRowStatus status = ImportRowStatus::Invalid;
  std::optional<std::string> message;  // the reason code of a row that is neither new nor an update
  friend bool operator==(const ImportPreviewRow&, const ImportPreviewRow&) = default;
};

struct ImportWrite {
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> entry_id;  // an update's entry
  bool keyboard_enabled = false;
  std::optional<storage::LocalEntry> matched;  // an update's entry as stored
};

struct PlanCounts {
  std::uint64_t total = 0;
  std::uint64_t new_count = 0;
  std::uint64_t update_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t invalid_count = 0;
  friend bool operator==(const PlanCounts&, const PlanCounts&) = default;
};

struct ImportPlan {
  std::vector<ImportPreviewRow> rows;
  std::vector<ImportWrite> writes;
  PlanCounts counts;
};

// "IMPORT_MAPPING_REQUIRED", "IMPORT_MAPPING_INVALID", "IMPORT_MAPPING_DUPLICATE_COLUMN", in this
// order, over all four fields; nothing when the mapping fits the target and the table.
std::optional<std::string_view> check_mapping(ImportTarget target, const ImportFieldMapping& mapping,
                                              std::uint64_t column_count);

// The plan of `source` against `existing` (the stored entries of the target's kind, newest first)
// and `existing_count` (how many there are). The mapping must have passed check_mapping.
ImportPlan prepare_preview(ImportTarget target, const ParsedSource& source, const ImportFieldMapping& mapping,
                           DuplicatePolicy policy, const std::vector<storage::LocalEntry>& existing,
                           std::int64_t existing_count, const PlanLimits& limits = kPlanLimits);

}  // namespace quorvel::import
