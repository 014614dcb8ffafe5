// The insertion target the core holds: a frozen capture of the native layer with its element and
// window handles, each reference released once when the record is dropped. Move-only; a record is
// used by one thread at a time, handles may be retained and released from any thread.
#pragma once

#include <cstdint>

#include "native/qv.h"

namespace quorvel::insertion {

class OwnedTarget {
 public:
  static constexpr std::uint64_t kUnknownRange = 0;
  static constexpr std::uint64_t kPositioned = 1;
  static constexpr std::uint64_t kNothing = 2;

  OwnedTarget() = default;
  // Takes the handles' references over; nothing-captured when both are null.
  static OwnedTarget adopt(std::int32_t pid, void* element, void* window, std::uint64_t epoch, std::uint8_t secure,
                           std::int64_t location, std::int64_t length);
  // The same for a capture of the native layer.
  static OwnedTarget adopt(const qv_frozen_target& frozen);
  OwnedTarget(OwnedTarget&& other) noexcept;
  OwnedTarget& operator=(OwnedTarget&& other) noexcept;
  OwnedTarget(const OwnedTarget&) = delete;
  OwnedTarget& operator=(const OwnedTarget&) = delete;
  ~OwnedTarget() { drop(); }

  std::uint64_t positioned() const noexcept { return positioned_; }
  bool captured() const noexcept { return positioned_ != kNothing; }
  std::int64_t location() const noexcept { return location_; }
  std::int64_t length() const noexcept { return length_; }
  void* element() const noexcept { return element_; }
  void* window() const noexcept { return window_; }
  std::uint64_t epoch() const noexcept { return epoch_; }
  std::int32_t pid() const noexcept { return pid_; }
  std::uint8_t secure() const noexcept { return secure_; }

  // Releases the handles now; the record then holds nothing.
  void drop() noexcept;

 private:
  std::uint64_t positioned_ = kNothing;
  std::int64_t location_ = -1;
  std::int64_t length_ = -1;
  void* element_ = nullptr;
  void* window_ = nullptr;
  std::uint64_t epoch_ = 0;
  std::int32_t pid_ = 0;
  std::uint8_t secure_ = 0;
};

// The one-step capture of the frontmost application's target (nothing-captured when neither an
// element nor a window came back). capture_target is the same capture for an AI text session.
OwnedTarget capture_recording_target();
OwnedTarget capture_target();
// A second owner of the same handles.
OwnedTarget retain_target(const OwnedTarget& target);

}  // namespace quorvel::insertion
