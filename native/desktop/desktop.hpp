// The desktop the native layer observes: the frontmost application, its focused window and the
// Accessibility trust of this process. One process-wide current desktop (installed by the
// application at start-up or by a test), read by the qv_ functions. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::native {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;      // as the system reports it, links not resolved
  std::optional<std::string> executable_path;
  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual std::int32_t current_process_id() const = 0;
  virtual std::optional<RunningApplication> frontmost_application() = 0;
  virtual bool accessibility_trusted() = 0;
  // The title of the focused window of `pid`: nothing when there is none, it is not a string, or
  // the application does not answer within `timeout`.
  virtual std::optional<std::string> focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) = 0;
};

// The current desktop; an empty SimDesktop (no frontmost application) until one is installed.
std::shared_ptr<Desktop> current_desktop();
// Installs `desktop` as the current one (null restores the empty default); answers the previous one.
std::shared_ptr<Desktop> install_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace quorvel::native
