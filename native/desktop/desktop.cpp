/*
 * Keeps one process-wide desktop in a mutex-guarded slot, filled with a simulated one on first
 * use. Callers get shared ownership, so a replaced desktop lives until its last holder lets go.
 */
#include "native/desktop/desktop.hpp"

#include <mutex>
#include <utility>

#include "native/desktop/sim_desktop.hpp"

namespace quorvel::native {
namespace {

std::mutex current_mutex;

std::shared_ptr<Desktop>& current_slot() {
  static std::shared_ptr<Desktop> current = std::make_shared<SimDesktop>();
  return current;
}

}  // namespace

std::shared_ptr<Desktop> current_desktop() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

std::shared_ptr<Desktop> install_desktop(std::shared_ptr<Desktop> desktop) {
  if (!desktop) desktop = std::make_shared<SimDesktop>();
  std::lock_guard lock(current_mutex);
  // The previous desktop leaves by return value, so its destructor cannot run under the lock here.
  return std::exchange(current_slot(), std::move(desktop));
}

}  // namespace quorvel::native
