/*
 * Checks how raw rows become a table with named columns, and where the limits on row count and
 * text volume fall. Small builders make `RawRow` values with chosen line numbers, most cases hand
 * them straight to `source_from_matrix`, and the last goes through `read_csv`. Failures are
 * compared by code, so each limit is tried at its exact value and just past it.
 */
#include "src/import/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/import/csv.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::import {
namespace {

using quorvel::testing::code_of;

RawRow row(std::uint64_t line, std::vector<std::string> cells) {
  RawRow r{line, 0, {}};
  for (auto& c : cells) r.push(std::move(c));
  return r;
}

std::vector<RawRow> header_and_rows(std::size_t data_rows, const std::string& cell = "x") {
  std::vector<RawRow> rows{row(1, {"h"})};
  for (std::size_t i = 0; i < data_rows; ++i) rows.push_back(row(i + 2, {cell}));
  return rows;
}

TEST(SourceFromMatrix, DropsBlankRowsKeepsLinesAndNamesBlankHeaders) {
  const ParsedSource s = source_from_matrix(
      "csv-1", "CSV",
      {row(1, {" ", "\u3000"}), row(2, {}), row(3, {" Term ", " ", ""}), row(4, {" a ", "", "", ""}), row(5, {""})});
  EXPECT_EQ(s.columns, (std::vector<std::string>{"Term", "Column 2", "Column 3", "Column 4"}));
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].line, 4u);
  // Header names are trimmed, but data cells keep their spaces.
  EXPECT_EQ(s.rows[0].cell(0), " a ");
  EXPECT_EQ(s.rows[0].cell(3), "");
  EXPECT_EQ(s.rows[0].cell(99), "");
}

TEST(SourceFromMatrix, RowLimitIsTenThousandDataRowsHoweverSmall) {
  EXPECT_EQ(source_from_matrix("t", "t", header_and_rows(10'000)).rows.size(), 10'000u);
  EXPECT_EQ(code_of([] { source_from_matrix("t", "t", header_and_rows(10'001)); }), "IMPORT_TOO_MANY_ROWS");
}

TEST(SourceFromMatrix, VolumeLimitCountsHeaderNamesAndDataCells) {
  // 24 MiB in all: the header "h" and three cells.
  const std::size_t limit = kReadLimits.cell_bytes;
  // The division leaves a remainder of 2, so the last cell is 2 bytes longer than the other two
  // and the total, with "h", lands exactly on the limit.
  const std::string third((limit - 1) / 3, 'x');
  std::vector<RawRow> rows{row(1, {"h"}), row(2, {third}), row(3, {third}),
                           row(4, {std::string(limit - 1 - 2 * third.size(), 'y')})};
  EXPECT_EQ(source_from_matrix("t", "t", rows).rows.size(), 3u);
  rows.back().cells.back().text.push_back('y');
  EXPECT_EQ(code_of([&] { source_from_matrix("t", "t", rows); }), "IMPORT_PARSED_DATA_TOO_LARGE");
}

TEST(SourceFromMatrix, GeneratedHeaderNamesCountTowardsTheVolume) {
  // "x", "Column 2" to "Column 9", "Column 10", "Column 11", then the data cell "y": 84 bytes.
  const std::vector<RawRow> rows = {row(1, {"x", "", "", "", "", "", "", "", "", "", ""}), row(2, {"y"})};
  // The sum is 1 for "x", 8 × 8 for columns 2 to 9, 2 × 9 for columns 10 and 11, and 1 for "y".
  ReadLimits limits;
  limits.cell_bytes = 84;
  EXPECT_EQ(source_from_matrix("t", "t", rows, limits).columns.back(), "Column 11");
  limits.cell_bytes = 83;
  EXPECT_EQ(code_of([&] { source_from_matrix("t", "t", rows, limits); }), "IMPORT_PARSED_DATA_TOO_LARGE");
}

TEST(SourceFromMatrix, ChecksEmptinessThenRowsThenVolume) {
  ReadLimits limits;
  limits.cell_bytes = 4;
  limits.data_rows = 2;
  EXPECT_EQ(code_of([&] { source_from_matrix("t", "t", {row(1, {" "})}, limits); }), "IMPORT_FILE_EMPTY");
  // Three rows of nine bytes break both limits, and the row count is the one reported.
  EXPECT_EQ(code_of([&] { source_from_matrix("t", "t", header_and_rows(3, "long cell"), limits); }),
            "IMPORT_TOO_MANY_ROWS");
  EXPECT_EQ(code_of([&] { source_from_matrix("t", "t", header_and_rows(2, "long cell"), limits); }),
            "IMPORT_PARSED_DATA_TOO_LARGE");
}

// A header of a million commas used to pad every data row to a million cells.
TEST(SourceFromMatrix, AWideHeaderDoesNotWidenTheRows) {
  std::string text = "a" + std::string(1'000'000, ',') + "\n";
  for (int i = 0; i < 10'000; ++i) text += "v\n";
  const ParsedSource s = read_csv(text);
  // A million commas separate 1,000,001 fields. Their names take about 12.9 million bytes, which
  // is still under the volume limit.
  EXPECT_EQ(s.columns.size(), 1'000'001u);
  EXPECT_EQ(s.columns.back(), "Column 1000001");
  ASSERT_EQ(s.rows.size(), 10'000u);
  EXPECT_EQ(s.rows[0].cells.size(), 1u);
  EXPECT_EQ(s.rows[0].cell(999'999), "");
  // Wider still, the generated names alone pass the volume limit; no name is made.
  EXPECT_EQ(code_of([] { read_csv("a" + std::string(2'000'000, ',') + "\nv\n"); }), "IMPORT_PARSED_DATA_TOO_LARGE");
}

}  // namespace
}  // namespace quorvel::import
