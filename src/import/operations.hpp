// What the import commands do, step by step: analysing a file into a new session, previewing a
// table under a mapping, committing the plan in one store transaction, and saving a template where
// the user chooses. The callers hold the local-data lock where the command needs it; these take the
// session store's mutex and the store's connection in turn, never both. Blocking: run them on the
// blocking pool. Failures throw quorvel::Failure with the documented codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/import/manager.hpp"
#include "src/import/mapping.hpp"
#include "src/import/plan.hpp"
#include "src/import/source.hpp"
#include "src/platform/file_picker.hpp"
#include "src/runtime/clock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel::import {

struct FileLimits {
  std::size_t file_bytes = 10'485'760;
};
inline constexpr FileLimits kFileLimits{};

struct ImportAnalysis {
  std::string session_id;
  std::string file_name;
  std::vector<SharedSource> sources;
  std::vector<ImportFieldMapping> suggested;  // one per source
};

// The tables of a file by its name's extension (the text after the last dot, or the whole name
// without one, in any ASCII case): md and markdown, csv, xlsx. "IMPORT_FILE_EMPTY",
// "IMPORT_FILE_TOO_LARGE", "IMPORT_FILE_UNSUPPORTED", a reader's code, "IMPORT_NO_TABLE_FOUND".
std::vector<ParsedSource> read_import_file(std::string_view file_name, std::string_view bytes,
                                           const FileLimits& limits = kFileLimits);

// Decodes the file (canonical Base64, else "IMPORT_FILE_INVALID"), reads it and opens a session.
ImportAnalysis analyze_import_file(const ImportManager& imports, ImportTarget target, std::string file_name,
                                   std::string_view data_base64);

// Plans the table against the stored entries of the target's kind and keeps the preview.
PlanCounts preview_import(const ImportManager& imports, const storage::LocalStore& store, std::string_view session_id,
                          std::string_view source_id, const ImportFieldMapping& mapping, DuplicatePolicy policy);

// Plans the previewed table again inside "BEGIN IMMEDIATE" and writes that plan; new entries are
// created at the clock's wall time. A failure rolls every write back and leaves the session
// previewed; success removes it.
PlanCounts commit_import(const ImportManager& imports, const storage::LocalStore& store, std::string_view session_id,
                         DuplicatePolicy policy, const runtime::Clock& clock = runtime::Clock::system());

struct SavedTemplate {
  bool saved = false;  // false: the user cancelled
  std::string file_name;
  std::string path;
};

// Asks `picker` where to save the template and writes it there, with the template's extension on
// the chosen name. "IMPORT_TEMPLATE_FORMAT_UNSUPPORTED" (before any dialog),
// "IMPORT_TEMPLATE_SAVE_FAILED", "IMPORT_TEMPLATE_TARGET_EXISTS" (the extension was added or
// changed and that name is taken).
SavedTemplate save_import_template(platform::FilePicker& picker, ImportTarget target, std::string_view format,
                                   std::string_view ui_language);

}  // namespace quorvel::import
