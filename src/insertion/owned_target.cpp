/*
 * Turns native captures into move-only owners of an element and a window handle, and pairs the
 * references they hold with a release. Both captures and second owners pass through the field-wise
 * adopt, so the choice between positioned, unknown range and nothing is made in one place.
 * positioned_ also marks ownership: moves and drop set it to kNothing, after which drop returns at
 * once.
 */
#include "src/insertion/owned_target.hpp"

#include <utility>

#include "native/qv.h"

namespace quorvel::insertion {

OwnedTarget OwnedTarget::adopt(std::int32_t pid, void* element, void* window, std::uint64_t epoch, std::uint8_t secure,
                               std::int64_t location, std::int64_t length) {
  OwnedTarget target;
  if (!element && !window) return target;
  // Location 5 with length 0 counts as kPositioned; -1 in either gives kUnknownRange, which still
  // owns the handles.
  target.positioned_ = location >= 0 && length >= 0 ? kPositioned : kUnknownRange;
  target.location_ = location;
  target.length_ = length;
  target.element_ = element;
  target.window_ = window;
  target.epoch_ = epoch;
  target.pid_ = pid;
  target.secure_ = secure;
  return target;
}

OwnedTarget OwnedTarget::adopt(const qv_frozen_target& frozen) {
  return adopt(frozen.pid, frozen.element, frozen.window, frozen.epoch, frozen.secure, frozen.location, frozen.length);
}

OwnedTarget::OwnedTarget(OwnedTarget&& other) noexcept
    : positioned_(std::exchange(other.positioned_, kNothing)),
      location_(other.location_),
      length_(other.length_),
      element_(std::exchange(other.element_, nullptr)),
      window_(std::exchange(other.window_, nullptr)),
      epoch_(other.epoch_),
      pid_(other.pid_),
      secure_(other.secure_) {}

OwnedTarget& OwnedTarget::operator=(OwnedTarget&& other) noexcept {
  if (this != &other) {
    // The old handles must go before the fields are overwritten, or their references would be
    // lost.
    drop();
    positioned_ = std::exchange(other.positioned_, kNothing);
    location_ = other.location_;
    length_ = other.length_;
    element_ = std::exchange(other.element_, nullptr);
    window_ = std::exchange(other.window_, nullptr);
    epoch_ = other.epoch_;
    pid_ = other.pid_;
    secure_ = other.secure_;
  }
  return *this;
}

void OwnedTarget::drop() noexcept {
  if (positioned_ == kNothing) return;
  qv_release_target(element_);
  if (window_) qv_release_target(window_);
  element_ = nullptr;
  window_ = nullptr;
  positioned_ = kNothing;
}

OwnedTarget capture_recording_target() {
  // Zeroed first because the result is ignored: a call that fills in no handle yields a
  // nothing-captured target.
  qv_frozen_target frozen{};
  (void)qv_capture_recording_target(&frozen);
  return OwnedTarget::adopt(frozen);
}

OwnedTarget capture_target() { return capture_recording_target(); }

OwnedTarget retain_target(const OwnedTarget& target) {
  if (!target.captured()) return {};
  // The new record will release both handles itself, so it needs references of its own before
  // adopt takes them over.
  qv_retain_target(target.element());
  qv_retain_target(target.window());
  return OwnedTarget::adopt(target.pid(), target.element(), target.window(), target.epoch(), target.secure(),
                            target.location(), target.length());
}

}  // namespace quorvel::insertion
