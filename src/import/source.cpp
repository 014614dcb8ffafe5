/*
 * Turns a reader's raw rows into a table with a named header and sparse data rows. Limits are
 * checked on computed sizes before the column list is allocated, so a very wide header with few
 * cells is refused cheaply. Both the header walk and the cell lookup rely on cells being in
 * ascending column order.
 */
#include "src/import/source.hpp"

#include <algorithm>
#include <limits>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::import {
namespace {

constexpr std::string_view kColumnPrefix = "Column ";

// A row with no stored cells is blank too, since all_of is true for an empty range.
bool blank(const RawRow& row) {
  return std::all_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return text::is_blank(c.text); });
}

// Sticks at the maximum instead of wrapping, so an oversized total cannot pass a limit check as a
// small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// The decimal digits of all the numbers 1 to n together.
std::uint64_t digits_up_to(std::uint64_t n) {
  // Adds one block per digit count: for 120 that is 9 * 1 + 90 * 2 + 21 * 3 = 252.
  std::uint64_t total = 0;
  for (std::uint64_t low = 1, digits = 1; low <= n; low *= 10, ++digits) {
    // Dividing n rather than multiplying low avoids overflow in the last block, and the break
    // below stops before low is multiplied again.
    const std::uint64_t high = low > n / 10 ? n : low * 10 - 1;
    total = saturating_add(total, (high - low + 1) * digits);
    if (high == n) break;
  }
  return total;
}

std::string column_name(std::uint64_t position) { return std::string(kColumnPrefix) + std::to_string(position); }

// The byte length of all header names, worked out without making them, so that the volume check
// comes before anything as wide as the header is allocated.
std::uint64_t header_bytes(const RawRow& header, std::uint64_t column_count) {
  std::uint64_t total = 0;
  std::uint64_t named = 0;
  std::uint64_t named_digits = 0;  // of the positions that keep their own name
  for (const Cell& cell : header.cells) {
    const std::string_view trimmed = text::trim(cell.text);
    if (trimmed.empty()) continue;
    total = saturating_add(total, trimmed.size());
    ++named;
    named_digits += decimal_digits(std::uint64_t{cell.column} + 1);
  }
  // For the header "Name" over 3 columns, two names are generated: 4 + 2 * 7 + (3 - 1) = 20 bytes,
  // the length of "Name", "Column 2" and "Column 3".
  const std::uint64_t generated = column_count - named;
  return saturating_add(total,
                        saturating_add(generated * kColumnPrefix.size(), digits_up_to(column_count) - named_digits));
}

}  // namespace

void RawRow::push(std::string text) {
  if (!text.empty()) cells.push_back({static_cast<std::uint32_t>(width), std::move(text)});
  ++width;
}

std::string_view SourceRow::cell(std::size_t column) const noexcept {
  // Binary search for the first cell at or after the column; a gap lands on a later cell and reads
  // as empty. The view points into this row.
  const auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                   [](const Cell& c, std::size_t wanted) { return c.column < wanted; });
  if (it == cells.end() || it->column != column) return {};
  return it->text;
}

ParsedSource source_from_matrix(std::string id, std::string name, std::vector<RawRow> rows, const ReadLimits& limits) {
  // Must come first: the header is the first row left, and the row count below subtracts 1 from a
  // non-empty list.
  std::erase_if(rows, blank);
  if (rows.empty()) throw Failure("IMPORT_FILE_EMPTY");

  std::uint64_t column_count = 0;
  for (const RawRow& row : rows) column_count = std::max(column_count, row.width);
  if (column_count == 0) throw Failure("IMPORT_HEADER_REQUIRED");
  const std::size_t data_rows = rows.size() - 1;
  if (data_rows > limits.data_rows) throw Failure("IMPORT_TOO_MANY_ROWS");

  std::uint64_t volume = header_bytes(rows.front(), column_count);
  for (std::size_t r = 1; r < rows.size(); ++r)
    for (const Cell& cell : rows[r].cells) volume = saturating_add(volume, cell.text.size());
  if (volume > limits.cell_bytes) throw Failure("IMPORT_PARSED_DATA_TOO_LARGE");

  ParsedSource source{std::move(id), std::move(name), {}, {}};
  source.columns.reserve(column_count);
  // Steps through the stored header cells alongside the column count, and waits on a cell until
  // its column comes up.
  auto named = rows.front().cells.begin();
  for (std::uint64_t column = 0; column < column_count; ++column) {
    std::string_view header;
    if (named != rows.front().cells.end() && named->column == column) header = text::trim((named++)->text);
    source.columns.push_back(header.empty() ? column_name(column + 1) : std::string(header));
  }
  source.rows.reserve(data_rows);
  // The line number is carried over, so dropped blank rows do not shift the reported positions.
  for (std::size_t r = 1; r < rows.size(); ++r) source.rows.push_back({rows[r].line, std::move(rows[r].cells)});
  return source;
}

}  // namespace quorvel::import
