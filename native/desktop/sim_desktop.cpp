#include "native/desktop/sim_desktop.hpp"

#include <unistd.h>

#include <utility>

namespace quorvel::native {

SimDesktop::SimDesktop() : current_pid_(static_cast<std::int32_t>(::getpid())) {}

void SimDesktop::set_frontmost(std::optional<SimApplication> application) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(application);
}

void SimDesktop::set_current_process_id(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  current_pid_ = pid;
}

void SimDesktop::set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void SimDesktop::on_next_frontmost_read(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  after_frontmost_read_ = std::move(hook);
}

std::int32_t SimDesktop::current_process_id() const {
  std::lock_guard lock(mutex_);
  return current_pid_;
}

std::optional<RunningApplication> SimDesktop::frontmost_application() {
  std::optional<RunningApplication> running;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (frontmost_) running = frontmost_->running;
    hook = std::exchange(after_frontmost_read_, nullptr);
  }
  if (hook) hook();
  return running;
}

bool SimDesktop::accessibility_trusted() {
  std::lock_guard lock(mutex_);
  return trusted_;
}

std::optional<std::string> SimDesktop::focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  if (!frontmost_ || frontmost_->running.pid != pid || frontmost_->title_latency > timeout) return std::nullopt;
  return frontmost_->window_title;
}

}  // namespace quorvel::native
