// Sleep and lock from D-Bus: logind's PrepareForSleep and a session's Lock on the system bus, the
// screen saver's ActiveChanged (freedesktop and GNOME names) on the session bus, each only from the owner
// of its service's name, and Lock only for this process's own session. The signals are read on a thread
// of their own; a bus that is not there is left out. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

class BusSignals {
 public:
  explicit BusSignals(std::function<void(WorkspaceNotice)> notify);
  BusSignals(const BusSignals&) = delete;
  BusSignals& operator=(const BusSignals&) = delete;
  ~BusSignals();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::native::x11
