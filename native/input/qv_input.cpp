// The qv_ functions of the input path, over the input of the installed platform; without one, or
// without its desktop, nothing is heard, granted or captured. Nothing may cross the C boundary:
// every failure answers the function's empty value.
#include <optional>

#include "native/bridge.hpp"
#include "native/input/native_input.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

namespace {

using quorvel::native::AxElement;
using quorvel::native::FrozenTarget;
using quorvel::native::NativeInput;
using quorvel::native::on_input;

// The capture as the flat interface hands it out; true when an element was frozen.
bool answer_capture(AxElement* element, const FrozenTarget& target, qv_frozen_target& out) {
  // The references in element and window pass to the C caller, who gives them back with
  // qv_release_target. The output is filled even when there is no element.
  out =
      qv_frozen_target{target.pid, element, target.window, target.epoch, target.secure, target.location, target.length};
  return element != nullptr;
}

}  // namespace

extern "C" {

bool qv_start_fn_monitor(void) {
  return on_input(false, [](NativeInput& input) { return input.start_fn_monitor(); });
}

uint32_t qv_check_input_monitoring(bool allow_start) {
  return on_input(0u, [&](NativeInput& input) { return input.check_input_monitoring(allow_start); });
}

uint32_t qv_check_input_monitoring_on_main(bool allow_start) {
  return on_input(0u, [&](NativeInput& input) { return input.check_input_monitoring_on_main(allow_start); });
}

void qv_commit_fn_hold(void) {
  // on_input hands back a value, so the comma expression supplies a 0 for a method that returns
  // nothing.
  on_input(0, [](NativeInput& input) { return input.commit_fn_hold(), 0; });
}

bool qv_start_fallback_hotkey(void) {
  return on_input(false, [](NativeInput& input) { return input.start_fallback_hotkey(); });
}

uint32_t qv_set_shortcut_chords(const uint16_t* key_codes, const uint16_t* modifiers, uint32_t count) {
  // A count of 0 may come with null arrays and clears the chords. Otherwise a null array fails
  // here and the earlier chords stay.
  if (count > 0 && (!key_codes || !modifiers)) return QV_INPUT_MONITORING_START_FAILED;
  // Without a desktop no other program can hold a chord either.
  return on_input(0u, [&](NativeInput& input) {
    std::vector<quorvel::native::KeyChord> chords;
    chords.reserve(count);
    // Entry i of both arrays makes one chord: key codes {8, 9} with modifiers {1, 2} give (8, 1)
    // and (9, 2). The values are copied, so the arrays need to last only for this call.
    for (uint32_t i = 0; i < count; ++i) chords.push_back({key_codes[i], modifiers[i]});
    return input.set_shortcut_chords(std::move(chords));
  });
}

char* qv_hold_key(void) {
  return on_input(static_cast<char*>(nullptr), [](NativeInput& input) -> char* {
    const std::optional<quorvel::native::HoldKey> hold = input.desktop().hold_key();
    // The name belongs to a local value that ends with this call, so it goes out through copy_out.
    // Null also stands for a desktop without a hold key.
    return hold ? quorvel::native::copy_out(hold->name) : nullptr;
  });
}

bool qv_preflight_input_monitoring(void) {
  return on_input(false, [](NativeInput& input) { return input.desktop().listen_event_access(); });
}

bool qv_request_input_monitoring(void) {
  return on_input(false, [](NativeInput& input) { return input.request_input_monitoring(); });
}

bool qv_preflight_accessibility(void) {
  return on_input(false, [](NativeInput& input) { return input.desktop().accessibility_trusted(); });
}

bool qv_request_accessibility(void) {
  return on_input(false, [](NativeInput& input) { return input.desktop().request_accessibility(); });
}

int32_t qv_microphone_status(void) {
  return on_input(0, [](NativeInput& input) { return input.microphone_status(); });
}

void qv_request_microphone(void) {
  // The user's answer is reported as a QV_INPUT_MICROPHONE_ANSWERED event, not by this call.
  on_input(0, [](NativeInput& input) { return input.request_microphone(), 0; });
}

bool qv_open_permission_settings(int32_t pane) {
  return on_input(false, [&](NativeInput& input) { return input.open_permission_settings(pane); });
}

bool qv_secure_input_active(void) {
  return on_input(false, [](NativeInput& input) { return input.desktop().secure_input_active(); });
}

void qv_start_lifecycle_monitor(void) {
  on_input(0, [](NativeInput& input) { return input.start_lifecycle_monitor(), 0; });
}

bool qv_previous_application_active(int32_t pid) {
  return on_input(false, [&](NativeInput& input) { return input.previous_application_active(pid); });
}

bool qv_capture_target_seed(int32_t* out_pid, uint64_t* out_epoch) {
  // Cleared first, so that the caller reads zeros and not leftovers when there is no input to ask.
  if (out_pid) *out_pid = 0;
  if (out_epoch) *out_epoch = 0;
  return on_input(false, [&](NativeInput& input) { return input.capture_target_seed(out_pid, out_epoch); });
}

bool qv_capture_seed_target(int32_t pid, uint64_t epoch, qv_frozen_target* out) {
  // Checked before the capture, because references taken with no place to return them could not be
  // released.
  if (!out) return false;
  FrozenTarget target;
  // The capture gets the pid and epoch by value, so they are set here to appear in the answer even
  // when there is no input.
  target.pid = pid;
  target.epoch = epoch;
  AxElement* element = on_input(static_cast<AxElement*>(nullptr),
                                [&](NativeInput& input) { return input.capture_seed_target(pid, epoch, target); });
  return answer_capture(element, target, *out);
}

bool qv_capture_recording_target(qv_frozen_target* out) {
  if (!out) return false;
  // There is no seed here: without an input to ask, pid and epoch stay 0 and location and length
  // stay -1.
  FrozenTarget target;
  AxElement* element = on_input(static_cast<AxElement*>(nullptr),
                                [&](NativeInput& input) { return input.capture_recording_target(target); });
  return answer_capture(element, target, *out);
}

// A reference taken here needs its own qv_release_target. The cast checks nothing, so the handle
// must be an element or window of this interface.
void qv_retain_target(void* handle) { quorvel::native::retain_target(static_cast<AxElement*>(handle)); }

void qv_release_target(void* handle) { quorvel::native::release_target(static_cast<AxElement*>(handle)); }

}  // extern "C"
