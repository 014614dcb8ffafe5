/*
 * Builds a two-column sample table, one header row and one example row, in the format and language
 * asked for. The texts come from one table, and each format has its own builder that returns the
 * whole file as bytes. The workbook is assembled from small XML parts whose paths, relationship
 * ids and style indexes refer to one another, so a change in one part usually needs a matching
 * change in another.
 */
#include "src/import/templates.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/import/zip_writer.hpp"

namespace quorvel::import {
namespace {

// Views of string literals, so copies stay valid for the whole run.
struct TemplateTexts {
  std::string_view header1, header2, example1, example2, base_name;
};

// [target][language]: vocabulary, snippets; Chinese, English.
constexpr TemplateTexts kTexts[2][2] = {
    {{"原来的词（可选）", "纠正为", "brindle wave", "Brindlewave", "词汇导入模板"},
     {"Original phrase (optional)", "Correct to", "brindle wave", "Brindlewave", "vocabulary-import-template"}},
    {{"触发短语", "插入内容", "我的邮箱", "me@example.com", "片段导入模板"},
     {"Trigger", "Content", "my email", "me@example.com", "snippet-import-template"}},
};

constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kDocumentRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Works in one pass, so the ampersand of a replacement is not escaped again: a<b becomes a&lt;b.
// UTF-8 bytes above ASCII pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The texts go in unescaped, so none in kTexts may hold a pipe or a line break, which would split
// the table.
std::string markdown_template(const TemplateTexts& t) {
  return "| " + std::string(t.header1) + " | " + std::string(t.header2) + " |\n| --- | --- |\n| " +
         std::string(t.example1) + " | " + std::string(t.example2) + " |\n";
}

// The leading UTF-8 byte order mark lets spreadsheet programs recognise the encoding; without it
// the Chinese texts may open garbled.
std::string csv_template(const TemplateTexts& t) {
  return "\xEF\xBB\xBF" + csv_escape(t.header1) + "," + csv_escape(t.header2) + "\r\n" + csv_escape(t.example1) + "," +
         csv_escape(t.example2) + "\r\n";
}

std::string content_types() {
  return std::string(kXmlDeclaration) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" )"
         R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
         R"(<Override PartName="/xl/worksheets/sheet1.xml" )"
         R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
         R"(<Override PartName="/xl/styles.xml" )"
         R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
         "</Types>";
}

// The target is relative to the folder of the part that owns the relationship, hence
// "xl/workbook.xml" from the package root but "styles.xml" from the workbook. Arguments are not
// escaped.
std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return R"(<Relationship Id=")" + std::string(id) + R"(" Type=")" + std::string(kDocumentRelationships) + "/" +
         std::string(type) + R"(" Target=")" + std::string(target) + R"("/>)";
}

std::string relationships(std::string_view items) {
  return std::string(kXmlDeclaration) + R"(<Relationships xmlns=")" + std::string(kPackageRelationships) + R"(">)" +
         std::string(items) + "</Relationships>";
}

// The sheet's rId1 must be the id of the worksheet relationship in xl/_rels/workbook.xml.rels.
std::string workbook() {
  return std::string(kXmlDeclaration) + R"(<workbook xmlns=")" + std::string(kMainNamespace) + R"(" xmlns:r=")" +
         std::string(kDocumentRelationships) + R"("><sheets><sheet name="Import" sheetId="1" r:id="rId1"/></sheets>)" +
         "</workbook>";
}

// Cells refer to the cellXfs entries by position: 0 is the default and 1 applies the text number
// format, which keeps a spreadsheet program from turning typed entries into numbers or dates.
// Reordering them breaks the style="1" and s="1" references.
std::string styles() {
  return std::string(kXmlDeclaration) + R"(<styleSheet xmlns=")" + std::string(kMainNamespace) + R"(">)" +
         R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
         R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
         R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
         R"(<borders count="1"><border/></borders>)"
         R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
         R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
         R"(<xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>)"
         "</styleSheet>";
}

// The text sits inside the cell itself, so the package needs no shared strings part.
std::string inline_cell(std::string_view reference, std::string_view text) {
  return R"(<c r=")" + std::string(reference) + R"(" s="1" t="inlineStr"><is><t>)" + xml_escape(text) + "</t></is></c>";
}

std::string xlsx_template(const TemplateTexts& t) {
  ZipWriter zip;
  zip.add("[Content_Types].xml", content_types());
  // Ids are local to one .rels part, which is why rId1 can stand for the workbook here and for the
  // worksheet below.
  zip.add("_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml")));
  zip.add("xl/workbook.xml", workbook());
  zip.add("xl/_rels/workbook.xml.rels", relationships(relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                                                      relationship("rId2", "styles", "styles.xml")));
  zip.add("xl/styles.xml", styles());
  zip.add("xl/worksheets/sheet1.xml", xlsx_sheet_xml(t.header1, t.header2, t.example1, t.example2));
  return std::move(zip).finish();
}

}  // namespace

// Quotes the field only if it holds a comma, quote or line break, and doubles inner quotes: say
// "hi" becomes "say ""hi""".
std::string csv_escape(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string xlsx_sheet_xml(std::string_view header1, std::string_view header2, std::string_view example1,
                           std::string_view example2) {
  // Starts with the quote that closes the max attribute. The column style also gives the text
  // format to the empty cells below the example, where users type.
  constexpr std::string_view kColumn = R"(" width="28" customWidth="1" style="1"/>)";
  std::string xml = std::string(kXmlDeclaration) + R"(<worksheet xmlns=")" + std::string(kMainNamespace) + R"(">)";
  xml += "<cols>";
  for (const char* n : {"1", "2"})
    xml += R"(<col min=")" + std::string(n) + R"(" max=")" + std::string(n) + std::string(kColumn);
  xml += "</cols><sheetData>";
  xml += R"(<row r="1">)" + inline_cell("A1", header1) + inline_cell("B1", header2) + "</row>";
  xml += R"(<row r="2">)" + inline_cell("A2", example1) + inline_cell("B2", example2) + "</row>";
  xml += "</sheetData></worksheet>";
  return xml;
}

ImportTemplate import_template(ImportTarget target, std::string_view format, std::string_view ui_language) {
  const std::string lowered = text::ascii_lowercase(format);
  // Only "en-US", in any ASCII case, selects English; every other tag, "en" included, gets the
  // Chinese texts.
  const bool english = text::equals_ignore_ascii_case(ui_language, "en-US");
  const TemplateTexts& t = kTexts[target == ImportTarget::Snippets ? 1 : 0][english ? 1 : 0];
  ImportTemplate out;
  if (lowered == "md" || lowered == "markdown") {
    out = {"", english ? "Markdown template" : "Markdown 模板", "md", markdown_template(t)};
  } else if (lowered == "csv") {
    out = {"", english ? "CSV template" : "CSV 模板", "csv", csv_template(t)};
  } else if (lowered == "xlsx") {
    out = {"", english ? "Excel template" : "Excel 模板", "xlsx", xlsx_template(t)};
  } else {
    // An unknown format throws before a name is built, so no partly filled template is returned.
    throw Failure("IMPORT_TEMPLATE_FORMAT_UNSUPPORTED");
  }
  // Set after the branches because it needs the extension they choose: "markdown" in English for
  // vocabulary gives vocabulary-import-template.md.
  out.file_name = std::string(t.base_name) + "." + out.extension;
  return out;
}

}  // namespace quorvel::import
