/*
 * Writes one-line JSON diagnostics to stderr about the control a text is to be delivered into, and
 * keeps the registry that links such controls to tasks. A captured element gets a record with its
 * process, window and a control number; binding puts a task on that record, and later stages find
 * it by task and compare the recorded control with the current focus. One mutex guards the
 * registry and the last focus metadata; slow accessibility reads and output run outside it.
 * Capturing, binding and writing lines do nothing while diagnostics are off.
 */
#include "native/insertion/delivery_trace.hpp"

#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "native/input/native_input.hpp"
#include "native/input/target_capture.hpp"

namespace quorvel::native {
namespace {

constexpr std::size_t kRegistryLimit = 127;  // more than this: emptied before the next record

// A role that could not be read compares unequal to each name and so becomes "other".
const char* role_kind(const std::optional<std::string>& role) {
  if (role == "AXTextField") return "textField";
  if (role == "AXTextArea") return "textArea";
  if (role == "AXWebArea") return "webArea";
  return "other";
}

}  // namespace

// The caller holds the mutex, and the pointer is good only while it is held. The element is tried
// first; an unknown element falls through to a scan by task. Task 0 means unbound, so passing 0
// restricts the lookup to the element.
DeliveryTrace::Record* DeliveryTrace::find_locked(std::uint64_t task, AxElement* element) {
  if (element) {
    const auto it = records_.find(element);
    if (it != records_.end()) return &it->second;
  }
  if (task == 0) return nullptr;
  for (auto& [key, record] : records_)
    if (record.task == task) return &record;
  return nullptr;
}

const DeliveryTrace::Record* DeliveryTrace::find_locked(std::uint64_t task, AxElement* element) const {
  // The cast is harmless because the lookup changes nothing in the registry.
  return const_cast<DeliveryTrace*>(this)->find_locked(task, element);
}

bool diagnostics_on() { return log::diagnostics_enabled(); }

void diagnostic_line(const nlohmann::json& fields) {
  if (!diagnostics_on()) return;
  // Invalid UTF-8 is replaced, since the default handler of dump would throw. The compact form
  // escapes newlines inside strings, so a record stays on one line.
  const std::string line =
      "[quorvel-p0] delivery=" + fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Counts one more holder of the element, or makes its record. The window lookup runs between two
// locked sections so that a slow application does not block other users of the registry.
void DeliveryTrace::capture(NativeInput& input, std::int32_t pid, AxElement* element, bool range_available) {
  if (!diagnostics_on() || !element) return;
  {
    MutexLock lock(mutex_);
    if (Record* record = find_locked(0, element)) {
      ++record->captures;
      return;
    }
  }
  Record record;
  record.pid = pid;
  // The record's own reference keeps the element alive, so its address, used as the key, cannot
  // pass to another element while the record exists.
  element->retain();
  record.element = AxRef(element);
  record.window = target_window(input.desktop(), pid, element, input.durations());
  record.captured = {{"rangeAvailable", range_available}, {"windowOnly", element->role() == "AXWindow"}};
  record.captures = 1;
  MutexLock lock(mutex_);
  auto& records = records_;
  // Another thread may have recorded the element during the window lookup. Its record wins, and
  // the one built here is dropped after the lock is released.
  if (records.contains(element)) {
    ++records[element].captures;
    return;
  }
  // With 128 records stored the next new element empties the registry and becomes the sole record.
  // A later release of a forgotten element finds nothing and returns. Control numbers keep
  // counting, so they are not reused.
  if (records.size() > kRegistryLimit) records.clear();
  record.control = next_control_++;
  records.emplace(element, std::move(record));
}

void DeliveryTrace::write(AxElement* element, const char* phase, nlohmann::json fields) {
  if (!diagnostics_on()) return;
  std::uint64_t task = 0;
  std::uint64_t control = 0;
  {
    MutexLock lock(mutex_);
    if (const Record* record = find_locked(0, element)) {
      task = record->task;
      control = record->control;
    }
  }
  // An element without a record gives id 0 and control 0. These three keys overwrite any of the
  // same name passed in by the caller.
  fields["id"] = task;
  fields["phase"] = phase;
  fields["control"] = control;
  diagnostic_line(fields);
}

void DeliveryTrace::retained(AxElement* element) {
  if (!element || !diagnostics_on()) return;
  MutexLock lock(mutex_);
  if (Record* record = find_locked(0, element)) ++record->captures;
}

// Undoes one capture or retain: a count of 2 drops to 1 and keeps the record, a count of 1 removes
// it.
void DeliveryTrace::released(AxElement* element) {
  if (!element || !diagnostics_on()) return;
  // Declared before the lock so that it is destroyed after it: the element and window references
  // are let go with the mutex free.
  Record removed;
  MutexLock lock(mutex_);
  const auto it = records_.find(element);
  if (it == records_.end()) return;
  if (it->second.captures > 1) {
    --it->second.captures;
    return;
  }
  removed = std::move(it->second);
  records_.erase(it);
}

void DeliveryTrace::record_focus_read(nlohmann::json metadata) {
  MutexLock lock(mutex_);
  focus_read_ = std::move(metadata);
}

nlohmann::json DeliveryTrace::focus_read() const {
  MutexLock lock(mutex_);
  return focus_read_;
}

void DeliveryTrace::bind(NativeInput& input, std::uint64_t task, std::int32_t pid, AxElement* element) {
  if (!diagnostics_on() || task == 0) return;
  bool missing = false;
  {
    MutexLock lock(mutex_);
    missing = find_locked(0, element) == nullptr;
  }
  // The record made here counts as one capture and reports the range as unavailable, because no
  // range was read for it.
  if (missing && element) capture(input, pid, element, false);
  nlohmann::json line = {
      {"id", task}, {"phase", "frozenTarget"}, {"pid", pid}, {"control", 0}, {"captured", nlohmann::json::object()}};
  {
    MutexLock lock(mutex_);
    // Looked up anew because the lock was released in between; if the record is gone, the line
    // keeps control 0 and an empty "captured".
    if (Record* record = find_locked(0, element)) {
      // A later bind of the same element replaces the task, after which this record no longer
      // answers for the earlier one.
      record->task = task;
      line["control"] = record->control;
      line["captured"] = record->captured;
    }
  }
  diagnostic_line(line);
  // Called with the mutex free, since the stage takes it itself.
  this->stage(input, task, "recordingStart");
}

void DeliveryTrace::stage(NativeInput& input, std::uint64_t task, std::string_view stage) {
  if (!diagnostics_on() || task == 0) return;
  // This stage logs only its name and makes no accessibility reads.
  if (stage == "afterDelivery") {
    diagnostic_line({{"id", task}, {"phase", stage}});
    return;
  }
  std::int32_t pid = 0;
  std::uint64_t control = 0;
  AxRef element;
  AxRef window;
  {
    MutexLock lock(mutex_);
    if (const Record* record = find_locked(task, nullptr)) {
      pid = record->pid;
      control = record->control;
      // References are copied out so that element and window outlive a removal of the record
      // during the reads below.
      element = record->element;
      window = record->window;
    }
  }
  Desktop& desktop = input.desktop();
  const auto front = desktop.frontmost_application();
  std::optional<std::string> target_app;
  // Known only while the target is in front: with target pid 40 and pid 50 in front, the line says
  // targetApp "unknown" and frontIsTarget 0.
  if (front && front->pid == pid) target_app = front->bundle_id;
  AxRef focused = pid > 0 ? focused_element(input, pid) : AxRef();
  AxRef focused_window = focused ? target_window(desktop, pid, focused.get(), input.durations()) : AxRef();
  // A missing side counts as different, so sameWindow 0 can also mean that no window was captured
  // or focused; windowCaptured helps tell these apart.
  const auto same = [](AxElement* a, AxElement* b) { return a && b && a->same_as(*b); };

  // These values are logged as they are when the task has no recorded element.
  nlohmann::json current = {{"role", "other"},           {"roleStatus", -25202},
                            {"enabledStatus", -25202},   {"enabled", 0},
                            {"rangeAvailable", 0},       {"selectedSettableStatus", -25202},
                            {"selectedSettable", false}, {"valueSettableStatus", -25202},
                            {"valueSettable", false}};
  bool secure = desktop.secure_input_active();
  if (element) {
    const auto role = element->role();
    const auto enabled = element->enabled();
    AxStatus selected_status = AxStatus::Failure;
    AxStatus value_status = AxStatus::Failure;
    const bool selected_settable = element->selected_text_settable(&selected_status);
    const bool value_settable = element->value_settable(&value_status);
    // Role and enabled come back without a status, so a missing value is logged under a substitute
    // one. Enabled 0 with the NoValue status therefore means unknown, not disabled.
    current = {{"role", role_kind(role)},
               {"roleStatus", role ? 0 : static_cast<int>(AxStatus::CannotComplete)},
               {"enabledStatus", enabled ? 0 : static_cast<int>(AxStatus::NoValue)},
               {"enabled", enabled == true ? 1 : 0},
               {"rangeAvailable", selected_range_read(*element, nullptr) ? 1 : 0},
               {"selectedSettableStatus", static_cast<int>(selected_status)},
               {"selectedSettable", selected_settable},
               {"valueSettableStatus", static_cast<int>(value_status)},
               {"valueSettable", value_settable}};
    secure = secure || element_is_secure(desktop, *element);
  }
  diagnostic_line({{"id", task},
                   {"phase", stage},
                   {"pid", pid},
                   {"control", control},
                   {"targetApp", target_app.value_or("unknown")},
                   {"frontApp", front && front->bundle_id ? *front->bundle_id : "unknown"},
                   {"frontPid", front ? front->pid : 0},
                   {"frontIsTarget", front && pid > 0 && front->pid == pid ? 1 : 0},
                   {"frontIsQuorvel", front && front->pid == desktop.current_process_id() ? 1 : 0},
                   {"targetAlive", pid > 0 && desktop.application_running(pid) ? 1 : 0},
                   {"focusReadable", static_cast<bool>(focused)},
                   {"sameControl", same(focused.get(), element.get()) ? 1 : 0},
                   {"windowCaptured", window ? 1 : 0},
                   {"sameWindow", same(focused_window.get(), window.get()) ? 1 : 0},
                   {"secure", secure ? 1 : 0},
                   {"axTrusted", desktop.accessibility_trusted() ? 1 : 0},
                   {"postEventAllowed", desktop.post_event_allowed()},
                   {"current", current}});
}

void delivery_trace_ui(std::uint64_t task, std::string_view name) {
  if (!diagnostics_on() || task == 0) return;
  diagnostic_line({{"id", task}, {"phase", name}});
}

std::size_t DeliveryTrace::records() const {
  MutexLock lock(mutex_);
  return records_.size();
}

// Answers 0 for a null or unrecorded element.
std::uint64_t DeliveryTrace::control(AxElement* element) const {
  MutexLock lock(mutex_);
  const Record* record = find_locked(0, element);
  return record ? record->control : 0;
}

}  // namespace quorvel::native
