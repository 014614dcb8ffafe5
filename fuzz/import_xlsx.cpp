// The XLSX import on any archive, on any worksheet and shared-string text inside a good archive,
// and on workbooks of our own making: it fails only with the readers' codes, answers well-formed
// tables in workbook order, and reads our own cells back as they were written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz/contract.hpp"
#include "fuzz/import_tables.hpp"
#include "src/import/xlsx.hpp"
#include "tests/support/xlsx_fixture.hpp"

using namespace quorvel;

namespace {

std::vector<import::ParsedSource> read(const std::string& bytes) {
  std::vector<import::ParsedSource> sources;
  fuzz::only_codes(fuzz::kReaderCodes, "parse_xlsx_sources", [&] { sources = import::parse_xlsx_sources(bytes); });
  std::size_t previous = 0;
  for (const auto& source : sources) {
    fuzz::require(source.id.starts_with("sheet-"), "tables are sheets", source.id);
    const std::size_t n = std::stoul(source.id.substr(6));
    fuzz::require(n > previous, "sheets keep their workbook order");
    previous = n;
    fuzz::require_table(source);
  }
  return sources;
}

// Characters XML can carry, escaped.
std::string xml_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const text::Decoded d = text::decode_at(raw, i);
    i += d.length;
    const char32_t c = d.scalar;
    if (c == U'\uFFFD' || (c < 0x20 && c != '\t' && c != '\n') || c == 0xFFFE || c == 0xFFFF) continue;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else text::append_utf8(out, c);
  }
  return out;
}

void ours(FuzzedDataProvider& input) {
  std::vector<std::vector<std::string>> rows(input.ConsumeIntegralInRange<std::size_t>(1, 5));
  std::string sheet;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].resize(input.ConsumeIntegralInRange<std::size_t>(1, 4));
    sheet += R"(<row r=")" + std::to_string(r + 1) + R"(">)";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // The first cell of each row is never blank, so that no row is dropped.
      const std::string escaped = (c == 0 ? "x" : "") + xml_text(input.ConsumeRandomLengthString(10));
      rows[r][c] = *import::decode_xml_text(escaped);
      sheet += R"(<c t="inlineStr"><is><t>)" + escaped + "</t></is></c>";
    }
    sheet += "</row>";
  }
  const auto sources = read(testing::Workbook::of_sheets({{"Ours", sheet}}).zip());
  fuzz::require(sources.size() == 1, "our workbook has one table", sheet);
  const import::ParsedSource& table = sources.front();
  fuzz::require(table.rows.size() + 1 == rows.size(), "every row but the header is data", sheet);
  for (std::size_t r = 1; r < rows.size(); ++r) {
    fuzz::require(table.rows[r - 1].line == r + 1, "rows keep their numbers");
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      fuzz::require(table.rows[r - 1].cell(c) == rows[r][c], "our cells read back as written", sheet);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] % 3 : 0;
  FuzzedDataProvider input(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  if (mode == 0) {
    read(input.ConsumeRemainingBytesAsString());
  } else if (mode == 1) {
    const std::string strings = input.ConsumeRandomLengthString(4096);
    const std::string sheet = input.ConsumeRemainingBytesAsString();
    // No relationships: the sheet is read from its fallback name.
    read(testing::Workbook()
             .member("xl/workbook.xml", testing::workbook(R"(<sheet name="S" r:id="rId1"/>)"))
             .member("xl/sharedStrings.xml", strings)
             .member("xl/worksheets/sheet1.xml", sheet)
             .zip());
  } else {
    ours(input);
  }
  return 0;
}
