// The page's side of both shells, in one place: the shape of a call's answer ({"ok":value} or
// {"err":value}), the event script of the GTK shell, the instance claim over the session bus and the
// opener of the page's links. Called on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/app/shell.hpp"
#include "src/commands/registry.hpp"

typedef struct _GApplication GApplication;

namespace quorvel::shell {

// The name under which the page finds the GTK shell's handler (window.webkit.messageHandlers.quorvel)
// and the function the shells call with each event (window.__quorvelEvent(name, payload)).
inline constexpr const char* kMessageHandler = "quorvel";
inline constexpr std::string_view kEventFunction = "__quorvelEvent";

// {"ok": value} or {"err": value}.
json::Ordered answer_json(const commands::Answer& answer);

// The script that hands one event to the page.
std::string event_script(std::string_view event, const json::Ordered& payload);

// Registers `app` on the session bus under its id. When another process already holds the id, hands
// it `urls` (or activates it when there are none) and answers false; without a session bus the
// process runs on its own (the data folder's lock still keeps a second one out of the data).
bool claim_primary(GApplication* app, const std::vector<std::string>& urls);

// Runs `app`'s main loop (already claimed as the primary instance) until it quits: the first idle
// moment calls handlers.ready and then hands `urls` (those of the start) to handlers.opened, a
// second instance's URLs reach handlers.opened and its activation `activate`, SIGINT and SIGTERM ask
// it to quit, and handlers.exiting runs once, at the first request to quit or when the loop ends.
// The process's exit status.
int run_application(GApplication* app, const RunHandlers& handlers, const std::vector<std::string>& urls,
                    std::function<void()> activate);

// Shell commands the page may call besides the application's: the opener's. Answers for names it
// serves ("plugin:opener|open_url" with {url}), nothing for any other name.
std::optional<commands::Answer> shell_command(std::string_view name, const json::Value& args);

// Whether the opener may open `url`: only the schemes of shell/application.json.
bool opener_allows(std::string_view url);

}  // namespace quorvel::shell
