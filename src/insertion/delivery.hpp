// The core's side of delivering a text into a frozen target: the insertion step of a dictation (a
// pending insertion whose observation proves the arrival later), the selection of an AI text
// session read and delivered back to the same place, and the delivery trace's stage lines. Calls
// block on the native layer: run them on blocking threads. A pending insertion is used by one thread
// at a time and ends its observation exactly once (observed, or released when dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/qv.h"
#include "src/insertion/owned_target.hpp"

namespace quorvel::insertion {

class PendingInsertion {
 public:
  // The statuses of an insertion: the native paste's QV_PASTE_DISPATCHED, or one of the core's own
  // refusals, numbered above every QV_PASTE_* answer.
  static constexpr std::uint8_t kDispatched = QV_PASTE_DISPATCHED;
  static constexpr std::uint8_t kNotDelivered = 255;
  static constexpr std::uint8_t kNotAllowed = 254;
  // Nothing was pasted because the user's clipboard, which was to be put back, cannot be kept; the
  // clipboard was left as it was.
  static constexpr std::uint8_t kClipboardUnkept = 253;

  PendingInsertion() = default;
  PendingInsertion(std::uint8_t status, QVDeliveryObservation* observation) noexcept
      : status_(status), observation_(observation) {}
  PendingInsertion(PendingInsertion&& other) noexcept;
  PendingInsertion& operator=(PendingInsertion&& other) noexcept;
  PendingInsertion(const PendingInsertion&) = delete;
  PendingInsertion& operator=(const PendingInsertion&) = delete;
  ~PendingInsertion() { release(); }

  std::uint8_t status() const noexcept { return status_; }
  bool dispatched() const noexcept { return observation_ != nullptr; }
  // Proves the arrival (true) or not; the observation is used up either way. False without one.
  bool observe(std::uint64_t task_id);
  // Gives the observation up: the clipboard lease ends at its release time as unproven.
  void release() noexcept;

 private:
  std::uint8_t status_ = kNotDelivered;
  QVDeliveryObservation* observation_ = nullptr;
};

// The code of a refused insertion (a status above 3 but 254): "CLIPBOARD_SNAPSHOT_FAILED" when the
// user's clipboard could not be kept, else "INSERTION_TARGET_CHANGED".
std::string_view refusal_code(std::uint8_t status);

// The insertion step of a dictation's delivery.
PendingInsertion insert_into_target(bool allowed, const OwnedTarget* target, std::string_view text, bool restore);

// The selected text of a target and where it sits (UTF-16 units), with the field's whole value
// when it was readable.
struct Selection {
  std::string text;
  std::int64_t location = 0;
  std::int64_t length = 0;
  std::optional<std::string> original_value;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// Reads the object {"text","location","length"[,"originalValue"]} in any key order, or the array of
// the four values; a duplicate or missing key, or anything after the value, throws JSON_INVALID.
Selection parse_selection(std::string_view json_text);
// The selection of the frozen element; throws SELECTION_READ_FAILED.
Selection read_selection(void* element, std::int32_t pid);
// Pastes `text` over the selection (replace) or right after it.
PendingInsertion deliver_selection(const OwnedTarget& target, const Selection& selection, std::string_view text,
                                   bool replace, bool restore);

// One stage line of the delivery trace for `task_id` (a stage name holding a NUL is dropped).
void delivery_trace_stage(std::uint64_t task_id, std::string_view stage);
// Binds `task_id` to the delivery trace of the frozen target (its element, else its window), so the
// session's later stage lines name the target.
void delivery_trace_bind(std::uint64_t task_id, const OwnedTarget& target);

}  // namespace quorvel::insertion
