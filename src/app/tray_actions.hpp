// What the tray menu's items do in the application (the window items belong to the shell): the
// labels of the five items by interface language, and the two items that reach the dictation
// session. `capture` opens an AI text session on the focused selection (sent as
// "quorvel://text-context"); `insert-ai` inserts the waiting AI result, capturing the focused
// application as its target when the result has none. Either failure lands in the Snapshot's
// errorCode, broadcast. Both hand their work to the blocking pool and return at once; call them from
// any thread without the session-state mutex held.
#pragma once

#include <array>
#include <functional>
#include <string_view>

namespace quorvel {

struct AppContext;

struct TrayItem {
  std::string_view id;
  std::string_view chinese;
  std::string_view english;
};

inline constexpr std::array<TrayItem, 5> kTrayItems{{
    {"show", "显示阔维", "Show Quorvel"},
    {"hide", "隐藏窗口", "Hide window"},
    {"capture", "捕获选区 / 插入位置", "Capture selection / insertion point"},
    {"insert-ai", "插入 AI 结果", "Insert AI result"},
    {"quit", "退出阔维", "Quit Quorvel"},
}};

inline constexpr std::string_view kTrayId = "quorvel";
inline constexpr std::string_view kTrayTooltip = "阔维";

// English exactly for the interface language "en-US", byte for byte.
bool english_tray_labels(std::string_view ui_language);

// Captures the selection or insertion point of the application in front, then calls `then` (when
// given) on the blocking pool, whether the capture succeeded or failed.
void tray_capture(AppContext& app, std::function<void()> then = {});
void tray_insert_ai(AppContext& app);

}  // namespace quorvel
