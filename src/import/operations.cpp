/*
 * Carries an import from the file's bytes to the store, and saves template files where the user
 * chooses. analyze_import_file opens a session, preview_import plans one of its tables, and
 * commit_import writes the plan under the same policy; the ImportManager holds the state between
 * these calls, which must come in this order. Preview and commit both plan with prepare_preview
 * against freshly read entries, so their counts can differ when the store changed in between.
 */
#include "src/import/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/entries/entries.hpp"
#include "src/import/csv.hpp"
#include "src/import/markdown.hpp"
#include "src/import/templates.hpp"
#include "src/import/text_decoding.hpp"
#include "src/import/xlsx.hpp"

namespace quorvel::import {
namespace {

namespace fs = std::filesystem;

std::string extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // The last dot counts, and a name without a dot is compared whole, so a file called just "csv"
  // is read as CSV.
  return text::ascii_lowercase(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

struct StoredEntries {
  std::vector<storage::LocalEntry> entries;
  std::int64_t count = 0;
};

// Runs under the caller's store lock, so that the list and the count describe the same state.
StoredEntries stored_entries(storage::Connection& db, const storage::RecordKey& key, std::string_view kind) {
  StoredEntries stored;
  stored.entries = storage::read_entries_from(db, key, kind);
  stored.count = storage::entry_count(db, kind);
  return stored;
}

// The chosen path with the template's extension: kept when its name already ends in it (in any
// ASCII case), otherwise the name's own extension replaced or the template's added.
fs::path with_extension(const fs::path& chosen, std::string_view extension, bool& changed) {
  const std::string name = chosen.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: for "csv", ".data" becomes ".data.csv",
  // while "data.txt" becomes "data.csv".
  const bool has_extension = dot != std::string::npos && dot != 0;
  changed = !has_extension || !text::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), extension);
  if (!changed) return chosen;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  return chosen.parent_path() / (stem + "." + std::string(extension));
}

void write_template(const fs::path& path, std::string_view bytes) {
  try {
    posix::FileDescriptor file = posix::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!file.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    posix::write_all(file.get(), bytes);
    file.close();
  } catch (const std::system_error& error) { throw Failure("IMPORT_TEMPLATE_SAVE_FAILED", error.what()); }
}

}  // namespace

std::vector<ParsedSource> read_import_file(std::string_view file_name, std::string_view bytes,
                                           const FileLimits& limits) {
  if (bytes.empty()) throw Failure("IMPORT_FILE_EMPTY");
  // Checked before any decoding, so an oversized file costs no parsing.
  if (bytes.size() > limits.file_bytes) throw Failure("IMPORT_FILE_TOO_LARGE");
  const std::string extension = extension_of(file_name);
  std::vector<ParsedSource> sources;
  if (extension == "md" || extension == "markdown") sources = read_markdown(decode_text(bytes));
  else if (extension == "csv") sources.push_back(read_csv(decode_text(bytes)));
  else if (extension == "xlsx") sources = parse_xlsx_sources(bytes);
  else throw Failure("IMPORT_FILE_UNSUPPORTED");
  // Markdown text without a table gives an empty list rather than a failure, so it is turned into
  // one here.
  if (sources.empty()) throw Failure("IMPORT_NO_TABLE_FOUND");
  return sources;
}

ImportAnalysis analyze_import_file(const ImportManager& imports, ImportTarget target, std::string file_name,
                                   std::string_view data_base64) {
  const auto bytes = base64::decode_canonical(data_base64);
  if (!bytes) throw Failure("IMPORT_FILE_INVALID");
  // Parsing comes before the session is created, so a file that fails leaves no session behind.
  std::vector<ParsedSource> parsed = read_import_file(file_name, *bytes);
  ImportAnalysis analysis;
  analysis.file_name = std::move(file_name);
  for (ParsedSource& source : parsed) {
    // The suggestion must come first, since the next line moves the columns away with the source.
    // Both lists keep the same order, so suggestion i belongs to source i.
    analysis.suggested.push_back(suggested_mapping(target, source.columns));
    analysis.sources.push_back(std::make_shared<const ParsedSource>(std::move(source)));
  }
  analysis.session_id = imports.create(target, analysis.sources);
  return analysis;
}

PlanCounts preview_import(const ImportManager& imports, const storage::LocalStore& store, std::string_view session_id,
                          std::string_view source_id, const ImportFieldMapping& mapping, DuplicatePolicy policy) {
  const ImportTarget target = imports.begin_preview(session_id);
  // The lambda limits the store lock to the read; it is released before finish_preview takes the
  // session mutex.
  const StoredEntries stored = [&] {
    const auto locked = store.lock();
    return stored_entries(locked.db(), locked.key(), entry_kind(target));
  }();
  return imports.finish_preview(session_id, source_id, mapping, policy, stored.entries, stored.count);
}

PlanCounts commit_import(const ImportManager& imports, const storage::LocalStore& store, std::string_view session_id,
                         DuplicatePolicy policy, const runtime::Clock& clock) {
  // Stays outside the try block: when it fails because another commit holds the session,
  // end_commit must not run and free that commit's session.
  const CommitWork work = imports.begin_commit(session_id, policy);
  PlanCounts counts;
  try {
    const auto locked = store.lock();
    storage::Connection& db = locked.db();
    storage::Transaction transaction(db, storage::TransactionMode::Immediate);
    const std::string_view kind = entry_kind(work.target);
    // Read inside the transaction that also writes, so that the plan fits the entries it is
    // applied to, not those seen at the preview.
    const StoredEntries stored = stored_entries(db, locked.key(), kind);
    const ImportPlan plan =
        prepare_preview(work.target, *work.source, work.mapping, work.policy, stored.entries, stored.count);
    const std::int64_t now = unix_seconds(clock.wall_now());
    for (const ImportWrite& write : plan.writes) {
      // A write that names an entry reuses its id, and any other gets a new one. A matched entry
      // keeps its creation time: one created at 1000 still says 1000 after an import at 5000.
      const std::string id = write.entry_id ? *write.entry_id : uuid::hyphenated(uuid::random_v4());
      const std::int64_t created_at = write.matched ? write.matched->created_at_unix : now;
      storage::write_entry(db, locked.key(), id, created_at,
                           {id, write.kind, write.title, write.body, write.keyboard_enabled, created_at});
    }
    transaction.commit();
    counts = plan.counts;
  } catch (...) {
    // Frees the session with its preview intact, so the user can retry, and passes the original
    // failure on.
    imports.end_commit(session_id, false);
    throw;
  }
  // By now the try block has released the store lock. Being outside it, a failure here is not
  // mistaken for a failed commit.
  imports.end_commit(session_id, true);
  return counts;
}

SavedTemplate save_import_template(platform::FilePicker& picker, ImportTarget target, std::string_view format,
                                   std::string_view ui_language) {
  const ImportTemplate made = import_template(target, format, ui_language);
  const auto choice = picker.save_path(made.title, made.file_name, made.extension);
  // No answer at all is a failure, while an answer without a path returns a default SavedTemplate
  // and writes nothing.
  if (!choice) throw Failure("IMPORT_TEMPLATE_SAVE_FAILED");
  if (!choice->path) return {};
  bool changed = false;
  const fs::path path = with_extension(fs::path(*choice->path), made.extension, changed);
  std::error_code error;
  const fs::file_type existing = fs::symlink_status(path, error).type();
  // The picker returned the name before the extension was changed, so a file under the new name is
  // refused: choosing "data.txt" must not overwrite an existing "data.csv". A symbolic link counts
  // as existing even when its target is gone. An unchanged name is overwritten.
  if (changed && existing != fs::file_type::not_found && existing != fs::file_type::none)
    throw Failure("IMPORT_TEMPLATE_TARGET_EXISTS");
  write_template(path, made.bytes);
  // File names may hold bytes that are not UTF-8; only the returned text is adjusted, not the name
  // on disk.
  return {true, text::to_valid_utf8(path.filename().string()), text::to_valid_utf8(path.string())};
}

}  // namespace quorvel::import
