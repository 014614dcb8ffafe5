// The command surface: one table from a front-end command's name to its handler kind and handler.
// A handler decodes its camelCase JSON arguments from the call and answers a JSON value, or fails:
// a quorvel::Failure answers its code (its detail and nested causes go to a log line), a
// CommandError answers its own value, and an argument that cannot be decoded answers the window
// shell's argument error. The table is built once at start-up and only read afterwards; reading it
// is thread-safe. Handlers state their own threading.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace quorvel {
struct AppContext;
namespace shortcut_commands {
struct CaptureDurations;
}
}  // namespace quorvel

namespace quorvel::commands {

enum class HandlerKind {
  Sync,           // run and answered on the thread that delivered the call
  Async,          // a task on the asynchronous runtime
  AsyncBlocking,  // a task whose work runs on the runtime's blocking pool
};

// An error answer other than a plain message (an object, or a text that is not a Failure).
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(json::Ordered value);
  const json::Ordered& value() const noexcept { return value_; }

 private:
  json::Ordered value_;
};

// The window shell's answer to a name that matches no command. Bytes of the name that are not UTF-8
// read as U+FFFD, so that the answer can always be sent.
json::Ordered command_not_found(std::string_view name);

// The kind's name as `quorvel-invoke --list` prints it: "sync", "async" or "async-blocking".
std::string_view kind_name(HandlerKind kind) noexcept;

// One call as a handler sees it: the command's name, its arguments object and the shared state.
class Call {
 public:
  Call(std::string_view command, const json::Value& args, AppContext* app) noexcept
      : command_(command), args_(args), app_(app) {}

  // The argument under `key`, read as T; absent or undecodable fails with the argument error.
  template <class T>
  T arg(std::string_view key) const {
    const json::Value* value = find(key);
    if (!value) missing(key);
    return decode<T>(key, *value);
  }

  // Empty when the key is absent or its value is null.
  template <class T>
  std::optional<T> optional_arg(std::string_view key) const {
    const json::Value* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return decode<T>(key, *value);
  }

  std::string_view command() const noexcept { return command_; }
  // The shared state; every registered command runs with it.
  AppContext& app() const;

 private:
  const json::Value* find(std::string_view key) const noexcept;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void undecodable(std::string_view key, const Failure& reason) const;

  template <class T>
  T decode(std::string_view key, const json::Value& value) const {
    try {
      return json::decode<T>(value);
    } catch (const Failure& reason) { undecodable(key, reason); }
  }

  std::string_view command_;
  const json::Value& args_;
  AppContext* app_;
};

using SyncHandler = std::function<json::Ordered(const Call&)>;
using AsyncHandler = std::function<boost::asio::awaitable<json::Ordered>(const Call&)>;

struct Command {
  std::string name;
  HandlerKind kind;
  SyncHandler run;         // Sync and AsyncBlocking: the whole work
  AsyncHandler run_async;  // Async
};

// The answer of one call: the success value, or the error value.
struct Answer {
  bool ok;
  json::Ordered value;
};

class CommandRegistry {
 public:
  // Names are 1 to kMaxNameLength bytes; a second registration of a name throws std::logic_error.
  static constexpr std::size_t kMaxNameLength = 48;

  void add_sync(std::string name, SyncHandler handler);
  void add_blocking(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler);

  // Exact, case-sensitive byte match, nothing normalised: a branch on the length, then the names of
  // that length compared. Allocates nothing.
  const Command* find(std::string_view name) const noexcept;
  // In registration order.
  const std::vector<Command>& commands() const noexcept { return commands_; }

 private:
  void add(Command command);
  std::vector<Command> commands_;
  std::array<std::vector<std::uint16_t>, kMaxNameLength + 1> by_length_;  // indices into commands_
};

// Runs a Sync or AsyncBlocking command on the calling thread (the shell calls it inline for Sync
// and on the blocking pool for AsyncBlocking) and turns its outcome into the answer.
Answer answer_now(const Command& command, const json::Value& args, AppContext* app);
// Runs a command as the task of an async call: an Async handler on the calling coroutine, an
// AsyncBlocking one on the runtime's blocking pool (awaited), a Sync one inline.
boost::asio::awaitable<Answer> answer_async(const Command& command, json::Value args, AppContext* app);

// Every command of the application, each module adding its own; the second form with a shorter
// wait for a shortcut capture (tools that never deliver a key).
CommandRegistry application_commands();
CommandRegistry application_commands(const shortcut_commands::CaptureDurations& capture);

}  // namespace quorvel::commands
