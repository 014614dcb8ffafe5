// What the import fuzz targets check of every table a reader answers: a named header, at most the
// rows and the bytes the limits allow, and sparse rows whose cells lie inside the header in
// ascending column order, all text valid UTF-8. Header-only.
#pragma once

#include <string>

#include "base/text.hpp"
#include "fuzz/contract.hpp"
#include "src/import/source.hpp"

namespace quorvel::fuzz {

// Every code a reader or source_from_matrix may answer.
inline constexpr std::initializer_list<std::string_view> kReaderCodes = {
    "IMPORT_TEXT_ENCODING_UNSUPPORTED", "IMPORT_CSV_UNCLOSED_QUOTE", "IMPORT_XLSX_INVALID",         "IMPORT_FILE_EMPTY",
    "IMPORT_HEADER_REQUIRED",           "IMPORT_TOO_MANY_ROWS",      "IMPORT_PARSED_DATA_TOO_LARGE"};

inline void require_table(const import::ParsedSource& source) {
  const import::ReadLimits& limits = import::kReadLimits;
  require(!source.columns.empty(), "a table has a column");
  require(source.rows.size() <= limits.data_rows, "a table has at most the row limit");
  std::uint64_t volume = 0;
  for (const std::string& name : source.columns) {
    require(!name.empty() && text::trim(name) == name, "header names are trimmed and never empty", name);
    require(text::valid_utf8(name), "header names are UTF-8");
    volume += name.size();
  }
  std::uint64_t previous_line = 0;
  for (const import::SourceRow& row : source.rows) {
    require(row.line > 0, "lines count from 1");
    require(row.line >= previous_line, "rows keep their order in the file");
    previous_line = row.line;
    std::uint64_t previous_column = 0;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      const import::Cell& cell = row.cells[i];
      require(cell.column < source.columns.size(), "a cell lies inside the header");
      require(i == 0 || cell.column > previous_column, "cells ascend by column");
      require(!cell.text.empty(), "empty cells are not stored");
      require(text::valid_utf8(cell.text), "cells are UTF-8");
      require(row.cell(cell.column) == cell.text, "a cell reads back by its column");
      previous_column = cell.column;
      volume += cell.text.size();
    }
  }
  require(volume <= limits.cell_bytes, "a table stays within the volume limit");
}

}  // namespace quorvel::fuzz
