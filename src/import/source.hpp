// The tables an import file holds, as every reader hands them on: raw rows (a line number and the
// cells a reader found) and the parsed source made of them by source_from_matrix, with its header
// named and its limits enforced. Rows are kept sparse and unpadded: a cell that is empty is not
// stored, and a row reads "" past its last cell, so that a wide header never multiplies into empty
// cells. Pure; any thread. Failures throw quorvel::Failure with an IMPORT_* code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::import {

struct ReadLimits {
  std::size_t data_rows = 10'000;             // per table
  std::uint64_t cell_bytes = 25'165'824;      // header names and data cells of one table
  std::size_t sheet_row_elements = 10'001;    // `row` elements of one worksheet
  std::uint64_t inflated_bytes = 50'331'648;  // recorded uncompressed sizes of a workbook's members
  std::uint32_t sheet_columns = 16'384;       // worksheet columns A to XFD
};
inline constexpr ReadLimits kReadLimits{};

// One non-empty cell of a row.
struct Cell {
  std::uint32_t column = 0;
  std::string text;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A row as a reader found it: `width` cells, of which the non-empty ones are in `cells` in
// ascending column order.
struct RawRow {
  std::uint64_t line = 0;
  std::uint64_t width = 0;
  std::vector<Cell> cells;

  // Appends the cell that comes next in the row (empty texts only widen it).
  void push(std::string text);
};

// A data row: its place in the file and its non-empty cells in ascending column order.
struct SourceRow {
  std::uint64_t line = 0;
  std::vector<Cell> cells;

  // The text of the 0-based `column`, "" when the row has none there.
  std::string_view cell(std::size_t column) const noexcept;
  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

struct ParsedSource {
  std::string id;    // "csv-1", "table-<n>", "sheet-<n>"
  std::string name;  // shown to the user
  std::vector<std::string> columns;
  std::vector<SourceRow> rows;
};

// The table of `rows`: blank rows dropped, the first remaining row as the header (trimmed, blank
// names "Column <position>"), the rest as data. "IMPORT_FILE_EMPTY", "IMPORT_HEADER_REQUIRED",
// "IMPORT_TOO_MANY_ROWS", "IMPORT_PARSED_DATA_TOO_LARGE", checked in this order.
ParsedSource source_from_matrix(std::string id, std::string name, std::vector<RawRow> rows,
                                const ReadLimits& limits = kReadLimits);

}  // namespace quorvel::import
