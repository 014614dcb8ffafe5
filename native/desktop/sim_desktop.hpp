// SimDesktop: an in-memory desktop that tests script: the frontmost application with its focused
// window title and how long the title takes to read, the process id of this process, the
// Accessibility trust, and a hook run once after the next read of the frontmost application (to
// switch applications while an answer is being built). Thread-safe; hooks run without the lock held.
#pragma once

#include <functional>
#include <mutex>

#include "native/desktop/desktop.hpp"

namespace quorvel::native {

struct SimApplication {
  RunningApplication running;
  std::optional<std::string> window_title;
  std::chrono::milliseconds title_latency{0};
};

class SimDesktop final : public Desktop {
 public:
  SimDesktop();

  void set_frontmost(std::optional<SimApplication> application);
  void set_current_process_id(std::int32_t pid);
  void set_accessibility_trusted(bool trusted);
  void on_next_frontmost_read(std::function<void()> hook);

  std::int32_t current_process_id() const override;
  std::optional<RunningApplication> frontmost_application() override;
  bool accessibility_trusted() override;
  std::optional<std::string> focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) override;

 private:
  mutable std::mutex mutex_;
  std::optional<SimApplication> frontmost_;
  std::int32_t current_pid_;
  bool trusted_ = false;
  std::function<void()> after_frontmost_read_;
};

}  // namespace quorvel::native
