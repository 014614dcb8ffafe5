// The workbook reader of the import: every worksheet of an XLSX file that holds any text becomes a
// table, from the workbook's sheet list, its relationships, the shared strings and the cells' stored
// values (formulas by their cached value, no styles or number formats). The archive goes through
// libarchive, the XML through pugixml without entity expansion. Pure computation on memory; any
// thread. Failures throw quorvel::Failure with an IMPORT_* code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/import/source.hpp"

namespace quorvel::import {

// The tables "sheet-<position in the workbook>" in workbook order; none when no sheet holds text.
// "IMPORT_XLSX_INVALID", "IMPORT_PARSED_DATA_TOO_LARGE" (also for a column past XFD),
// "IMPORT_TOO_MANY_ROWS", or a code of source_from_matrix.
std::vector<ParsedSource> parse_xlsx_sources(std::string_view bytes, const ReadLimits& limits = kReadLimits);

// XML character data with the five predefined entities and the character references resolved;
// nothing for any other entity, an unterminated reference or a reference to a character XML does
// not allow.
std::optional<std::string> decode_xml_text(std::string_view raw);

}  // namespace quorvel::import
