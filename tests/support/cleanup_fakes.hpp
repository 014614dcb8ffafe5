// Test support: stand-ins for what the local-data cleanup reaches in the session, the
// file-task queue, the history store and the window shell's events, each recording what
// it was asked and answering what the test arranged.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "src/app/event_sink.hpp"
#include "src/app/services.hpp"
#include "tests/support/fake_file_tasks.hpp"
#include "tests/support/recording_events.hpp"

namespace quorvel::testing {

class FakeSession final : public SessionActivity {
 public:
  std::optional<bool> clear_results_if_idle(const std::function<bool()>& others_idle) override {
    ++checks;
    if (busy || !others_idle()) return std::nullopt;
    const bool had = holds_results;
    holds_results = false;
    ++broadcasts;
    return had;
  }

  bool busy = false;
  bool holds_results = false;
  int checks = 0;
  int broadcasts = 0;
};

// History records as the test lays them out: the files each record owns, or a failure to read it.
class FakeHistory final : public HistoryClearing {
 public:
  std::optional<RecordFiles> record_files(const storage::LocalStore::Locked&, std::string_view id) override {
    if (unreadable.contains(std::string(id))) throw Failure("LOCAL_HISTORY_INVALID");
    const auto it = records.find(std::string(id));
    if (it == records.end()) return std::nullopt;
    return it->second;
  }

  bool valid_history_audio_path(const std::filesystem::path& path) override { return accepted_audio.contains(path); }

  bool clear_recording_rows() override {
    ++row_clears;
    if (rows_fail) throw Failure("LOCAL_DATABASE_FAILED", "disk I/O error");
    const auto locked = store->lock();
    locked.db().execute("DELETE FROM local_entries WHERE kind IN ('history_v1','history')");
    return locked.db().changes() > 0;
  }

  const storage::LocalStore* store = nullptr;
  std::map<std::string, RecordFiles> records;
  std::set<std::string> unreadable;
  std::set<std::filesystem::path> accepted_audio;
  bool rows_fail = false;
  int row_clears = 0;
};

}  // namespace quorvel::testing
