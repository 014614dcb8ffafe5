/*
 * Checks Markdown reading from the inside out: one line split into cells, one cell normalized,
 * then a whole text turned into tables. The whole-text tests go through tables_of, which copies
 * the parsed tables into plain structs so that rows and their line numbers, counted from 1,
 * compare by value. A table starts with a header of at least two cells followed by a separator row
 * with the same number of cells.
 */
#include "src/import/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failure_of.hpp"

namespace quorvel::import {
namespace {

using Cells = std::vector<std::string>;

struct SplitCase {
  std::string_view line;
  Cells cells;
};
const SplitCase kSplitCases[] = {
    {"no bar at all", {}},
    {"| a | b |", {"a", "b"}},
    {"a | b", {"a", "b"}},
    {"  | a |  ", {"a"}},
    {"|", {""}},
    {"||", {""}},
    {"| a || b |", {"a", "", "b"}},
    {R"(| a \| b | c\\d |)", {"a | b", R"(c\d)"}},
    {R"(| \n and \t | x |)", {R"(\n and \t)", "x"}},
    {R"(| trailing \|)", {R"(trailing \)"}},  // the escaped bar is taken as the closing one
    {R"(| a | b\)", {"a", R"(b\)"}},
    {"| one<br>two | x<br />y<br/>z |", {"one\ntwo", "x\ny\nz"}},
    {"| <BR> | <br > |", {"<BR>", "<br >"}},
};

TEST(SplitMarkdownRow, CellsEscapesAndLineBreaks) {
  for (const auto& c : kSplitCases) EXPECT_EQ(split_markdown_row(c.line), c.cells) << c.line;
}

TEST(NormalizeMarkdownCell, TrimsBeforeReplacingAndNotAfter) {
  // Trimming leaves "a<br>", and the newline made from it then stays at the end. A second trim
  // would lose it and make the next cell empty.
  EXPECT_EQ(normalize_markdown_cell("  a<br>  "), "a\n");
  EXPECT_EQ(normalize_markdown_cell(" <br /> "), "\n");
}

struct Table {
  std::string id;
  std::string name;
  Cells columns;
  std::vector<std::pair<std::uint64_t, Cells>> rows;
};

std::vector<Table> tables_of(std::string_view text) {
  std::vector<Table> out;
  for (const ParsedSource& s : read_markdown(text)) {
    Table t{s.id, s.name, s.columns, {}};
    for (const SourceRow& row : s.rows) {
      Cells cells;
      // Asks by index up to the header's width, so a copied row has one cell per column however
      // the row stores them.
      for (std::size_t c = 0; c < s.columns.size(); ++c) cells.emplace_back(row.cell(c));
      t.rows.emplace_back(row.line, cells);
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(ReadMarkdown, SeparatorRowsDecideWhatIsATable) {
  // Two hyphens are too few for a separator cell; three pass, with a colon allowed at either end.
  EXPECT_TRUE(tables_of("| a | b |\n| -- | -- |\n| 1 | 2 |\n").empty());
  EXPECT_TRUE(tables_of("| a | b |\n| --- |\n| 1 | 2 |\n").empty());  // cell counts differ
  EXPECT_TRUE(tables_of("| a |\n| --- |\n| 1 |\n").empty());          // one column
  EXPECT_TRUE(tables_of("| a | b |\n| -:- | --- |\n").empty());       // a colon inside
  const auto aligned = tables_of("| a | b |\n|:---:| ---: |\n| 1 | 2 |\n");
  ASSERT_EQ(aligned.size(), 1u);
  EXPECT_EQ(aligned[0].rows, (std::vector<std::pair<std::uint64_t, Cells>>{{3, {"1", "2"}}}));
}

TEST(ReadMarkdown, ATableEndsAtALineOfFewerThanTwoCellsWhichMayStartTheNext) {
  const auto tables = tables_of(
      "Intro text\r\n"
      "| Trigger | Content |\r\n"
      "| --- | --- |\r\n"
      "| sig | Best \\| regards<br>Ann |\r\n"
      "| one |\r\n"
      "| --- | --- |\r\n"
      "| Original | Correct to |\n"
      "| --- | --- |\n"
      "| k8s | Kubernetes |");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].id, "table-1");
  EXPECT_EQ(tables[0].name, "表格 1");
  EXPECT_EQ(tables[0].columns, (Cells{"Trigger", "Content"}));
  EXPECT_EQ(tables[0].rows, (std::vector<std::pair<std::uint64_t, Cells>>{{4, {"sig", "Best | regards\nAnn"}}}));
  EXPECT_EQ(tables[1].id, "table-2");
  EXPECT_EQ(tables[1].name, "表格 2");
  EXPECT_EQ(tables[1].columns, (Cells{"Original", "Correct to"}));
  EXPECT_EQ(tables[1].rows, (std::vector<std::pair<std::uint64_t, Cells>>{{9, {"k8s", "Kubernetes"}}}));
}

TEST(ReadMarkdown, ABlankHeaderGivesWayToTheFirstDataRow) {
  const auto tables = tables_of("|  |  |\n| --- | --- |\n| from | to |\n| a | b |\n");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].columns, (Cells{"from", "to"}));
  EXPECT_EQ(tables[0].rows, (std::vector<std::pair<std::uint64_t, Cells>>{{4, {"a", "b"}}}));
}

TEST(ReadMarkdown, AHeaderWithoutRowsIsATableAndAnEmptyTableFailsTheReading) {
  const auto tables = tables_of("| a | b |\n| --- | --- |\n");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_TRUE(tables[0].rows.empty());
  // The second table has a blank header and no row to take its place. That fails the whole
  // reading, although the first table is good.
  EXPECT_EQ(quorvel::testing::code_of([] { read_markdown("| a | b |\n| --- | --- |\n\n|  |  |\n| --- | --- |\n"); }),
            "IMPORT_FILE_EMPTY");
}

}  // namespace
}  // namespace quorvel::import
