/*
 * Feeds small CSV texts to read_csv and compares the columns, line numbers and cells of the
 * resulting table, then checks the failure codes. The cases sit in one table, and rows_of turns
 * each parsed source into plain rows that can be compared directly.
 */
#include "src/import/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failure_of.hpp"

namespace quorvel::import {
namespace {

using quorvel::testing::code_of;

// A row as the test writes it: its line and every cell up to the table's width.
struct Row {
  std::uint64_t line;
  std::vector<std::string> cells;
};

// Asks each row for as many cells as the table has columns, not as many as the row holds, so short
// rows show their padding as empty strings.
std::vector<Row> rows_of(const ParsedSource& source) {
  std::vector<Row> out;
  for (const SourceRow& row : source.rows) {
    Row r{row.line, {}};
    for (std::size_t c = 0; c < source.columns.size(); ++c) r.cells.emplace_back(row.cell(c));
    out.push_back(std::move(r));
  }
  return out;
}

// Each expected row is a pair of the line on which its record starts and its cells.
struct CsvCase {
  const char* name;
  std::string_view text;
  std::vector<std::string> columns;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> rows;
};

const CsvCase kCsvCases[] = {
    {"quoted fields keep doubled quotes and line breaks, and lines count inside quotes",
     "h1,h2\n\"a\"\"b\",\"c\nd\"\ne,f\n",
     {"h1", "h2"},
     {{2, {"a\"b", "c\nd"}}, {4, {"e", "f"}}}},
    {"quoting switches on anywhere in a field", "h\nab\"c,d\"e\n", {"h"}, {{2, {"abc,de"}}}},
    {"a quote closing at the very end completes the field", "h\n\"x\"", {"h"}, {{2, {"x"}}}},
    {"a lone carriage return ends a record, CRLF is one line break",
     "h\rone\r\ntwo\n",
     {"h"},
     {{2, {"one"}}, {3, {"two"}}}},
    {"a carriage return inside quotes is text and no line", "h\n\"a\rb\"\nc\n", {"h"}, {{2, {"a\rb"}}, {3, {"c"}}}},
    {"a header alone is a table without rows", "Trigger,Content\r\n", {"Trigger", "Content"}, {}},
    {"ragged rows are padded, a blank header cell is named by its position",
     "a,,c\n1,2\n1\n",
     {"a", "Column 2", "c"},
     {{2, {"1", "2", ""}}, {3, {"1", "", ""}}}},
    {"the widest data row sets the columns", "a\n1,2,3\n", {"a", "Column 2", "Column 3"}, {{2, {"1", "2", "3"}}}},
    {"empty and blank lines are dropped, cells are not trimmed", "\n h \n\n , \n x \n", {"h"}, {{5, {" x "}}}},
    {"a last record without a line break counts", "h\nlast", {"h"}, {{2, {"last"}}}},
};

TEST(ReadCsv, Records) {
  for (const auto& c : kCsvCases) {
    SCOPED_TRACE(c.name);
    const ParsedSource source = read_csv(c.text);
    EXPECT_EQ(source.id, "csv-1");
    EXPECT_EQ(source.name, "CSV");
    EXPECT_EQ(source.columns, c.columns);
    const auto rows = rows_of(source);
    // The loop below indexes both lists, so a wrong count has to stop the test here.
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].line, c.rows[i].first) << i;
      EXPECT_EQ(rows[i].cells, c.rows[i].second) << i;
    }
  }
}

TEST(ReadCsv, Failures) {
  EXPECT_EQ(code_of([] { read_csv("h\n\"open\n"); }), "IMPORT_CSV_UNCLOSED_QUOTE");
  EXPECT_EQ(code_of([] { read_csv("h\n\"a\"\""); }), "IMPORT_CSV_UNCLOSED_QUOTE");  // a doubled quote stays open
  // Lines with nothing but spaces count as blank, so this text is as empty as the one without any
  // bytes.
  EXPECT_EQ(code_of([] { read_csv("\n\r\n  \n"); }), "IMPORT_FILE_EMPTY");
  EXPECT_EQ(code_of([] { read_csv(""); }), "IMPORT_FILE_EMPTY");
}

}  // namespace
}  // namespace quorvel::import
