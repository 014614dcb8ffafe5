// The members of a ZIP archive held in memory (a workbook), through libarchive: the archive checked
// once (readable, no member encrypted, the recorded uncompressed sizes within a total), then the
// members wanted read as UTF-8 text, each inflated to at most its recorded size. Single-threaded
// use; the archive bytes must outlive the reader. Failures throw quorvel::Failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::import {

// The failure of a workbook that cannot be read as one.
inline constexpr std::string_view kXlsxInvalid = "IMPORT_XLSX_INVALID";

class ZipReader {
 public:
  // "IMPORT_XLSX_INVALID" for an archive that cannot be read or a member that cannot be opened;
  // "IMPORT_PARSED_DATA_TOO_LARGE" as soon as the recorded sizes add up past `inflated_limit`.
  ZipReader(std::string_view archive, std::uint64_t inflated_limit);

  bool contains(const std::string& name) const { return names_.contains(name); }

  // The members of `names` that exist (the first of a repeated name), read in one pass: each one's
  // text, or nothing for a member that fails to inflate, inflates to other than its recorded size
  // or is not UTF-8.
  std::map<std::string, std::optional<std::string>> read(const std::set<std::string>& names) const;

 private:
  std::string_view archive_;
  std::set<std::string> names_;
};

}  // namespace quorvel::import
