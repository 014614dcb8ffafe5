/*
 * Reads a workbook in two passes over its archive: first the sheet list, relationships and shared
 * strings, then the worksheets those name. Each XML part goes through read_part, which parses it
 * into a Document and walks it in document order, calling start, end and text on a small handler
 * that gathers the values. Character references stay raw in the tree and are resolved by
 * append_resolved where a value is taken. The shared strings must be complete before a worksheet
 * is walked, because SheetCells looks them up by index.
 */
#include "src/import/xlsx.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/import/zip_reader.hpp"

namespace quorvel::import {
namespace {

constexpr std::string_view kWorkbook = "xl/workbook.xml";
constexpr std::string_view kRelationships = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kSharedStrings = "xl/sharedStrings.xml";

[[noreturn]] void invalid(std::string_view detail) { throw Failure(std::string(kXlsxInvalid), detail); }

// ---- character data ------------------------------------------------------------------------------

bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Takes what stands between "&#" and the semicolon: "x41" gives 4 * 16 + 1 = 65, the letter A, and
// so does "65". Only a lower-case x marks hexadecimal.
std::optional<char32_t> character_reference(std::string_view digits) {
  unsigned base = 10;
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = base == 16 ? text::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Checked after each digit, so a long run of digits stops here before the 32-bit value can
    // wrap.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (!xml_char(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Appends `raw` with its references resolved; false when one cannot be.
bool append_resolved(std::string& out, std::string_view raw) {
  for (std::size_t pos = 0;;) {
    const std::size_t amp = raw.find('&', pos);
    // With no '&' left, the count is larger than what remains and substr cuts it at the end, so
    // the tail is copied before the return.
    out.append(raw.substr(pos, amp - pos));
    if (amp == std::string_view::npos) return true;
    const std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) return false;
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "apos") out.push_back('\'');
    else if (name == "quot") out.push_back('"');
    else if (name.starts_with('#')) {
      const auto c = character_reference(name.substr(1));
      if (!c) return false;
      text::append_utf8(out, *c);
    } else {
      return false;
    }
    // Scanning resumes after the semicolon, so an ampersand produced by a reference cannot start
    // another one.
    pos = semicolon + 1;
  }
}

// ---- documents -----------------------------------------------------------------------------------

// Markup other than elements and text is skipped; references, line ends and white space stay as
// written, for the readers to resolve where a value is.
constexpr unsigned kParseOptions = pugi::parse_ws_pcdata;

// Holds the parsed tree and a view of the text it came from, which empty_element looks back into;
// that text must outlive the Document.
class Document {
 public:
  explicit Document(std::string_view text) : text_(text) {
    const pugi::xml_parse_result result =
        document_.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    // Text without any element is accepted and gives a walk that meets no element.
    if (!result && result.status != pugi::status_no_document_element) invalid(result.description());
  }

  pugi::xml_node root() const { return document_; }

  // Whether the element, which has no children, was written as an empty-element tag ("<c/>"):
  // the tag's text in the original ends in "/>".
  bool empty_element(const pugi::xml_node& element) const {
    // The offset is that of the element's name, so the scan starts just behind the name. Quotes
    // are tracked because a '>' inside an attribute value does not end the tag.
    const std::ptrdiff_t offset = element.offset_debug();
    if (offset < 0) return false;
    std::size_t i = static_cast<std::size_t>(offset) + std::strlen(element.name());
    for (char quote = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return text_[i - 1] == '/';
      }
    }
    return false;
  }

  // Calls handler.start(element, empty), handler.end(name) and handler.text(raw) in document order;
  // an empty-element tag gets only its start, with `empty` set.
  template <class Handler>
  void walk(Handler& handler) const {
    // A loop instead of recursion, so deep nesting takes no extra stack. A row holding one cell
    // with a value gives start row, start c, start v, text, end v, end c, end row.
    const pugi::xml_node root = document_;
    pugi::xml_node node = root.first_child();
    while (node) {
      if (node.type() == pugi::node_element) {
        const pugi::xml_node child = node.first_child();
        const bool empty = !child && empty_element(node);
        handler.start(node, empty);
        if (child) {
          node = child;
          continue;
        }
        if (!empty) handler.end(std::string_view(node.name()));
      } else if (node.type() == pugi::node_pcdata) {
        handler.text(node.value());
      }
      // After a last sibling the walk climbs, closing each parent on the way, until a node has a
      // next sibling or the root is reached; the root itself gets no end call.
      while (!node.next_sibling()) {
        node = node.parent();
        if (node == root) return;
        handler.end(std::string_view(node.name()));
      }
      node = node.next_sibling();
    }
  }

 private:
  std::string_view text_;
  pugi::xml_document document_;
};

// The attribute's resolved value; nothing when it is absent or cannot be resolved.
std::optional<std::string> xml_attribute(const pugi::xml_node& element, const char* name) {
  const pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) return std::nullopt;
  std::string value;
  if (!append_resolved(value, attribute.value())) return std::nullopt;
  return value;
}

// An unsigned decimal number with at most one leading '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 passes, but with a last digit of
    // 6 the bound is 1844674407370955160, which the 1844674407370955161 read so far exceeds.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- the entries of a workbook -------------------------------------------------------------------

struct SharedStrings {
  // In the order of the si elements, since cells refer to a string by its position.
  std::vector<std::string> strings;
  std::string buffer;
  bool in_item = false;
  bool capturing = false;

  // One si may hold several t elements, one for each formatted run. The buffer is cleared only per
  // si, so runs "ab" and "c" become the single string "abc".
  void start(const pugi::xml_node& element, bool empty) {
    if (empty) return;
    const std::string_view name = element.name();
    if (name == "si") {
      in_item = true;
      buffer.clear();
    } else if (name == "t" && in_item) {
      capturing = true;
    }
  }
  void end(std::string_view name) {
    if (name == "t") capturing = false;
    else if (name == "si" && in_item) {
      strings.push_back(std::move(buffer));
      buffer.clear();
      in_item = false;
    }
  }
  void text(const char* raw) {
    if (capturing && !append_resolved(buffer, raw)) invalid("shared string reference");
  }
};

struct Sheet {
  std::string name;
  std::string relationship;
};

struct SheetList {
  std::vector<Sheet> sheets;

  // The empty flag is ignored because the values wanted are attributes, which an element without
  // children carries too.
  void start(const pugi::xml_node& element, bool) {
    if (std::string_view(element.name()) != "sheet") return;
    // A name or r:id that is absent or cannot be resolved is made from the position: the second
    // sheet becomes "Sheet 2" with "rId2".
    const std::string n = std::to_string(sheets.size() + 1);
    sheets.push_back(
        {xml_attribute(element, "name").value_or("Sheet " + n), xml_attribute(element, "r:id").value_or("rId" + n)});
  }
  void end(std::string_view) {}
  void text(const char*) {}
};

struct Relationships {
  std::map<std::string, std::string> targets;

  void start(const pugi::xml_node& element, bool) {
    if (std::string_view(element.name()) != "Relationship") return;
    auto id = xml_attribute(element, "Id");
    auto target = xml_attribute(element, "Target");
    // A repeated Id takes the later target; an entry lacking either attribute is left out.
    if (id && target) targets.insert_or_assign(std::move(*id), std::move(*target));
  }
  void end(std::string_view) {}
  void text(const char*) {}
};

// The cells of one worksheet as raw rows.
class SheetCells {
 public:
  // Both arguments are kept by reference and must outlive the handler and the object it is moved
  // into.
  SheetCells(const std::vector<std::string>& shared, const ReadLimits& limits) : shared_(shared), limits_(limits) {}

  void start(const pugi::xml_node& element, bool empty) {
    // An empty-element tag gets no end call, so it must change no state: such a row is not stored
    // and does not advance previous_row_, and such a cell does not count towards the width.
    if (empty) return;
    const std::string_view name = element.name();
    if (name == "row") {
      const auto number = parse_unsigned(xml_attribute(element, "r").value_or(""));
      // A row without a usable number follows the one before: after 5 comes 6, and a first row
      // gets 1.
      row_number_ = number ? *number : previous_row_ ? saturating_next(*previous_row_) : 1;
      previous_row_ = row_number_;
      row_cells_.clear();
      cells_read_ = 0;
    } else if (name == "c") {
      type_ = xml_attribute(element, "t").value_or("");
      column_ = column_of(xml_attribute(element, "r"));
      buffer_.clear();
      in_cell_ = true;
    } else if (in_cell_ && (name == "v" || name == "t")) {
      // Both tags feed the same buffer: v holds a stored value or a shared string index, t the
      // text of an inline string. A formula's own text is in neither, so it is not captured.
      capturing_ = true;
    }
  }

  void end(std::string_view name) {
    if (name == "v" || name == "t") {
      capturing_ = false;
    } else if (name == "c") {
      row_cells_.push_back({column_, value()});
      ++cells_read_;
      in_cell_ = false;
    } else if (name == "row") {
      finish_row();
    }
  }

  void text(const char* raw) {
    if (capturing_ && !append_resolved(buffer_, raw)) invalid("cell reference");
  }

  bool holds_text() const { return holds_text_; }
  // Moves the rows out, so it is called once, after the walk.
  std::vector<RawRow> take_rows() { return std::move(rows_); }

 private:
  static std::uint64_t saturating_next(std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  }

  [[noreturn]] static void too_wide() { throw Failure("IMPORT_PARSED_DATA_TOO_LARGE", "column past XFD"); }

  // The column of a cell reference's leading letters (A is 0), or of the cells read so far in the
  // row when the cell has no reference; past the last worksheet column is refused.
  std::uint32_t column_of(const std::optional<std::string>& reference) const {
    if (!reference) {
      if (cells_read_ >= limits_.sheet_columns) too_wide();
      return static_cast<std::uint32_t>(cells_read_);
    }
    std::uint32_t letters = 0;
    for (const char c : *reference) {
      const char upper = text::ascii_upper(c);
      if (upper < 'A' || upper > 'Z') break;
      // The letters are base 26 digits from 1 to 26: "AA" gives 1 * 26 + 1 = 27, so column 26, and
      // "XFD" gives 16384, so column 16383. The check after each letter stops a long run of
      // letters early.
      letters = letters * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
      if (letters > limits_.sheet_columns) too_wide();
    }
    return letters == 0 ? 0 : letters - 1;
  }

  // Called once per cell, at its end, since the last branch moves buffer_ away; start clears it
  // for the next cell. A shared string index that is not a number or is out of range gives empty
  // text, not a failure.
  std::string value() {
    if (type_ == "b") return buffer_ == "1" ? "TRUE" : "FALSE";
    if (type_ == "s") {
      const auto index = parse_unsigned(buffer_);
      return index && *index < shared_.size() ? shared_[*index] : std::string();
    }
    return std::move(buffer_);
  }

  void finish_row() {
    // A later cell of the same column replaces the earlier one.
    const auto by_column = [](const Cell& a, const Cell& b) { return a.column < b.column; };
    // The sort must be stable: cells of one column stay in document order, so the loop below can
    // keep the last of them.
    if (!std::is_sorted(row_cells_.begin(), row_cells_.end(), by_column)) {
      std::stable_sort(row_cells_.begin(), row_cells_.end(), by_column);
    }
    RawRow row{row_number_, 0, {}};
    for (std::size_t i = 0; i < row_cells_.size(); ++i) {
      Cell& cell = row_cells_[i];
      if (i + 1 < row_cells_.size() && row_cells_[i + 1].column == cell.column) continue;
      // The highest column comes last, so width ends as that column plus one and counts empty
      // cells too: "x" in A and empty text in C give width 3 but one stored cell.
      row.width = std::uint64_t{cell.column} + 1;
      if (cell.text.empty()) continue;
      holds_text_ = holds_text_ || !text::is_blank(cell.text);
      row.cells.push_back(std::move(cell));
    }
    row_cells_.clear();
    // Rows without cells count as well, and the check comes before the row is stored.
    if (rows_.size() >= limits_.sheet_row_elements) throw Failure("IMPORT_TOO_MANY_ROWS");
    rows_.push_back(std::move(row));
  }

  const std::vector<std::string>& shared_;
  const ReadLimits& limits_;
  std::vector<RawRow> rows_;
  bool holds_text_ = false;
  // Empty until the first row has started, which is how start knows to number from 1.
  std::optional<std::uint64_t> previous_row_;
  std::uint64_t row_number_ = 1;
  std::vector<Cell> row_cells_;
  std::uint64_t cells_read_ = 0;
  std::string type_;
  std::uint32_t column_ = 0;
  std::string buffer_;
  bool in_cell_ = false;
  bool capturing_ = false;
};

// The Document is gone once this returns, so a handler must copy what it keeps from the nodes.
template <class Handler>
Handler read_part(std::string_view text, Handler handler) {
  const Document document(text);
  document.walk(handler);
  return handler;
}

// The member that holds sheet `n` (1-based).
std::string sheet_member(const Sheet& sheet, std::size_t n, const std::map<std::string, std::string>& relationships) {
  // Without a relationship the position gives the path, such as "xl/worksheets/sheet2.xml" for the
  // second sheet. Otherwise "/xl/worksheets/a.xml" loses its slash and "worksheets/a.xml" gains
  // "xl/".
  const auto found = relationships.find(sheet.relationship);
  if (found == relationships.end()) return "xl/worksheets/sheet" + std::to_string(n) + ".xml";
  std::string_view target = found->second;
  while (target.starts_with('/')) target.remove_prefix(1);
  return target.starts_with("xl/") ? std::string(target) : "xl/" + std::string(target);
}

// Fails for a member that is not in the map and equally for one that ZipReader::read found but
// could not read.
const std::string& text_of(const std::map<std::string, std::optional<std::string>>& parts, std::string_view name) {
  const auto found = parts.find(std::string(name));
  if (found == parts.end() || !found->second) invalid(name);
  return *found->second;
}

}  // namespace

std::optional<std::string> decode_xml_text(std::string_view raw) {
  std::string out;
  if (!append_resolved(out, raw)) return std::nullopt;
  return out;
}

std::vector<ParsedSource> parse_xlsx_sources(std::string_view bytes, const ReadLimits& limits) {
  const ZipReader archive(bytes, limits.inflated_bytes);
  if (!archive.contains(std::string(kWorkbook))) invalid(kWorkbook);
  const auto parts = archive.read({std::string(kWorkbook), std::string(kRelationships), std::string(kSharedStrings)});

  const std::vector<Sheet> sheets = read_part(text_of(parts, kWorkbook), SheetList{}).sheets;
  std::map<std::string, std::string> relationships;
  // Relationships and shared strings may be absent, but a part that is present and unreadable
  // fails in text_of.
  if (archive.contains(std::string(kRelationships)))
    relationships = read_part(text_of(parts, kRelationships), Relationships{}).targets;
  std::vector<std::string> shared;
  if (archive.contains(std::string(kSharedStrings)))
    shared = read_part(text_of(parts, kSharedStrings), SharedStrings{}).strings;

  // Runs parallel to sheets, so members[i] belongs to sheets[i] even when the archive lacks that
  // member.
  std::vector<std::string> members;
  std::set<std::string> wanted;
  std::map<std::string, std::size_t> uses;  // sheets still to read from each member
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    members.push_back(sheet_member(sheets[i], i + 1, relationships));
    if (!archive.contains(members.back())) continue;
    wanted.insert(members.back());
    ++uses[members.back()];
  }
  // One call for all worksheets, since each read goes through the archive from its start. A member
  // named by two sheets is inflated once and kept until its count in uses reaches 0.
  auto worksheets = archive.read(wanted);

  std::vector<ParsedSource> sources;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (!wanted.contains(members[i])) continue;
    SheetCells cells = read_part(text_of(worksheets, members[i]), SheetCells(shared, limits));
    if (--uses[members[i]] == 0) worksheets.erase(members[i]);  // no later sheet reads it
    if (!cells.holds_text()) continue;
    // The id keeps the workbook position, so leaving out the second of three sheets gives
    // "sheet-1" and "sheet-3".
    sources.push_back(source_from_matrix("sheet-" + std::to_string(i + 1), sheets[i].name, cells.take_rows(), limits));
  }
  return sources;
}

}  // namespace quorvel::import
