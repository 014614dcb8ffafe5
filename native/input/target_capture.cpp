/*
 * Freezes the place where text will go: process, interaction epoch, element, window, selected
 * range and secure flag. capture_target_seed() takes just the pid and epoch, capture_seed_target()
 * makes the accessibility reads and accepts them only while that seed still holds, and
 * capture_recording_target() does both in one call. The free functions are the single reads, which
 * the delivery code repeats before it pastes.
 */
#include "native/input/target_capture.hpp"

#include "native/insertion/delivery_trace.hpp"

namespace quorvel::native {

AxRef focused_element(NativeInput& input, std::int32_t pid) {
  Desktop& desktop = input.desktop();
  const InputDurations& durations = input.durations();
  const bool traced = diagnostics_on();
  const auto started = std::chrono::steady_clock::now();
  const auto ms_since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
  };
  AxRef element;
  if (AxRef application = desktop.application_element(pid, durations.app_wide_timeout))
    element = AxRef(application->focused_ui_element());
  nlohmann::json reads;
  if (traced)
    reads = {{"applicationStatus", element ? 0 : static_cast<int>(AxStatus::CannotComplete)},
             {"applicationMs", ms_since(started)},
             {"systemAttempted", !element}};
  if (!element) {
    const auto system_started = std::chrono::steady_clock::now();
    if (AxRef system = desktop.system_wide_element(durations.app_wide_timeout))
      element = AxRef(system->focused_ui_element());
    if (traced) {
      reads["systemStatus"] = element ? 0 : static_cast<int>(AxStatus::CannotComplete);
      reads["systemMs"] = ms_since(system_started);
    }
  }
  const auto owner = element ? element->pid() : std::nullopt;
  if (traced) {
    reads["valuePresent"] = static_cast<bool>(element);
    reads["elementType"] = static_cast<bool>(element);
    reads["ownerStatus"] =
        element ? (owner ? 0 : static_cast<int>(AxStatus::CannotComplete)) : static_cast<int>(AxStatus::InvalidElement);
    reads["ownerMatches"] = owner && *owner == pid;
    input.trace().record_focus_read(std::move(reads));
  } else {
    input.trace().record_focus_read(nlohmann::json::object());
  }
  if (!element) return {};
  // The system-wide answer may belong to another process; an owner that cannot be read counts as a
  // mismatch too.
  if (!owner || *owner != pid) return {};
  element->set_messaging_timeout(durations.element_timeout);
  return element;
}

bool element_is_secure(Desktop& desktop, AxElement& element) {
  if (element.role() == kSecureTextFieldRole || element.subrole() == kSecureTextFieldRole) return true;
  return desktop.secure_input_active();
}

AxRef target_window(Desktop& desktop, std::int32_t pid, AxElement* element, const InputDurations& durations) {
  if (element) {
    if (AxRef window{element->window()}) return window;
  }
  if (AxRef application = desktop.application_element(pid, durations.app_wide_timeout))
    return AxRef(application->focused_window());
  return {};
}

std::optional<TextRange> selected_range_read(AxElement& element, AxStatus* status) {
  const auto range = element.selected_range(status);
  // A negative location or length becomes no range, while status keeps what the read itself
  // reported.
  if (!range || range->location < 0 || range->length < 0) return std::nullopt;
  return range;
}

bool NativeInput::capture_target_seed(std::int32_t* pid, std::uint64_t* epoch) {
  // The epoch is read before the frontmost application. An interaction between the two reads
  // leaves an outdated epoch, which capture_seed_target() then refuses.
  const std::uint64_t seed_epoch = interaction_epoch();
  const auto frontmost = desktop_->frontmost_application();
  const std::int32_t seed_pid = frontmost ? frontmost->pid : 0;
  if (pid) *pid = seed_pid;
  if (epoch) *epoch = seed_epoch;
  return frontmost && seed_pid != desktop_->current_process_id();
}

AxElement* NativeInput::capture_seed_target(std::int32_t pid, std::uint64_t epoch, FrozenTarget& out) {
  // Set before the checks, so a refused capture leaves a null window and the range -1, -1. The old
  // window pointer is overwritten, not released.
  out.window = nullptr;
  out.location = -1;
  out.length = -1;
  out.pid = pid;
  out.epoch = epoch;
  const auto unchanged = [&] {
    const auto frontmost = desktop_->frontmost_application();
    return frontmost && frontmost->pid == pid && interaction_epoch() == epoch;
  };
  if (pid <= 0 || pid == desktop_->current_process_id() || !unchanged() || !desktop_->accessibility_trusted())
    return nullptr;

  // The first round trip wakes the target's accessibility connection.
  if (AxRef application = desktop_->application_element(pid, durations_.element_timeout)) (void)application->role();
  if (!unchanged()) return nullptr;

  AxRef element = focused_element(*this, pid);
  std::uint8_t secure = 0;
  std::optional<TextRange> range;
  // Secure event input already settles the flag, so the role reads are skipped.
  if (desktop_->secure_input_active()) {
    secure = 1;
    if (element) range = selected_range_read(*element, nullptr);
  } else if (element) {
    secure = element_is_secure(*desktop_, *element) ? 1 : 0;
    range = selected_range_read(*element, nullptr);
  }
  AxRef window = target_window(*desktop_, pid, element.get(), durations_);
  const bool own_window = window && window->pid() == pid;

  // The reads above take time, so the seed is checked once more. Without an element the window
  // alone is enough, if it belongs to pid and both tap_running() and lifecycle_started() hold.
  const bool accepted = unchanged() && (element || (own_window && tap_running() && lifecycle_started()));
  if (!accepted) return nullptr;
  trace_.capture(*this, pid, element ? element.get() : window.get(), range.has_value());
  if (!element && diagnostics_on())
    diagnostic_line({{"phase", "captureWindow"}, {"pid", pid}, {"controlReadable", false}, {"windowCaptured", true}});
  out.secure = secure;
  if (range) {
    out.location = range->location;
    out.length = range->length;
  }
  // take() gives the references away: the window goes to the caller through out, the element as
  // the return value.
  if (window) out.window = window.take();
  return element.take();
}

AxElement* NativeInput::capture_recording_target(FrozenTarget& out) {
  const std::uint64_t epoch = interaction_epoch();
  const auto frontmost = desktop_->frontmost_application();
  return capture_seed_target(frontmost ? frontmost->pid : 0, epoch, out);
}

}  // namespace quorvel::native
