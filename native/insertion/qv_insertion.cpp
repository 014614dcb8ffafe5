// The qv_ functions of delivery, over the delivery of the installed platform; without one, or
// without its desktop, nothing is pasted, read or copied. Nothing may cross the C boundary: every
// failure answers the function's empty value.
#include <memory>

#include "native/bridge.hpp"
#include "native/insertion/delivery.hpp"
#include "native/insertion/delivery_trace.hpp"
#include "native/insertion/target_probe.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

// What the opaque C handle owns: a share in the observation of one dispatched paste. hand_out
// creates it, and the caller must pass it exactly once to qv_observe_insertion or
// qv_release_insertion, which both delete it.
struct QVDeliveryObservation {
  std::shared_ptr<quorvel::native::DeliveryObservation> observation;
};

namespace {

using quorvel::native::AxElement;
using quorvel::native::Delivery;
using quorvel::native::DeliveryObservation;
using quorvel::native::guarded;
using quorvel::native::NativeInput;
using quorvel::native::on_delivery;
using quorvel::native::on_input;
using quorvel::native::on_platform;
using quorvel::native::Platform;

AxElement* element_of(void* handle) { return static_cast<AxElement*>(handle); }

// Turns a delivery answer into the C result and gives the observation exactly one end: a new
// handle when the paste was dispatched and the caller gave an out pointer, otherwise
// Delivery::release_insertion. An answer other than dispatched or clipboard-unkept becomes
// not-dispatched, so C callers see just these three values.
uint8_t hand_out(int answer, std::shared_ptr<DeliveryObservation> observation, QVDeliveryObservation** out) {
  if (answer == QV_PASTE_DISPATCHED && observation && out) {
    *out = new QVDeliveryObservation{std::move(observation)};
    return static_cast<uint8_t>(answer);
  }
  if (observation) Delivery::release_insertion(observation);
  // Still dispatched although no handle was made: the text has gone out, and answering
  // not-dispatched could lead the caller to paste it a second time.
  if (answer == QV_PASTE_DISPATCHED) return QV_PASTE_DISPATCHED;
  return answer == QV_PASTE_CLIPBOARD_UNKEPT ? QV_PASTE_CLIPBOARD_UNKEPT : QV_PASTE_NOT_DISPATCHED;
}

}  // namespace

extern "C" {

uint8_t qv_insert_frozen_target(int32_t pid, void* element, void* window, uint64_t epoch, int64_t location,
                                int64_t length, const char* text, bool restore,
                                QVDeliveryObservation** out_observation) {
  // Cleared before anything can fail, so that the caller reads null and not a stale pointer on
  // each path that makes no handle, including the one where no delivery exists and the lambda
  // never runs.
  if (out_observation) *out_observation = nullptr;
  return on_delivery(uint8_t{QV_PASTE_NOT_DISPATCHED}, [&](Delivery& delivery) -> uint8_t {
    std::shared_ptr<DeliveryObservation> observation;
    const int answer = delivery.insert_frozen_target(pid, element_of(element), element_of(window), epoch, location,
                                                     length, text, restore, &observation);
    return hand_out(answer, std::move(observation), out_observation);
  });
}

uint8_t qv_observe_insertion(QVDeliveryObservation* observation, uint64_t task_id) {
  // A dispatch without an observation leaves the caller a null handle, so null answers dispatched:
  // sent, with no proof of arrival.
  if (!observation) return QV_PASTE_DISPATCHED;
  // Ownership is taken before the guarded call, so the handle is deleted even when observing
  // throws. The fallback is dispatched because a failed observation does not undo the paste.
  std::unique_ptr<QVDeliveryObservation> owned(observation);
  return guarded([&] { return static_cast<uint8_t>(Delivery::observe_insertion(owned->observation, task_id)); },
                 uint8_t{QV_PASTE_DISPATCHED});
}

void qv_release_insertion(QVDeliveryObservation* observation) {
  if (!observation) return;
  std::unique_ptr<QVDeliveryObservation> owned(observation);
  // The comma expression gives guarded a value to return.
  guarded([&] { return Delivery::release_insertion(owned->observation), 0; }, 0);
}

bool qv_insertion_slot_available(void) {
  // True without a delivery: no insertion can be running then, and a caller that waits for a free
  // slot must not wait forever.
  return on_delivery(true, [](Delivery& delivery) { return delivery.insertion_slot_available(); });
}

void qv_wait_insertion_slot(void) {
  on_delivery(0, [](Delivery& delivery) { return delivery.wait_insertion_slot(), 0; });
}

bool qv_activate_target(int32_t pid, void* element, void* window) {
  return on_delivery(false, [&](Delivery& delivery) {
    return delivery.activate_target(pid, element_of(element), element_of(window));
  });
}

char* qv_read_selection(int32_t pid, void* element) {
  return on_delivery(static_cast<char*>(nullptr), [&](Delivery& delivery) -> char* {
    const auto selection = delivery.read_selection(pid, element_of(element));
    return selection ? quorvel::native::copy_out(*selection) : nullptr;
  });
}

uint8_t qv_deliver_selection(int32_t pid, void* element, void* window, int64_t location, int64_t length,
                             const char* selected_text, const char* original_value, const char* new_text, uint32_t mode,
                             QVDeliveryObservation** out_observation) {
  // Cleared first for the same reason as in qv_insert_frozen_target; both functions share hand_out
  // and its ownership rule.
  if (out_observation) *out_observation = nullptr;
  return on_delivery(uint8_t{QV_PASTE_NOT_DISPATCHED}, [&](Delivery& delivery) -> uint8_t {
    std::shared_ptr<DeliveryObservation> observation;
    const int answer = delivery.deliver_selection(pid, element_of(element), element_of(window), location, length,
                                                  selected_text, original_value, new_text, mode, &observation);
    return hand_out(answer, std::move(observation), out_observation);
  });
}

bool qv_copy_text(const char* text) {
  return on_delivery(false, [&](Delivery& delivery) { return delivery.copy_text(text); });
}

bool qv_hand_over_clipboard(void) {
  return on_delivery(false, [](Delivery& delivery) { return delivery.hand_over_clipboard(); });
}

void qv_delivery_trace_bind(uint64_t task_id, int32_t pid, void* element) {
  // Asked before on_input, so that with diagnostics off the platform's input is not even looked
  // up.
  if (!quorvel::native::diagnostics_on()) return;
  on_input(0, [&](NativeInput& input) { return input.trace().bind(input, task_id, pid, element_of(element)), 0; });
}

void qv_delivery_trace_stage(uint64_t task_id, const char* stage) {
  // Null has to be refused here, because the trace takes a string_view and building one from a
  // null pointer is undefined.
  if (!stage || !quorvel::native::diagnostics_on()) return;
  on_input(0, [&](NativeInput& input) { return input.trace().stage(input, task_id, stage), 0; });
}

void qv_delivery_trace_ui(uint64_t task_id, const char* name) {
  if (!name) return;
  guarded([&] { return quorvel::native::delivery_trace_ui(task_id, name), 0; }, 0);
}

bool qv_target_probe(void) {
  return on_platform(false, [](Platform& platform) {
    if (!platform.options().target_probe.enabled) return false;
    // Once the probe is enabled the answer is true even when it throws, so a failed probe still
    // ends the start-up instead of going on as a normal launch.
    return guarded([&] { return quorvel::native::run_target_probe(platform); }, true);
  });
}

}  // extern "C"
