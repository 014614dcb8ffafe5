/*
 * Builds small workbooks in memory and checks what `parse_xlsx_sources` makes of them. Text
 * helpers write cell and row markup, `Workbook` zips it, and the parsed tables are flattened by
 * `rows_of` for comparison. The cases go from finding the sheets, through cell values and
 * positions, to size limits and damaged archives. Failures are compared by code, which separates
 * invalid input from input that is too large. `decode_xml_text` is also tested directly at the
 * end.
 */
#include "src/import/xlsx.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/failure_of.hpp"
#include "tests/support/xlsx_fixture.hpp"

namespace quorvel::import {
namespace {

using quorvel::testing::code_of;
using quorvel::testing::Workbook;
using Cells = std::vector<std::string>;
using Rows = std::vector<std::pair<std::uint64_t, Cells>>;

// Pads each row to the full column count, because a stored row may hold fewer cells than the table
// has columns. Expected rows must therefore list the trailing empty cells as well.
Rows rows_of(const ParsedSource& source) {
  Rows rows;
  for (const SourceRow& row : source.rows) {
    Cells cells;
    for (std::size_t c = 0; c < source.columns.size(); ++c) cells.emplace_back(row.cell(c));
    rows.emplace_back(row.line, cells);
  }
  return rows;
}

// The one table of a workbook whose only sheet holds `rows`.
ParsedSource only_table(std::string_view rows, const std::vector<std::string>& strings = {}) {
  // A blank sheet gives no table at all, so the count is checked before `front()` is used.
  const auto sources = parse_xlsx_sources(Workbook::of_sheets({{"Data", std::string(rows)}}, strings).zip());
  if (sources.size() != 1) throw std::runtime_error("not one table");
  return sources.front();
}

// An empty reference or type leaves the attribute out altogether, which is a different case from
// an empty attribute. The value goes in unescaped, so tests can pass character references or
// broken markup through it.
std::string cell(std::string_view reference, std::string_view value, std::string_view type = "") {
  std::string out = "<c";
  if (!reference.empty()) out += R"( r=")" + std::string(reference) + R"(")";
  if (!type.empty()) out += R"( t=")" + std::string(type) + R"(")";
  return out + "><v>" + std::string(value) + "</v></c>";
}

// The number is text so that tests can write forms such as "+9" or "x"; an empty one leaves the
// `r` attribute out.
std::string row(std::string_view number, std::string_view cells) {
  return (number.empty() ? std::string("<row>") : R"(<row r=")" + std::string(number) + R"(">)") + std::string(cells) +
         "</row>";
}

// Two named columns, so a data row below it compares as at least two cells even when it fills only
// the first.
const std::string kHeader = row("1", cell("A1", "h1", "str") + cell("B1", "h2", "str"));

TEST(ParseXlsx, EmptySheetsAreSkippedAndSheetsKeepTheirPlaceInTheWorkbook) {
  // The first sheet holds only a space and the last has no rows, so neither gives a table. The
  // middle one is still "sheet-2": the id counts places in the workbook, not tables returned.
  const auto sources = parse_xlsx_sources(Workbook::of_sheets({{"Empty", row("1", cell("A1", " ", "str"))},
                                                               {"Terms", kHeader + row("2", cell("A2", "x", "str"))},
                                                               {"None", ""}})
                                              .zip());
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, "sheet-2");
  EXPECT_EQ(sources[0].name, "Terms");
  EXPECT_EQ(sources[0].columns, (Cells{"h1", "h2"}));
  EXPECT_EQ(rows_of(sources[0]), (Rows{{2, {"x", ""}}}));
}

TEST(ParseXlsx, SheetMembersFollowTheRelationshipsOrTheFallbackName) {
  // Neither the row nor the cell says where it is, so they land on row 1, column A, and the value
  // becomes the header name that `names` reports.
  const std::string data = testing::worksheet(row("", cell("", "found", "str")));
  const auto names = [](const std::vector<ParsedSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.id + " " + s.columns.front());
    return out;
  };
  // The first target starts with a slash and is taken from the archive root, the second is
  // relative to `xl/`; both reach the same member. C and D fall back to `sheet3.xml` and
  // `sheet4.xml`, their places in the list. E has a relationship, so its absent member drops the
  // sheet without a failure.
  const std::string zip =
      Workbook()
          .member("xl/workbook.xml", testing::workbook(R"(<sheet name="A" r:id="rId1"/><sheet name="B" r:id="rId2"/>)"
                                                       R"(<sheet name="C" r:id="rId9"/><sheet name="D"/>)"
                                                       R"(<sheet name="E" r:id="rId5"/>)"))
          .member("xl/_rels/workbook.xml.rels", testing::relationships({{"rId1", "/xl/worksheets/first.xml"},
                                                                        {"rId2", "worksheets/first.xml"},
                                                                        {"rId5", "worksheets/missing.xml"}}))
          .member("xl/worksheets/first.xml", data)
          .member("xl/worksheets/sheet3.xml", testing::worksheet(row("", cell("", "third", "str"))))
          .member("xl/worksheets/sheet4.xml", testing::worksheet(row("", cell("", "fourth", "str"))))
          .zip();
  // A and B name one member two ways; C has no relationship, D no r:id (so "rId4"); E's member is absent.
  EXPECT_EQ(names(parse_xlsx_sources(zip)),
            (std::vector<std::string>{"sheet-1 found", "sheet-2 found", "sheet-3 third", "sheet-4 fourth"}));
}

TEST(ParseXlsx, SharedStringsRichTextAndMissingIndexes) {
  const std::vector<std::string> strings = {"<t>plain</t>",
                                            R"(<r><t>Bold</t></r><r><t xml:space="preserve"> run</t></r>)",
                                            "<t>漢字</t><rPh><t>かんじ</t></rPh>"};
  // Index 5 is past the three strings and "x" is no number, so both cells are empty and their
  // columns get generated names. "+0" reads as index 0. The phonetic text of the third string is
  // appended to its base text.
  const ParsedSource s = only_table(row("1", cell("A1", "0", "s") + cell("B1", "1", "s") + cell("C1", "2", "s") +
                                                 cell("D1", "5", "s") + cell("E1", "+0", "s") + cell("F1", "x", "s")),
                                    strings);
  EXPECT_EQ(s.columns, (Cells{"plain", "Bold run", "漢字かんじ", "Column 4", "plain", "Column 6"}));

  // Without the shared-string part every "s" cell is empty.
  const auto none = parse_xlsx_sources(
      Workbook::of_sheets({{"S", row("1", cell("A1", "0", "s") + cell("B1", "name", "str"))}}).zip());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].columns, (Cells{"Column 1", "name"}));
}

TEST(ParseXlsx, CellValuesByType) {
  // Booleans become words, while numbers and error values keep the text they are stored with. A
  // formula counts only through its stored `<v>`, so B4, which has none, is empty. The runs of an
  // inline string are joined, and spaces and line breaks survive.
  const ParsedSource s =
      only_table(kHeader + row("2", cell("A2", "1", "b") + cell("B2", "0", "b")) +
                 row("3", cell("A3", "1.5E+3") + cell("B3", "#N/A", "e")) +
                 row("4", R"(<c r="A4" t="str"><f>A1&amp;"x"</f><v>h1x</v></c><c r="B4"><f>1+1</f></c>)") +
                 row("5", R"(<c r="A5" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>)") +
                 row("6", cell("A6", "  two\nlines ", "str")));
  EXPECT_EQ(rows_of(s), (Rows{{2, {"TRUE", "FALSE"}},
                              {3, {"1.5E+3", "#N/A"}},
                              {4, {"h1x", ""}},
                              {5, {"inline", ""}},
                              {6, {"  two\nlines ", ""}}}));
}

TEST(ParseXlsx, ColumnsComeFromReferencesOrTheCountOfCellsRead) {
  // A, then C, then a cell without a reference: the count of cells read (2) is column C again,
  // and the later cell wins.
  const ParsedSource s =
      only_table(kHeader + row("2", cell("A2", "a", "str") + cell("C2", "c", "str") + cell("", "third", "str")) +
                 row("3", cell("b3", "lower-case letters", "str") + cell("7", "no letters", "str")));
  // The header names only two columns; the cell at C2 adds the third.
  EXPECT_EQ(s.columns, (Cells{"h1", "h2", "Column 3"}));
  // In row 3 the reference "7" is present but has no letters, and it means column A. The count of
  // cells read, which would be 1 and so column B, applies only when the reference is missing.
  EXPECT_EQ(rows_of(s), (Rows{{2, {"a", "", "third"}}, {3, {"no letters", "lower-case letters", ""}}}));
}

TEST(ParseXlsx, RowNumbersAreKeptOrFollowThePreviousRow) {
  // The unnumbered row follows 3 and becomes 4, "+9" reads as 9, and "x" is treated like a missing
  // number and becomes 10. The row numbers inside the cell references play no part: only their
  // letters place a cell.
  const ParsedSource s = only_table(row("1", cell("A1", "h", "str")) + row("3", cell("A3", "three", "str")) +
                                    row("", cell("A4", "four", "str")) + row("+9", cell("A9", "nine", "str")) +
                                    row("x", cell("A10", "ten", "str")));
  EXPECT_EQ(rows_of(s), (Rows{{3, {"three"}}, {4, {"four"}}, {9, {"nine"}}, {10, {"ten"}}}));
}

TEST(ParseXlsx, EmptyElementTagsCarryNothing) {
  // <c/> is not a cell read (the next cell without a reference is still column A), and <row/> is
  // not a row (the next row without a number follows row 1).
  const ParsedSource s = only_table(row("1", cell("A1", "h", "str") + cell("B1", "i", "str")) + R"(<row r="7"/>)" +
                                    row("", R"(<c r="A2"/>)" + cell("", "x", "str")));
  // Had `<row r="7"/>` counted, this row would be 8; had `<c r="A2"/>` counted, "x" would be in
  // column B.
  EXPECT_EQ(rows_of(s), (Rows{{2, {"x", ""}}}));
}

TEST(ParseXlsx, ReferencesInCharacterData) {
  const ParsedSource s = only_table(kHeader + row("2", cell("A2", "R&amp;D &lt;&gt; &quot;&apos;", "str") +
                                                           cell("B2", "one&#10;two &#x4E2D;", "str")));
  EXPECT_EQ(rows_of(s), (Rows{{2, {"R&D <> \"'", "one\ntwo 中"}}}));
  // In order: an unknown name, a missing semicolon, NUL, a surrogate, a value past U+10FFFF, two
  // references without digits, a letter among decimal digits, and a space inside the name. One bad
  // reference fails the whole file instead of leaving the cell empty.
  for (const char* value : {"&nbsp;", "&amp", "&#0;", "&#xD800;", "&#x110000;", "&#;", "&#x;", "&#12a;", "& x;"})
    EXPECT_EQ(code_of([&] { only_table(kHeader + row("2", cell("A2", value, "str"))); }), "IMPORT_XLSX_INVALID")
        << value;
  // A declared entity is not expanded, so its reference cannot be resolved.
  const std::string declared = R"(<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY boom "BOOM">]>)"
                               R"(<sst><si><t>&boom;</t></si></sst>)";
  // Built without strings, so the shared-string part added below is the one that A1 looks up.
  Workbook book = Workbook::of_sheets({{"S", row("1", cell("A1", "0", "s"))}});
  EXPECT_EQ(code_of([&] { parse_xlsx_sources(book.member("xl/sharedStrings.xml", declared).zip()); }),
            "IMPORT_XLSX_INVALID");
}

TEST(ParseXlsx, OtherMarkupIsSkipped) {
  const ParsedSource s =
      only_table(kHeader + row("2", R"(<c r="A2" t="str"><v>a<!-- note -->b<![CDATA[skipped]]>c<?pi x?></v></c>)"));
  // The text on either side of the skipped markup is joined, so the value does not end at the
  // first comment.
  EXPECT_EQ(rows_of(s), (Rows{{2, {"abc", ""}}}));
  // An attribute that cannot be resolved is absent: the sheet gets the default name.
  const auto sources =
      parse_xlsx_sources(Workbook()
                             .member("xl/workbook.xml", testing::workbook(R"(<sheet name="A&bogus;B" r:id="rId1"/>)"))
                             .member("xl/worksheets/sheet1.xml", testing::worksheet(kHeader))
                             .zip());
  // A sheet with a header and no data rows is still a table.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "Sheet 1");
}

TEST(ParseXlsx, PrefixedElementNamesAreNotRecognised) {
  const std::string rows = R"(<x:row r="1"><x:c r="A1" t="str"><x:v>h</x:v></x:c></x:row>)";
  // Unrecognised elements are passed over without a failure, so the sheet counts as empty.
  EXPECT_TRUE(parse_xlsx_sources(Workbook::of_sheets({{"S", rows}}).zip()).empty());
}

// The limit allows 10,001 row elements, which is the header and 10,000 more. The first check sits
// exactly on it with 9,999 filled rows and one blank; one more blank row goes over, although the
// table itself would not grow.
TEST(ParseXlsx, RowElementLimitCountsBlankRows) {
  std::string rows = kHeader;
  for (int i = 2; i <= 10'000; ++i) rows += row(std::to_string(i), cell("A" + std::to_string(i), "v", "str"));
  rows += row("10001", "");  // blank, but a row element all the same
  EXPECT_EQ(only_table(rows).rows.size(), 9'999u);
  rows += row("10002", "");
  EXPECT_EQ(code_of([&] { only_table(rows); }), "IMPORT_TOO_MANY_ROWS");
}

TEST(ParseXlsx, ColumnsEndAtXfd) {
  // XFD is 24 × 676 + 6 × 26 + 4 = 16,384, so two cells are enough to make the widest table.
  const ParsedSource widest = only_table(row("1", cell("A1", "a", "str") + cell("XFD1", "last", "str")));
  EXPECT_EQ(widest.columns.size(), 16'384u);
  EXPECT_EQ(widest.columns.back(), "last");
  // Past XFD, by letters (however many) or by the count of cells without a reference.
  std::string unreferenced;
  // The loop includes its upper bound and makes 16,385 cells, so the last one falls one column
  // past XFD.
  for (int i = 0; i <= 16'384; ++i) unreferenced += cell("", "v", "str");
  // The long run of letters would overflow a 64-bit column number, so the bound has to hold while
  // the letters are being read, not only afterwards.
  for (const std::string& cells :
       {cell("XFE1", "x", "str"), cell("AAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", "x", "str"), std::string(unreferenced)})
    EXPECT_EQ(code_of([&] { only_table(row("1", cells)); }), "IMPORT_PARSED_DATA_TOO_LARGE");
}

TEST(ParseXlsx, DamagedArchivesAndPartsAreInvalid) {
  const Workbook good = Workbook::of_sheets({{"S", kHeader}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first three fail as archives or for want of a workbook part, the rest while a part is
  // read. Cutting the archive at 100 bytes loses the central directory, which a ZIP keeps at its
  // end. The bytes in the last case are a valid GBK character, but workbook parts get no such
  // fallback.
  const Case cases[] = {
      {"a CSV file", "h1,h2\nx,y\n"},
      {"a truncated archive", good.zip().substr(0, 100)},
      {"no workbook", Workbook().member("xl/worksheets/sheet1.xml", testing::worksheet(kHeader)).zip()},
      {"a mismatched end tag", Workbook::of_sheets({{"S", "<row><c><v>1</c></v></row>"}}).zip()},
      {"a broken workbook", Workbook().member("xl/workbook.xml", "<workbook><sheets></workbook>").zip()},
      {"a member that is not UTF-8", Workbook::of_sheets({{"S", row("1", cell("A1", "\xB0\xA1", "str"))}}).zip()},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { parse_xlsx_sources(c.bytes); }), "IMPORT_XLSX_INVALID") << c.name;
}

TEST(ParseXlsx, AnEncryptedMemberIsInvalid) {
  std::string zip;
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // Stops here if libarchive cannot encrypt, since a plain member would not exercise the case.
  ASSERT_EQ(archive_write_set_options(writer, "zip:encryption=zipcrypt"), ARCHIVE_OK);
  archive_write_set_passphrase(writer, "secret");
  // Zero turns off blocking, so the output is passed on without being gathered into fixed-size
  // blocks.
  archive_write_set_bytes_per_block(writer, 0);
  archive_write_open(
      writer, &zip, nullptr,
      [](struct archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        // Returning the full size tells libarchive that the whole block was taken.
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  const std::string content = testing::workbook("");
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "xl/workbook.xml");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
  archive_write_header(writer, entry);
  archive_write_data(writer, content.data(), content.size());
  archive_entry_free(entry);
  // Closing writes the central directory through the callback, so it has to happen before `zip` is
  // parsed.
  archive_write_close(writer);
  archive_write_free(writer);
  EXPECT_EQ(code_of([&] { parse_xlsx_sources(zip); }), "IMPORT_XLSX_INVALID");
}

TEST(ParseXlsx, RecordedSizesBeyondTheTotalFailBeforeAnyXmlIsRead) {
  // The workbook itself would be invalid XML: the size check comes first.
  const std::string zip = Workbook()
                              .member("xl/workbook.xml", "<not xml")
                              .member("padding.bin", std::string(kReadLimits.inflated_bytes, '\0'))
                              .zip();
  // The padding alone is as large as the limit and the eight bytes of the workbook take the total
  // past it. The padding is no part of a workbook, so the total covers every member, not only
  // those that would be read.
  EXPECT_EQ(code_of([&] { parse_xlsx_sources(zip); }), "IMPORT_PARSED_DATA_TOO_LARGE");
}

// A member whose data inflated past the size the archive records was inflated in full.
TEST(ParseXlsx, AMemberThatInflatesPastItsRecordedSizeIsInvalid) {
  const std::string sheet =
      testing::worksheet(kHeader + R"(<row><c t="str"><v>)" + std::string(10 << 20, 'x') + "</v></c></row>");
  const std::string honest = Workbook()
                                 .member("xl/workbook.xml", testing::workbook(R"(<sheet name="S" r:id="rId1"/>)"))
                                 .member("xl/worksheets/sheet1.xml", sheet)
                                 .zip();
  // The same archive parses with its true size, so the failure below comes from the changed record
  // alone and not from the 10 MiB cell.
  EXPECT_EQ(parse_xlsx_sources(honest).size(), 1u);
  const std::string lying = testing::with_recorded_size(honest, "xl/worksheets/sheet1.xml", 1000);
  EXPECT_EQ(code_of([&] { parse_xlsx_sources(lying); }), "IMPORT_XLSX_INVALID");
}

// Text that cannot be resolved gives no value here instead of a failure. Names and the hexadecimal
// "x" are case-sensitive, U+0001 is refused because XML 1.0 does not allow it, and line endings
// are left as they are.
TEST(DecodeXmlText, ResolvesThePredefinedEntitiesAndCharacterReferences) {
  EXPECT_EQ(decode_xml_text("a&amp;b&#x1F600;&#65;"), "a&b\U0001F600A");
  EXPECT_EQ(decode_xml_text("line\r\nend"), "line\r\nend");
  EXPECT_EQ(decode_xml_text("&AMP;"), std::nullopt);
  EXPECT_EQ(decode_xml_text("&#X41;"), std::nullopt);
  EXPECT_EQ(decode_xml_text("&#1;"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::import
