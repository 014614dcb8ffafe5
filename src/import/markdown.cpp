/*
 * Looks for a header row directly followed by a separator row of the same width, then takes the
 * rows below until one has fewer than two cells. Each table goes to source_from_matrix with the
 * line numbers of its rows, and the search resumes at the line that ended it.
 */
#include "src/import/markdown.hpp"

#include "base/text.hpp"

namespace quorvel::import {
namespace {

constexpr std::size_t kMinimumCells = 2;
constexpr std::size_t kMinimumHyphens = 3;

// The lines are views into the text and must not outlive it. A final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool separator_cell(std::string_view cell) {
  cell = text::trim(cell);
  while (cell.starts_with(':')) cell.remove_prefix(1);
  while (cell.ends_with(':')) cell.remove_suffix(1);
  // Thus ":---:" passes with three hyphens left, while ":--" fails with two.
  return cell.size() >= kMinimumHyphens && cell.find_first_not_of('-') == std::string_view::npos;
}

bool separates(const std::vector<std::string>& header, const std::vector<std::string>& separator) {
  // A line without a bar has no cells, so plain text above a rule never starts a table.
  if (header.size() < kMinimumCells || separator.size() != header.size()) return false;
  for (const auto& cell : separator)
    if (!separator_cell(cell)) return false;
  return true;
}

RawRow raw_row(std::uint64_t line, std::vector<std::string> cells) {
  RawRow row{line, 0, {}};
  for (auto& cell : cells) row.push(std::move(cell));
  return row;
}

}  // namespace

std::string normalize_markdown_cell(std::string_view cell) {
  std::string out(text::trim(cell));
  replace_all(out, "<br />", "\n");
  replace_all(out, "<br/>", "\n");
  replace_all(out, "<br>", "\n");
  return out;
}

std::vector<std::string> split_markdown_row(std::string_view line) {
  std::vector<std::string> cells;
  if (line.find('|') == std::string_view::npos) return cells;
  line = text::trim(line);
  // The outer bars are optional: "| a | b |" and "a | b" both give two cells.
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  std::string cell;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[i + 1];
      // The backslash goes only before a bar or another backslash: "a\|b" is one cell "a|b", while
      // "a\n" keeps both characters.
      if (next != '|' && next != '\\') cell.push_back(c);
      cell.push_back(next);
      ++i;
    } else if (c == '|') {
      cells.push_back(normalize_markdown_cell(cell));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  cells.push_back(normalize_markdown_cell(cell));
  return cells;
}

std::vector<ParsedSource> read_markdown(std::string_view text, const ReadLimits& limits) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<ParsedSource> tables;
  std::size_t j = 0;
  while (j + 1 < lines.size()) {
    std::vector<std::string> header = split_markdown_row(lines[j]);
    if (!separates(header, split_markdown_row(lines[j + 1]))) {
      ++j;
      continue;
    }
    std::vector<RawRow> rows;
    // Rows carry 1-based line numbers: for a header at index 4 they start with 5, the separator is
    // skipped, and the first data row has 7.
    rows.push_back(raw_row(j + 1, std::move(header)));
    std::size_t k = j + 2;
    for (; k < lines.size(); ++k) {
      std::vector<std::string> cells = split_markdown_row(lines[k]);
      if (cells.size() < kMinimumCells) break;
      rows.push_back(raw_row(k + 1, std::move(cells)));
    }
    const std::string n = std::to_string(tables.size() + 1);
    tables.push_back(source_from_matrix("table-" + n, "表格 " + n, std::move(rows), limits));
    // k is at least j + 2, so the scan moves on even after a table without data rows.
    j = k;
  }
  return tables;
}

}  // namespace quorvel::import
