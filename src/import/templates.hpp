// The import templates: a file for vocabulary or snippets, in Markdown, CSV or XLSX, with the two
// column headers and one example row in the interface language, which the readers accept and
// whose headers the mapping suggestion recognises. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/import/mapping.hpp"

namespace quorvel::import {

struct ImportTemplate {
  std::string file_name;  // base name, a dot, the extension
  std::string title;      // of the save dialog
  std::string extension;  // "md", "csv" or "xlsx"
  std::string bytes;
};

// English when `ui_language` is "en-US" in any ASCII case, else Chinese; `format` "md" or
// "markdown", "csv" or "xlsx" in any ASCII case, else "IMPORT_TEMPLATE_FORMAT_UNSUPPORTED".
ImportTemplate import_template(ImportTarget target, std::string_view format, std::string_view ui_language);

// The text as one CSV field: quoted, with inner quotes doubled, when it holds a comma, a quote, a
// carriage return or a line feed.
std::string csv_escape(std::string_view text);

// The worksheet of the XLSX template: two text-formatted columns of width 28, the header row and
// the example row as inline strings.
std::string xlsx_sheet_xml(std::string_view header1, std::string_view header2, std::string_view example1,
                           std::string_view example2);

}  // namespace quorvel::import
