// The import sessions: the tables read from one file, kept in memory under a random id until the
// user commits or cancels, or until they lie idle too long. ImportManager is a shared handle to one
// mutex-guarded map; a janitor thread drops idle sessions at every tick and ends when the last
// handle goes. Each step below takes the mutex for map work only, never across parsing or the
// store. Thread-safe. Failures throw quorvel::Failure with an IMPORT_* code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/import/mapping.hpp"
#include "src/import/plan.hpp"
#include "src/import/source.hpp"
#include "src/runtime/clock.hpp"

namespace quorvel::import {

struct SessionTimes {
  std::chrono::nanoseconds idle = std::chrono::seconds(900);  // unused this long: dropped
  std::chrono::nanoseconds janitor_tick = std::chrono::seconds(60);
};

struct PreviewPageLimits {
  std::uint64_t rows = 200;
};
inline constexpr PreviewPageLimits kPreviewPageLimits{};

using SharedSource = std::shared_ptr<const ParsedSource>;

// What the last preview of a session chose and found.
struct ImportPreview {
  ImportFieldMapping mapping;
  SharedSource source;
  std::vector<ImportPreviewRow> rows;
  DuplicatePolicy policy = DuplicatePolicy::Skip;
};

struct PreviewPage {
  std::uint64_t total = 0;  // rows that match the filter
  std::uint64_t offset = 0;
  std::vector<ImportPreviewRow> rows;
};

// What a commit works from, copied from the session when it starts.
struct CommitWork {
  ImportTarget target = ImportTarget::Vocabulary;
  SharedSource source;
  ImportFieldMapping mapping;
  DuplicatePolicy policy = DuplicatePolicy::Skip;
};

class ImportManager {
 public:
  // On the machine's uptime clock with the product's times.
  ImportManager();
  // `clock` must outlive every handle.
  ImportManager(const runtime::Clock& clock, SessionTimes times);

  // A new session over `sources`; answers its id (a lower-case hyphenated UUID). Prunes first.
  std::string create(ImportTarget target, std::vector<SharedSource> sources) const;

  // The rows of the last preview that have `status` (all when none), from `offset`, at most
  // `limit` (1 for 0, at most the page limit). "IMPORT_SESSION_EXPIRED", "IMPORT_PREVIEW_REQUIRED".
  PreviewPage page(std::string_view id, std::uint64_t offset, std::uint64_t limit,
                   std::optional<ImportRowStatus> status) const;

  // Drops the session unless a commit holds it; an unknown id is no failure.
  void cancel(std::string_view id) const;

  // Drops every session, whatever its state; true when there was one.
  bool clear_idle() const;

  // The target of the session, touched. "IMPORT_SESSION_EXPIRED".
  ImportTarget begin_preview(std::string_view id) const;
  // Plans the table `source_id` of the session against the stored entries read meanwhile and keeps
  // the rows as its preview. "IMPORT_SESSION_EXPIRED", "IMPORT_SESSION_BUSY",
  // "IMPORT_SOURCE_NOT_FOUND", the mapping codes.
  PlanCounts finish_preview(std::string_view id, std::string_view source_id, const ImportFieldMapping& mapping,
                            DuplicatePolicy policy, const std::vector<storage::LocalEntry>& existing,
                            std::int64_t existing_count) const;

  // Marks the previewed session busy and answers what to commit. "IMPORT_SESSION_EXPIRED",
  // "IMPORT_SESSION_BUSY", "IMPORT_PREVIEW_REQUIRED", "IMPORT_PREVIEW_STALE" (another policy).
  CommitWork begin_commit(std::string_view id, DuplicatePolicy policy) const;
  // After the commit's transaction: a committed session is removed; otherwise it is free again.
  void end_commit(std::string_view id, bool committed) const;

  std::size_t session_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::import
