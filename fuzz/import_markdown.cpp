// The Markdown import on any bytes, decoded as UTF-8 or GBK: it fails only with the readers' codes
// and answers well-formed tables numbered in text order, each row of at least two cells a line of
// its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/contract.hpp"
#include "fuzz/import_tables.hpp"
#include "src/import/markdown.hpp"
#include "src/import/text_decoding.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  if (!fuzz::only_codes(fuzz::kReaderCodes, "decode_text",
                        [&] { text = import::decode_text(fuzz::as_text(data, size)); }))
    return 0;
  std::vector<import::ParsedSource> tables;
  if (!fuzz::only_codes(fuzz::kReaderCodes, "read_markdown", [&] { tables = import::read_markdown(text); })) return 0;
  std::uint64_t previous_line = 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    fuzz::require(tables[i].id == "table-" + n && tables[i].name == "表格 " + n, "tables are numbered in order");
    fuzz::require_table(tables[i]);
    for (const auto& row : tables[i].rows) {
      fuzz::require(row.line > previous_line, "each row is a later line");
      previous_line = row.line;
    }
  }
  return 0;
}
