/*
 * Collects bytes into fields, fields into records and records into a matrix in one pass, then
 * hands the matrix to source_from_matrix. The quoted flag decides whether commas and breaks are
 * data or structure.
 */
#include "src/import/csv.hpp"

#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace quorvel::import {

// Byte by byte: the characters that steer the reader are ASCII, which UTF-8 never uses inside a
// multi-byte character.
ParsedSource read_csv(std::string_view text, const ReadLimits& limits) {
  std::vector<RawRow> rows;
  RawRow record{1, 0, {}};
  std::string field;
  bool quoted = false;
  std::uint64_t line = 1;

  const auto end_field = [&] { record.push(std::exchange(field, {})); };
  const auto end_record = [&] {
    end_field();
    rows.push_back(std::exchange(record, RawRow{line + 1, 0, {}}));
    ++line;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
        continue;
      }
      if (c == '\n') ++line;
      field.push_back(c);
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case ',': end_field(); break;
      case '\n': end_record(); break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        end_record();
        break;
      default: field.push_back(c);
    }
  }
  if (quoted) throw Failure("IMPORT_CSV_UNCLOSED_QUOTE");
  // A last record without a line break still counts, while a break at the very end adds no empty
  // record.
  if (!field.empty() || record.width > 0) {
    end_field();
    rows.push_back(std::move(record));
  }
  return source_from_matrix("csv-1", "CSV", std::move(rows), limits);
}

}  // namespace quorvel::import
