// The clearing of the user's local data, category by category in a fixed order, with the local-data
// lock held exclusively throughout; no file is deleted before every entry of its folder is proven to
// be the program's own, and deletion goes by name relative to folders opened without following
// links. Also the root check every deleting part shares. Runs on one blocking-pool thread; the
// subsystems it reaches through the AppContext lock for themselves, in the order local-data lock,
// session state, file-task queue, store.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/directory_handle.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {
struct AppContext;
class HistoryClearing;
}  // namespace quorvel

namespace quorvel::local_data_cleanup {

using quorvel::kOwnershipUnverified;
using quorvel::kReadFailed;
using quorvel::validate_root;
inline constexpr std::string_view kDeleteFailed = "CONTROLLED_AUDIO_DELETE_FAILED";
inline constexpr std::string_view kRecordDeleteFailed = "LOCAL_RECORD_DELETE_FAILED";
inline constexpr std::string_view kCategoryInvalid = "CLEANUP_CATEGORY_INVALID";
inline constexpr std::string_view kChangedEvent = "quorvel://local-data-changed";

// Declaration order is the internal numbering.
enum class Category {
  History,
  Vocabulary,
  Snippets,
  CustomStyles,
  FileTasks,
  ControlledAudio,
  TemporaryResult,
  ImportCache
};

// The result of one category's work: its issue codes in the order found, and whether anything was removed.
struct Step {
  std::vector<std::string> issues;
  bool removed = false;

  // A step that could not read what it had to inspect.
  static Step failed();
  static Step issue(std::string_view code);
  void add_issue(std::string_view code) { issues.emplace_back(code); }
};

enum class OutcomeKind { Complete, Partial, Failed };

struct Issue {
  Category category = Category::History;
  std::string code;
};

// The answer of clear_local_data.
struct Outcome {
  OutcomeKind outcome = OutcomeKind::Complete;
  std::vector<Category> completed;
  std::vector<Issue> issues;
};

// Deletes `folder` with everything in it, provided `owned` accepts every entry: the root check, then
// each entry proven before anything is deleted, the files, and last the folder itself. A missing
// folder is nothing to do. Issues: those of validate_root, "OWNERSHIP_UNVERIFIED" (a foreign entry,
// or a component swapped for a link), "CONTROLLED_AUDIO_READ_FAILED", "CONTROLLED_AUDIO_DELETE_FAILED".
Step clear_owned_folder(const std::filesystem::path& folder,
                        const std::function<bool(const DirectoryHandle::Entry&)>& owned);

// The store's share of the cleanup: "history" (records, retained recordings, long-dictation
// journal), "vocabulary" or "snippet"; any other text gives "CLEANUP_CATEGORY_INVALID".
Step clear_for_cleanup(const storage::LocalStore& store, HistoryClearing& history, std::string_view category);

// The whole cleanup over the application state, in the folders the store was opened in. Throws
// "LOCAL_DATA_BUSY" when the local-data lock is held or any work is in progress (then nothing
// changed and no event went out). Every other problem becomes an issue of its category;
// "quorvel://local-data-changed" is emitted before the lock is released.
Outcome clear_local_data(AppContext& app);

}  // namespace quorvel::local_data_cleanup

namespace quorvel::json {

template <>
struct EnumNames<local_data_cleanup::Category> {
  static constexpr std::array<std::string_view, 8> names{"history",         "vocabulary", "snippets",
                                                         "customStyles",    "fileTasks",  "controlledAudio",
                                                         "temporaryResult", "importCache"};
};

template <>
struct EnumNames<local_data_cleanup::OutcomeKind> {
  static constexpr std::array<std::string_view, 3> names{"complete", "partial", "failed"};
};

template <>
struct Record<local_data_cleanup::Issue> {
  using I = local_data_cleanup::Issue;
  static constexpr auto fields = std::make_tuple(field("category", &I::category), field("code", &I::code));
};

template <>
struct Record<local_data_cleanup::Outcome> {
  using O = local_data_cleanup::Outcome;
  static constexpr auto fields =
      std::make_tuple(field("outcome", &O::outcome), field("completed", &O::completed), field("issues", &O::issues));
};

}  // namespace quorvel::json
