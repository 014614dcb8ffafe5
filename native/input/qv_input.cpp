// The qv_ functions of the input path, over the native input of the current desktop. Nothing may
// cross the C boundary: every failure answers the function's empty value.
#include "native/bridge.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery_trace.hpp"
#include "native/qv.h"

namespace {

using quorvel::native::AxElement;
using quorvel::native::FrozenTarget;
using quorvel::native::native_input;

using quorvel::native::guarded;

void* answer_capture(AxElement* element, const FrozenTarget& target, std::uint8_t* out_secure,
                     std::int64_t* out_location, std::int64_t* out_length, void** out_window) {
  if (out_secure) *out_secure = target.secure;
  if (out_location) *out_location = target.location;
  if (out_length) *out_length = target.length;
  if (out_window) *out_window = target.window;
  else if (target.window) target.window->release();
  return element;
}

}  // namespace

extern "C" {

bool qv_start_fn_monitor(void) {
  return guarded([] { return native_input()->start_fn_monitor(); }, false);
}

uint32_t qv_check_input_monitoring(bool allow_start) {
  return guarded([&] { return native_input()->check_input_monitoring(allow_start); }, 0u);
}

uint32_t qv_check_input_monitoring_on_main(bool allow_start) {
  return guarded([&] { return native_input()->check_input_monitoring_on_main(allow_start); }, 0u);
}

void qv_commit_fn_hold(void) {
  guarded([] { return native_input()->commit_fn_hold(), 0; }, 0);
}

bool qv_start_fallback_hotkey(void) {
  return guarded([] { return native_input()->start_fallback_hotkey(); }, false);
}

uint32_t qv_set_shortcut_chords(const uint16_t* key_codes, const uint16_t* modifiers, uint32_t count) {
  if (count > 0 && (!key_codes || !modifiers)) return QV_INPUT_MONITORING_START_FAILED;
  return guarded(
      [&] {
        std::vector<quorvel::native::KeyChord> chords;
        chords.reserve(count);
        for (uint32_t i = 0; i < count; ++i) chords.push_back({key_codes[i], modifiers[i]});
        return native_input()->set_shortcut_chords(std::move(chords));
      },
      static_cast<uint32_t>(QV_INPUT_MONITORING_START_FAILED));
}

bool qv_preflight_input_monitoring(void) {
  return guarded([] { return native_input()->desktop().listen_event_access(); }, false);
}

bool qv_request_input_monitoring(void) {
  return guarded([] { return native_input()->request_input_monitoring(); }, false);
}

bool qv_preflight_accessibility(void) {
  return guarded([] { return native_input()->desktop().accessibility_trusted(); }, false);
}

bool qv_request_accessibility(void) {
  return guarded([] { return native_input()->desktop().request_accessibility(); }, false);
}

int32_t qv_microphone_status(void) {
  return guarded([] { return native_input()->microphone_status(); }, 0);
}

void qv_request_microphone(void) {
  guarded([] { return native_input()->request_microphone(), 0; }, 0);
}

bool qv_open_permission_settings(int32_t pane) {
  return guarded([&] { return native_input()->open_permission_settings(pane); }, false);
}

bool qv_secure_input_active(void) {
  return guarded([] { return native_input()->desktop().secure_input_active(); }, false);
}

void qv_start_lifecycle_monitor(void) {
  guarded([] { return native_input()->start_lifecycle_monitor(), 0; }, 0);
}

bool qv_previous_application_active(int32_t pid) {
  return guarded([&] { return native_input()->previous_application_active(pid); }, false);
}

bool qv_capture_target_seed(int32_t* out_pid, uint64_t* out_epoch) {
  return guarded([&] { return native_input()->capture_target_seed(out_pid, out_epoch); }, false);
}

void* qv_capture_seed_target(int32_t pid, uint64_t epoch, uint8_t* out_secure, int64_t* out_location,
                             int64_t* out_length, void** out_window) {
  return guarded(
      [&]() -> void* {
        FrozenTarget target;
        if (out_secure) target.secure = *out_secure;
        AxElement* element = native_input()->capture_seed_target(pid, epoch, target);
        return answer_capture(element, target, out_secure, out_location, out_length, out_window);
      },
      static_cast<void*>(nullptr));
}

void* qv_capture_recording_target(int32_t* out_pid, uint8_t* out_secure, int64_t* out_location, int64_t* out_length,
                                  void** out_window, uint64_t* out_epoch) {
  return guarded(
      [&]() -> void* {
        FrozenTarget target;
        if (out_secure) target.secure = *out_secure;
        AxElement* element = native_input()->capture_recording_target(target);
        if (out_pid) *out_pid = target.pid;
        if (out_epoch) *out_epoch = target.epoch;
        return answer_capture(element, target, out_secure, out_location, out_length, out_window);
      },
      static_cast<void*>(nullptr));
}

void qv_retain_target(void* handle) {
  if (!handle) return;
  static_cast<AxElement*>(handle)->retain();
  guarded([&] { return quorvel::native::diagnostic_retained(static_cast<AxElement*>(handle)), 0; }, 0);
}

void qv_release_target(void* handle) {
  if (!handle) return;
  guarded([&] { return quorvel::native::diagnostic_released(static_cast<AxElement*>(handle)), 0; }, 0);
  static_cast<AxElement*>(handle)->release();
}

}  // extern "C"
