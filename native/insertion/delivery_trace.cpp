#include "native/insertion/delivery_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "native/input/target_capture.hpp"

namespace quorvel::native {
namespace {

constexpr std::size_t kRegistryLimit = 127;  // more than this: emptied before the next record

struct TraceRecord {
  std::uint64_t task = 0;
  std::int32_t pid = 0;
  std::uint64_t control = 0;
  std::uint32_t captures = 0;
  AxRef element;
  AxRef window;
  nlohmann::json captured = nlohmann::json::object();
};

struct Registry {
  std::mutex mutex;
  std::map<AxElement*, TraceRecord> records;
  std::uint64_t next_control = 1;
  nlohmann::json focus_read = nlohmann::json::object();
};

Registry& registry() {
  static Registry* instance = new Registry;  // lives to the end of the process, past static destructors
  return *instance;
}

// The record of `element`, else the first one bound to `task` (task 0 matches none). Registry locked.
TraceRecord* find_locked(std::uint64_t task, AxElement* element) {
  auto& records = registry().records;
  if (element) {
    const auto it = records.find(element);
    if (it != records.end()) return &it->second;
  }
  if (task == 0) return nullptr;
  for (auto& [key, record] : records)
    if (record.task == task) return &record;
  return nullptr;
}

const char* role_kind(const std::optional<std::string>& role) {
  if (role == "AXTextField") return "textField";
  if (role == "AXTextArea") return "textArea";
  if (role == "AXWebArea") return "webArea";
  return "other";
}

}  // namespace

bool diagnostics_on() {
  const char* value = std::getenv("QUORVEL_P0_DIAGNOSTICS");
  return value && std::strcmp(value, "1") == 0;
}

void diagnostic_line(const nlohmann::json& fields) {
  if (!diagnostics_on()) return;
  const std::string line =
      "[quorvel-p0] delivery=" + fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void diagnostic_capture(NativeInput& input, std::int32_t pid, AxElement* element, bool range_available) {
  if (!diagnostics_on() || !element) return;
  {
    std::lock_guard lock(registry().mutex);
    if (TraceRecord* record = find_locked(0, element)) {
      ++record->captures;
      return;
    }
  }
  TraceRecord record;
  record.pid = pid;
  element->retain();
  record.element = AxRef(element);
  record.window = target_window(input.desktop(), pid, element, input.durations());
  record.captured = {{"rangeAvailable", range_available}, {"windowOnly", element->role() == "AXWindow"}};
  record.captures = 1;
  std::lock_guard lock(registry().mutex);
  auto& records = registry().records;
  if (records.contains(element)) {
    ++records[element].captures;
    return;
  }
  if (records.size() > kRegistryLimit) records.clear();
  record.control = registry().next_control++;
  records.emplace(element, std::move(record));
}

void diagnostic_write(AxElement* element, const char* phase, nlohmann::json fields) {
  if (!diagnostics_on()) return;
  std::uint64_t task = 0;
  std::uint64_t control = 0;
  {
    std::lock_guard lock(registry().mutex);
    if (const TraceRecord* record = find_locked(0, element)) {
      task = record->task;
      control = record->control;
    }
  }
  fields["id"] = task;
  fields["phase"] = phase;
  fields["control"] = control;
  diagnostic_line(fields);
}

void diagnostic_retained(AxElement* element) {
  if (!element || !diagnostics_on()) return;
  std::lock_guard lock(registry().mutex);
  if (TraceRecord* record = find_locked(0, element)) ++record->captures;
}

void diagnostic_released(AxElement* element) {
  if (!element || !diagnostics_on()) return;
  TraceRecord removed;
  std::lock_guard lock(registry().mutex);
  const auto it = registry().records.find(element);
  if (it == registry().records.end()) return;
  if (it->second.captures > 1) {
    --it->second.captures;
    return;
  }
  removed = std::move(it->second);
  registry().records.erase(it);
}

void record_focus_read(nlohmann::json metadata) {
  std::lock_guard lock(registry().mutex);
  registry().focus_read = std::move(metadata);
}

nlohmann::json focus_read_metadata() {
  std::lock_guard lock(registry().mutex);
  return registry().focus_read;
}

void delivery_trace_bind(NativeInput& input, std::uint64_t task, std::int32_t pid, AxElement* element) {
  if (!diagnostics_on() || task == 0) return;
  bool missing = false;
  {
    std::lock_guard lock(registry().mutex);
    missing = find_locked(0, element) == nullptr;
  }
  if (missing && element) diagnostic_capture(input, pid, element, false);
  nlohmann::json line = {
      {"id", task}, {"phase", "frozenTarget"}, {"pid", pid}, {"control", 0}, {"captured", nlohmann::json::object()}};
  {
    std::lock_guard lock(registry().mutex);
    if (TraceRecord* record = find_locked(0, element)) {
      record->task = task;
      line["control"] = record->control;
      line["captured"] = record->captured;
    }
  }
  diagnostic_line(line);
  delivery_trace_stage(input, task, "recordingStart");
}

void delivery_trace_stage(NativeInput& input, std::uint64_t task, std::string_view stage) {
  if (!diagnostics_on() || task == 0) return;
  if (stage == "afterDelivery") {
    diagnostic_line({{"id", task}, {"phase", stage}});
    return;
  }
  std::int32_t pid = 0;
  std::uint64_t control = 0;
  AxRef element;
  AxRef window;
  {
    std::lock_guard lock(registry().mutex);
    if (const TraceRecord* record = find_locked(task, nullptr)) {
      pid = record->pid;
      control = record->control;
      element = record->element;
      window = record->window;
    }
  }
  Desktop& desktop = input.desktop();
  const auto front = desktop.frontmost_application();
  std::optional<std::string> target_app;
  if (front && front->pid == pid) target_app = front->bundle_id;
  AxRef focused = pid > 0 ? focused_element(desktop, pid, input.durations()) : AxRef();
  AxRef focused_window = focused ? target_window(desktop, pid, focused.get(), input.durations()) : AxRef();
  const auto same = [](AxElement* a, AxElement* b) { return a && b && a->same_as(*b); };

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

std::size_t trace_records() {
  std::lock_guard lock(registry().mutex);
  return registry().records.size();
}

std::uint64_t trace_control(AxElement* element) {
  std::lock_guard lock(registry().mutex);
  const TraceRecord* record = find_locked(0, element);
  return record ? record->control : 0;
}

}  // namespace quorvel::native
