// Test support: XLSX workbooks built in the test from the text of their parts, zipped by the import's
// own ZIP writer, and the edit that makes a member lie about its size.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/import/zip_writer.hpp"

namespace quorvel::testing {

inline constexpr std::string_view kSpreadsheetNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

inline std::string xml_part(std::string_view body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" + std::string(body);
}

// A worksheet whose sheetData holds `rows` (the row elements as written).
inline std::string worksheet(std::string_view rows) {
  return xml_part(R"(<worksheet xmlns=")" + std::string(kSpreadsheetNamespace) + R"("><sheetData>)" +
                  std::string(rows) + "</sheetData></worksheet>");
}

// A workbook listing `sheets` (the sheet elements as written).
inline std::string workbook(std::string_view sheets) {
  return xml_part(R"(<workbook xmlns=")" + std::string(kSpreadsheetNamespace) +
                  R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
                  std::string(sheets) + "</sheets></workbook>");
}

inline std::string shared_strings(const std::vector<std::string>& items) {
  std::string out = R"(<sst xmlns=")" + std::string(kSpreadsheetNamespace) + R"(">)";
  for (const auto& item : items) out += "<si>" + item + "</si>";
  return xml_part(out + "</sst>");
}

// Relationships of the workbook to its worksheets, and to its shared strings when `strings` is set.
inline std::string relationships(const std::vector<std::pair<std::string, std::string>>& id_and_target,
                                 bool strings = false) {
  constexpr std::string_view kType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, target] : id_and_target)
    out += R"(<Relationship Id=")" + id + R"(" Type=")" + std::string(kType) + R"(worksheet" Target=")" + target +
           R"("/>)";
  if (strings)
    out += R"(<Relationship Id="rIdStrings" Type=")" + std::string(kType) +
           R"(sharedStrings" Target="sharedStrings.xml"/>)";
  return xml_part(out + "</Relationships>");
}

// Members in order, zipped.
class Workbook {
 public:
  Workbook& member(std::string name, std::string content) {
    members_.emplace_back(std::move(name), std::move(content));
    return *this;
  }

  // The entries of a plain workbook: the sheets named in order, each at xl/worksheets/sheet<n>.xml
  // with its relationship, and the shared strings when there are any.
  static Workbook of_sheets(const std::vector<std::pair<std::string, std::string>>& name_and_rows,
                            const std::vector<std::string>& strings = {}) {
    Workbook book;
    std::string sheets;
    std::vector<std::pair<std::string, std::string>> targets;
    for (std::size_t i = 0; i < name_and_rows.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      sheets += R"(<sheet name=")" + name_and_rows[i].first + R"(" sheetId=")" + n + R"(" r:id="rId)" + n + R"("/>)";
      targets.emplace_back("rId" + n, "worksheets/sheet" + n + ".xml");
    }
    // The package parts a spreadsheet program looks for first.
    std::string types =
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" )"
        R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)";
    for (std::size_t i = 0; i < name_and_rows.size(); ++i)
      types += R"(<Override PartName="/xl/worksheets/sheet)" + std::to_string(i + 1) +
               R"(.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)";
    if (!strings.empty())
      types += R"(<Override PartName="/xl/sharedStrings.xml" )"
               R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
    book.member("[Content_Types].xml", xml_part(types + "</Types>"));
    book.member("_rels/.rels",
                xml_part(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                         R"(<Relationship Id="rId1" )"
                         R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
                         R"(Target="xl/workbook.xml"/></Relationships>)"));
    book.member("xl/workbook.xml", workbook(sheets));
    book.member("xl/_rels/workbook.xml.rels", relationships(targets, !strings.empty()));
    if (!strings.empty()) book.member("xl/sharedStrings.xml", shared_strings(strings));
    for (std::size_t i = 0; i < name_and_rows.size(); ++i)
      book.member("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", worksheet(name_and_rows[i].second));
    return book;
  }

  std::string zip() const {
    import::ZipWriter writer;
    for (const auto& [name, content] : members_) writer.add(name, content);
    return std::move(writer).finish();
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// `zip` with `member` claiming `size` uncompressed bytes wherever the archive records its size (the
// central directory, the local header and the data descriptor), its data left as it was.
inline std::string with_recorded_size(std::string zip, std::string_view member, std::uint32_t size) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1])
                                                                                << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    const std::size_t name_length = u16(at + 28);
    if (zip.compare(at + 46, name_length, member) != 0) continue;
    const std::uint32_t compressed = u32(at + 20);
    put32(at + 24, size);
    const std::size_t local = u32(at + 42);
    if (u32(local + 22) != 0) put32(local + 22, size);
    const std::size_t descriptor = local + 30 + u16(local + 26) + u16(local + 28) + compressed;
    if (zip.compare(descriptor, 4, "PK\x07\x08") == 0) put32(descriptor + 12, size);
    return zip;
  }
  throw std::invalid_argument("no such member");
}

}  // namespace quorvel::testing
