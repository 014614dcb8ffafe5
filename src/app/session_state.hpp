// The session state the settings and shortcut commands read and refresh: the session-state mutex
// with the controller's start test and the current Snapshot, and the broadcast of that Snapshot to
// the page and the native layer. The session controller takes these over; until then the stand-ins
// below serve (no session ever runs, the broadcast goes nowhere). Everything here is used with the
// session-state mutex held; implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.hpp"
#include "src/session/snapshot.hpp"

namespace quorvel {

// The published state; the dictation session owns its meaning.
using Snapshot = session::Snapshot;

class SessionController {
 public:
  virtual ~SessionController() = default;
  // Whether a new session may start: none is starting, pending or active.
  virtual bool can_start() const = 0;
  // The history id of the long-dictation job of the session that runs now, if it has one.
  virtual std::optional<std::string> running_history_id() const { return std::nullopt; }
};

class StateBroadcast {
 public:
  virtual ~StateBroadcast() = default;
  // Publishes the state to the page, the native layer, the tray tooltip and the overlay.
  virtual void emit_locked(const Snapshot& snapshot) = 0;
};

class NoSessionController final : public SessionController {
 public:
  bool can_start() const override { return true; }
};

class NoStateBroadcast final : public StateBroadcast {
 public:
  void emit_locked(const Snapshot&) override {}
};

struct SessionState {
  SessionState(std::unique_ptr<SessionController> session_controller, std::unique_ptr<StateBroadcast> state_broadcast)
      : controller(std::move(session_controller)), broadcast(std::move(state_broadcast)) {}

  Mutex mutex;
  std::unique_ptr<SessionController> controller;
  Snapshot snapshot;
  std::unique_ptr<StateBroadcast> broadcast;
};

}  // namespace quorvel
