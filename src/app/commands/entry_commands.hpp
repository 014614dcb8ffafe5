// The page's commands on the user's entries: list, save (with its trimming, ids, creation times,
// duplicate rule and limit), delete and clear, registered with the command surface. Saving and
// deleting reach only the user's own kinds (vocabulary, snippet, style). The commands try the
// local-data lock shared and take the store mutex inside; they run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/app/services.hpp"
#include "src/entries/entries.hpp"
#include "src/runtime/clock.hpp"
#include "src/storage/local_store.hpp"

namespace quorvel {

namespace commands {
class CommandRegistry;
}

struct EntryCommandLimits {
  std::int64_t entries_per_kind = 500;  // of kind "snippet" and of kind "vocabulary"
};
inline constexpr EntryCommandLimits kEntryCommandLimits{};

struct SaveLocalEntry {
  std::optional<std::string> id;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<bool> keyboard_enabled;  // absent or null: false
};

// Every entry of a valid kind, newest first.
std::vector<entries::LocalEntry> list_entries(const storage::LocalStore& store, std::string_view kind);
// Saves a user entry and answers it as stored. Fails with "LOCAL_ENTRY_KIND_INVALID" (also for
// kinds the user does not own), the field codes, "LOCAL_ENTRY_ID_INVALID", "LOCAL_ENTRY_CONFLICT"
// (a duplicate, or an id whose row has another kind), "LOCAL_ENTRY_LIMIT_EXCEEDED" and the store's codes.
// A new entry is created at the clock's wall time.
entries::LocalEntry save_entry(const storage::LocalStore& store, SaveLocalEntry request,
                               const runtime::Clock& clock = runtime::Clock::system());
// Deletes the user entry `id`; rows of other kinds are left alone. "LOCAL_ENTRY_ID_INVALID".
void delete_entry(const storage::LocalStore& store, std::string_view id);
// Clears a kind; "history" goes through the history store once no file task runs.
void clear_entries(const storage::LocalStore& store, std::string_view kind, HistoryClearing& history,
                   const FileTaskActivity& file_tasks);

void register_entry_commands(commands::CommandRegistry& registry);

}  // namespace quorvel

template <>
struct quorvel::json::Record<quorvel::SaveLocalEntry> {
  using S = quorvel::SaveLocalEntry;
  static constexpr std::string_view name = "SaveLocalEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &S::id), field("kind", &S::kind), field("title", &S::title), field("body", &S::body),
                      field("keyboardEnabled", &S::keyboard_enabled));
};
