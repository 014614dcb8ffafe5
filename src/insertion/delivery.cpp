/*
 * Delivers text to a target through the native calls and keeps what is needed to check the result.
 * insert_into_target pastes at a target captured earlier, while deliver_selection sends back a
 * selection, such as one from read_selection, together with the new text. Both return a
 * PendingInsertion that owns the native observation when the paste was dispatched and carries a
 * refusal status otherwise. A later call to observe uses that observation up.
 */
#include "src/insertion/delivery.hpp"

#include <utility>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "native/qv.h"

namespace quorvel::insertion {
namespace {

// Text goes to the native side as a C string, which would end at the first NUL, so the callers
// turn such text away instead of sending part of it.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The core's status of a native paste that dispatched nothing.
std::uint8_t undelivered(std::uint8_t answer) {
  return answer == QV_PASTE_CLIPBOARD_UNKEPT ? PendingInsertion::kClipboardUnkept : PendingInsertion::kNotDelivered;
}

}  // namespace

// The source is left with kNotDelivered and no observation, so a native observation has one owner.
PendingInsertion::PendingInsertion(PendingInsertion&& other) noexcept
    : status_(std::exchange(other.status_, kNotDelivered)), observation_(std::exchange(other.observation_, nullptr)) {}

PendingInsertion& PendingInsertion::operator=(PendingInsertion&& other) noexcept {
  if (this != &other) {
    // The observation held so far is released before it is overwritten; the test above keeps a
    // self-assignment from releasing its own.
    release();
    status_ = std::exchange(other.status_, kNotDelivered);
    observation_ = std::exchange(other.observation_, nullptr);
  }
  return *this;
}

bool PendingInsertion::observe(std::uint64_t task_id) {
  // Taken out first, so a second call returns false without reaching the native side. The handle
  // passes to qv_observe_insertion and is not released here afterwards.
  QVDeliveryObservation* observation = std::exchange(observation_, nullptr);
  if (!observation) return false;
  return qv_observe_insertion(observation, task_id) == QV_PASTE_PROVEN;
}

void PendingInsertion::release() noexcept {
  if (QVDeliveryObservation* observation = std::exchange(observation_, nullptr)) qv_release_insertion(observation);
}

PendingInsertion insert_into_target(bool allowed, const OwnedTarget* target, std::string_view text, bool restore) {
  // Tested before the target, so a paste that is not allowed reports kNotAllowed even when the
  // target is null.
  if (!allowed) return {PendingInsertion::kNotAllowed, nullptr};
  if (!target || !target->captured() || holds_nul(text)) return {PendingInsertion::kNotDelivered, nullptr};
  const bool positioned = target->positioned() == OwnedTarget::kPositioned;
  const std::string owned(text);
  QVDeliveryObservation* observation = nullptr;
  // A target that is not positioned passes -1 for both location and length.
  const std::uint8_t answer = qv_insert_frozen_target(
      target->pid(), target->element(), target->window(), target->epoch(), positioned ? target->location() : -1,
      positioned ? target->length() : -1, owned.c_str(), restore, &observation);
  // Ownership of the observation moves into the result. A dispatched answer without an observation
  // ends as kNotDelivered, and an observation that comes with another answer is released below.
  if (answer == QV_PASTE_DISPATCHED && observation) return {PendingInsertion::kDispatched, observation};
  if (observation) qv_release_insertion(observation);
  return {undelivered(answer), nullptr};
}

// Only kClipboardUnkept has a code of its own; kNotAllowed and kNotDelivered share the other.
std::string_view refusal_code(std::uint8_t status) {
  return status == PendingInsertion::kClipboardUnkept ? "CLIPBOARD_SNAPSHOT_FAILED" : "INSERTION_TARGET_CHANGED";
}

// Accepts two shapes: an array such as ["abc", 4, 3], with the original value as an optional
// fourth item, or an object with text, location, length and an optional originalValue. A null
// original value counts as absent in both.
Selection parse_selection(std::string_view json_text) {
  const json::Value value = json::parse(json_text);
  Selection selection;
  const auto integer = [](const json::Value& v) {
    if (!v.is_number_integer()) json::fail("selection range is not an integer");
    return v.get<std::int64_t>();
  };
  const auto string = [](const json::Value& v) {
    if (!v.is_string()) json::fail("selection text is not a string");
    return v.get<std::string>();
  };
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > 4) json::fail("selection array of the wrong size");
    selection.text = string(value[0]);
    selection.location = integer(value[1]);
    selection.length = integer(value[2]);
    if (value.size() == 4 && !value[3].is_null()) selection.original_value = string(value[3]);
    return selection;
  }
  // The three required keys are checked before any is read below.
  if (!value.is_object() || !value.contains("text") || !value.contains("location") || !value.contains("length"))
    json::fail("selection without text, location or length");
  selection.text = string(value["text"]);
  selection.location = integer(value["location"]);
  selection.length = integer(value["length"]);
  if (value.contains("originalValue") && !value["originalValue"].is_null())
    selection.original_value = string(value["originalValue"]);
  return selection;
}

Selection read_selection(void* element, std::int32_t pid) {
  char* answer = qv_read_selection(pid, element);
  if (!answer) throw Failure("SELECTION_READ_FAILED");
  const std::string text(answer);
  // The native buffer is freed once copied and before parsing, so a parse that throws does not
  // leave it allocated.
  qv_free_bytes(answer);
  try {
    return parse_selection(text);
  } catch (const std::exception&) { throw Failure("SELECTION_READ_FAILED"); }
}

// The range and the expected text come from the selection, not from the target's own position.
// Restore and replace travel as two independent bits of mode, and a missing original value as a
// null pointer.
PendingInsertion deliver_selection(const OwnedTarget& target, const Selection& selection, std::string_view text,
                                   bool replace, bool restore) {
  if (holds_nul(selection.text) || holds_nul(text) ||
      (selection.original_value && holds_nul(*selection.original_value)))
    return {PendingInsertion::kNotDelivered, nullptr};
  const std::string owned(text);
  const std::uint32_t mode = (restore ? QV_SELECTION_RESTORE : 0u) | (replace ? QV_SELECTION_REPLACE : 0u);
  QVDeliveryObservation* observation = nullptr;
  const std::uint8_t answer = qv_deliver_selection(
      target.pid(), target.element(), target.window(), selection.location, selection.length, selection.text.c_str(),
      selection.original_value ? selection.original_value->c_str() : nullptr, owned.c_str(), mode, &observation);
  if (answer == QV_PASTE_DISPATCHED && observation) return {PendingInsertion::kDispatched, observation};
  if (observation) qv_release_insertion(observation);
  return {undelivered(answer), nullptr};
}

void delivery_trace_stage(std::uint64_t task_id, std::string_view stage) {
  // A stage holding a NUL is dropped without an error.
  if (holds_nul(stage)) return;
  const std::string owned(stage);
  qv_delivery_trace_stage(task_id, owned.c_str());
}

void delivery_trace_bind(std::uint64_t task_id, const OwnedTarget& target) {
  // Binds to the element when there is one, else to the window.
  qv_delivery_trace_bind(task_id, target.pid(), target.element() ? target.element() : target.window());
}

}  // namespace quorvel::insertion
