// The events the back end pushes to the page: a name ("quorvel://...") and a JSON payload (null when
// the event carries none). The window shell implements it. Implementations are thread-safe; an emit
// may fail with a quorvel::Failure, which each caller decides to report or ignore.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "base/json.hpp"

namespace quorvel {

// The fourteen events the page listens to; each emitter names its own payload.
inline constexpr std::array<std::string_view, 14> kPageEvents = {
    "quorvel://mac-state",
    "quorvel://history-changed",
    "quorvel://history-action",
    "quorvel://file-task-changed",
    "quorvel://settings-changed",
    "quorvel://settings-error",
    "quorvel://shortcut-capture-ready",
    "quorvel://shortcut-capture-changed",
    "quorvel://text-context",
    "quorvel://onboarding-input-error",
    "quorvel://onboarding-input-closed",
    "quorvel://update-available",
    "quorvel://update-state",
    "quorvel://local-data-changed",
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json::Ordered& payload) = 0;
  // Waits until the events emitted so far have reached the page, or `limit` has passed. It blocks:
  // it is for the last moment before the process image is replaced, when nothing else runs after it.
  virtual void flush(std::chrono::milliseconds /*limit*/) {}
};

// Before the window shell exists there is no page to tell.
class DroppedEvents final : public EventSink {
 public:
  void emit(std::string_view, const json::Ordered&) override {}
};

}  // namespace quorvel
