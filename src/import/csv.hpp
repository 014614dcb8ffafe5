// The CSV reader of the import: comma-separated records with double-quoted fields (quoting may
// start anywhere in a field), LF, CRLF or a lone CR as the record break, and the line on which each
// record starts. Pure; any thread.
#pragma once

#include <string_view>

#include "src/import/source.hpp"

namespace quorvel::import {

// The one table "csv-1" of the decoded text. "IMPORT_CSV_UNCLOSED_QUOTE", or a code of
// source_from_matrix.
ParsedSource read_csv(std::string_view text, const ReadLimits& limits = kReadLimits);

}  // namespace quorvel::import
