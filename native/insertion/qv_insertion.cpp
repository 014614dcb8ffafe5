// The qv_ functions of delivery, over the delivery of the current desktop, and the start-up target
// probe. Nothing may cross the C boundary: every failure answers the function's empty value.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "native/bridge.hpp"
#include "native/desktop/utf16.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
#include "native/insertion/delivery_trace.hpp"
#include "native/qv.h"

struct QVDeliveryObservation {
  std::shared_ptr<quorvel::native::DeliveryObservation> observation;
};

namespace {

using quorvel::native::AxElement;
using quorvel::native::DeliveryObservation;
using quorvel::native::native_delivery;

using quorvel::native::guarded;

AxElement* element_of(void* handle) { return static_cast<AxElement*>(handle); }

uint8_t hand_out(int answer, std::shared_ptr<DeliveryObservation> observation, QVDeliveryObservation** out) {
  if (answer == quorvel::native::kDispatched && observation && out) {
    *out = new QVDeliveryObservation{std::move(observation)};
    return static_cast<uint8_t>(answer);
  }
  if (observation) native_delivery()->release_insertion(observation);
  if (answer == quorvel::native::kDispatched) return QV_PASTE_DISPATCHED;
  return answer == quorvel::native::kClipboardUnkept ? QV_PASTE_CLIPBOARD_UNKEPT : QV_PASTE_NOT_DISPATCHED;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool exactly_one(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

void probe_line(const std::string& line) {
  std::fprintf(stderr, "[quorvel-p0] target %s\n", line.c_str());
  std::fflush(stderr);
}

std::optional<std::int64_t> decimal(const char* text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return value;
}

bool run_probe() {
  auto delivery = native_delivery();
  quorvel::native::Desktop& desktop = delivery->desktop();
  const auto expected_pid = decimal(environment("QUORVEL_TARGET_FIXTURE_PID"));
  const char* expected_app = environment("QUORVEL_TARGET_PROBE_APP_ID");
  const auto front = desktop.frontmost_application();
  if (environment("QUORVEL_TARGET_FIXTURE_PID") && (!front || !expected_pid || front->pid != *expected_pid)) {
    probe_line("expectedProcess=0");
    return true;
  }
  if (expected_app && (!front || front->bundle_id != std::string(expected_app))) {
    probe_line("expectedApplication=0");
    return true;
  }
  probe_line("axTrusted=" + std::to_string(desktop.accessibility_trusted() ? 1 : 0));

  std::int32_t pid = 0;
  std::uint8_t secure = 0;
  std::int64_t location = -1;
  std::int64_t length = -1;
  void* window = nullptr;
  std::uint64_t epoch = 0;
  const auto started = std::chrono::steady_clock::now();
  void* element = qv_capture_recording_target(&pid, &secure, &location, &length, &window, &epoch);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const auto release = [&] {
    qv_release_target(element);
    qv_release_target(window);
  };
  if (environment("QUORVEL_TARGET_FIXTURE_PID") && pid != *expected_pid) {
    release();
    probe_line("expectedProcess=0");
    return true;
  }
  int selected_status = -25202;
  int value_status = -25202;
  bool selected_writable = false;
  bool value_writable = false;
  std::string role = "other";
  std::optional<std::u16string> value;
  if (AxElement* e = element_of(element)) {
    quorvel::native::AxStatus status = quorvel::native::AxStatus::Failure;
    selected_writable = e->selected_text_settable(&status);
    selected_status = static_cast<int>(status);
    value_writable = e->value_settable(&status);
    value_status = static_cast<int>(status);
    const auto r = e->role();
    if (r == "AXTextField") role = "textField";
    else if (r == "AXTextArea") role = "textArea";
    quorvel::native::AxStatus read = quorvel::native::AxStatus::Failure;
    value = e->value(&read);
    if (read != quorvel::native::AxStatus::NoError) value.reset();
  }
  const bool positioned = location >= 0 && length >= 0;
  char line[256];
  std::snprintf(line, sizeof line,
                "capture=%d positioned=%d secure=%d role=%s selectedStatus=%d selectedWritable=%d valueStatus=%d "
                "valueWritable=%d elapsedMs=%d",
                element ? 1 : 0, positioned ? 1 : 0, secure, role.c_str(), selected_status, selected_writable ? 1 : 0,
                value_status, value_writable ? 1 : 0, static_cast<int>(elapsed));
  probe_line(line);

  if (exactly_one("QUORVEL_TARGET_FIXTURE")) {
    const char* initial_text = environment("QUORVEL_TARGET_FIXTURE_INITIAL");
    const std::u16string initial = quorvel::native::to_utf16(initial_text ? initial_text : "");
    const char* location_text = environment("QUORVEL_TARGET_FIXTURE_LOCATION");
    std::optional<std::int64_t> caret = static_cast<std::int64_t>(initial.size());
    if (location_text) {
      caret = decimal(location_text);
      if (caret && (*caret < 0 || *caret > static_cast<std::int64_t>(initial.size()))) caret.reset();
    }
    const bool matches = (initial.empty() || expected_app) && value && *value == initial;
    const char* fixture_text = environment("QUORVEL_TARGET_FIXTURE_TEXT");
    const std::string text = fixture_text ? fixture_text : "阔维 P0 交付验证";
    const std::size_t units = quorvel::native::to_utf16(text).size();
    const bool eligible =
        matches && secure == 0 && caret && location == *caret && length == 0 && units > 0 && units <= 65'536;
    int dispatch = 0;
    if (eligible) {
      QVDeliveryObservation* observation = nullptr;
      if (qv_insert_frozen_target(pid, element, window, epoch, location, 0, text.c_str(), true, &observation) == 2) {
        static std::atomic<std::uint64_t> probe_tasks{0};
        dispatch = qv_observe_insertion(observation, ++probe_tasks);
        qv_wait_insertion_slot();
      }
    }
    probe_line("fixtureEligible=" + std::to_string(eligible ? 1 : 0) + " dispatch=" + std::to_string(dispatch));
  }
  release();
  return true;
}

}  // namespace

extern "C" {

uint8_t qv_insert_frozen_target(int32_t pid, void* element, void* window, uint64_t epoch, int64_t location,
                                int64_t length, const char* text, bool restore,
                                QVDeliveryObservation** out_observation) {
  if (out_observation) *out_observation = nullptr;
  return guarded(
      [&]() -> uint8_t {
        std::shared_ptr<DeliveryObservation> observation;
        const int answer = native_delivery()->insert_frozen_target(pid, element_of(element), element_of(window), epoch,
                                                                   location, length, text, restore, &observation);
        return hand_out(answer, std::move(observation), out_observation);
      },
      uint8_t{0});
}

uint8_t qv_observe_insertion(QVDeliveryObservation* observation, uint64_t task_id) {
  if (!observation) return 2;
  std::unique_ptr<QVDeliveryObservation> owned(observation);
  return guarded(
      [&] { return static_cast<uint8_t>(native_delivery()->observe_insertion(owned->observation, task_id)); },
      uint8_t{2});
}

void qv_release_insertion(QVDeliveryObservation* observation) {
  if (!observation) return;
  std::unique_ptr<QVDeliveryObservation> owned(observation);
  guarded([&] { return native_delivery()->release_insertion(owned->observation), 0; }, 0);
}

bool qv_insertion_slot_available(void) {
  return guarded([] { return native_delivery()->insertion_slot_available(); }, true);
}

void qv_wait_insertion_slot(void) {
  guarded([] { return native_delivery()->wait_insertion_slot(), 0; }, 0);
}

bool qv_activate_target(int32_t pid, void* element, void* window) {
  return guarded([&] { return native_delivery()->activate_target(pid, element_of(element), element_of(window)); },
                 false);
}

char* qv_read_selection(int32_t pid, void* element) {
  return guarded(
      [&]() -> char* {
        const auto selection = native_delivery()->read_selection(pid, element_of(element));
        return selection ? quorvel::native::copy_out(*selection) : nullptr;
      },
      static_cast<char*>(nullptr));
}

uint8_t qv_deliver_selection(int32_t pid, void* element, void* window, int64_t location, int64_t length,
                             const char* selected_text, const char* original_value, const char* new_text, uint32_t mode,
                             QVDeliveryObservation** out_observation) {
  if (out_observation) *out_observation = nullptr;
  return guarded(
      [&]() -> uint8_t {
        std::shared_ptr<DeliveryObservation> observation;
        const int answer =
            native_delivery()->deliver_selection(pid, element_of(element), element_of(window), location, length,
                                                 selected_text, original_value, new_text, mode, &observation);
        return hand_out(answer, std::move(observation), out_observation);
      },
      uint8_t{0});
}

bool qv_copy_text(const char* text) {
  return guarded([&] { return native_delivery()->copy_text(text); }, false);
}

bool qv_hand_over_clipboard(void) {
  return guarded([] { return native_delivery()->hand_over_clipboard(); }, false);
}

void qv_delivery_trace_bind(uint64_t task_id, int32_t pid, void* element) {
  guarded(
      [&] {
        return quorvel::native::delivery_trace_bind(*quorvel::native::native_input(), task_id, pid,
                                                    element_of(element)),
               0;
      },
      0);
}

void qv_delivery_trace_stage(uint64_t task_id, const char* stage) {
  if (!stage) return;
  guarded([&] { return quorvel::native::delivery_trace_stage(*quorvel::native::native_input(), task_id, stage), 0; },
          0);
}

void qv_delivery_trace_ui(uint64_t task_id, const char* name) {
  if (!name) return;
  guarded([&] { return quorvel::native::delivery_trace_ui(task_id, name), 0; }, 0);
}

bool qv_target_probe(void) {
  if (!exactly_one("QUORVEL_TARGET_PROBE_ONLY")) return false;
  return guarded([] { return run_probe(); }, true);
}

}  // extern "C"
