// The Markdown reader of the import: every pipe table of the text (a header row, a separator row
// of three or more hyphens per cell with optional colons, and the rows of two or more cells that
// follow), with escaped bars and backslashes and "<br>" tags as line feeds. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/import/source.hpp"

namespace quorvel::import {

// The tables "table-1", "table-2", ... in text order (none is not a failure here); a code of
// source_from_matrix for any table fails the whole reading.
std::vector<ParsedSource> read_markdown(std::string_view text, const ReadLimits& limits = kReadLimits);

// The normalised cells of one table line; none when the line has no vertical bar.
std::vector<std::string> split_markdown_row(std::string_view line);

// Trimmed, then "<br />", "<br/>" and "<br>" replaced by line feeds, in this order.
std::string normalize_markdown_cell(std::string_view cell);

}  // namespace quorvel::import
