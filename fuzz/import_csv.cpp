// The CSV import on any bytes, decoded as UTF-8 or GBK: it fails only with the readers' codes,
// answers well-formed tables with rows in line order, keeps UTF-8 text as it is, and reads a table
// that our own CSV writing made back cell for cell.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz/contract.hpp"
#include "fuzz/import_tables.hpp"
#include "src/import/csv.hpp"
#include "src/import/templates.hpp"
#include "src/import/text_decoding.hpp"

using namespace quorvel;

namespace {

void any_bytes(std::string_view bytes) {
  std::string text;
  if (!fuzz::only_codes(fuzz::kReaderCodes, "decode_text", [&] { text = import::decode_text(bytes); })) return;
  fuzz::require(text::valid_utf8(text), "decoded text is UTF-8");
  if (text::valid_utf8(bytes) && !bytes.starts_with("\xEF\xBB\xBF"))
    fuzz::require(text == bytes, "UTF-8 text is kept as it is");
  import::ParsedSource source;
  if (!fuzz::only_codes(fuzz::kReaderCodes, "read_csv", [&] { source = import::read_csv(text); })) return;
  fuzz::require(source.id == "csv-1" && source.name == "CSV", "the one table is csv-1");
  fuzz::require_table(source);
  for (std::size_t i = 1; i < source.rows.size(); ++i)
    fuzz::require(source.rows[i].line > source.rows[i - 1].line, "records start on later lines");
}

// A header of plain names and rows with a non-blank cell each, written with csv_escape.
void ours(FuzzedDataProvider& input) {
  const std::size_t width = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  std::string text;
  for (std::size_t c = 0; c < width; ++c) text += (c ? "," : "") + std::string("h") + std::to_string(c);
  text += "\r\n";
  std::vector<std::vector<std::string>> rows(input.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& row : rows) {
    row.resize(width);
    for (auto& cell : row) cell = text::to_valid_utf8(input.ConsumeRandomLengthString(12));
    row.front() = "r" + row.front();
    for (std::size_t c = 0; c < width; ++c) text += (c ? "," : "") + import::csv_escape(row[c]);
    text += input.ConsumeBool() ? "\n" : "\r\n";
  }
  import::ParsedSource source;
  fuzz::require(fuzz::only_codes({}, "read_csv of our own", [&] { source = import::read_csv(text); }), "our CSV reads",
                text);
  fuzz::require(source.columns.size() == width && source.rows.size() == rows.size(), "our CSV keeps its shape", text);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < width; ++c)
      fuzz::require(source.rows[r].cell(c) == rows[r][c], "our CSV reads back cell for cell", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'O') {
    FuzzedDataProvider input(data + 1, size - 1);
    ours(input);
  } else {
    any_bytes(fuzz::as_text(data, size));
  }
  return 0;
}
