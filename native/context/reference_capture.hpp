// Reference-context capture on the capture desktop: freezing the target (application, focused
// element, its window and the matching on-screen window) and capturing the texts around the
// caret, the window's accessible text, the recognised screen text and the window image as one
// JSON object. Runs on the calling thread; every read is bounded by CaptureLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/context/capture_desktop.hpp"

struct QVReferenceTarget {
  std::shared_ptr<quorvel::native::CaptureDesktop> desktop;
  std::int32_t pid = 0;
  std::uint64_t launch_time = 0;
  std::uint32_t window_id = 0;
  std::optional<quorvel::native::Frame> window_bounds;  // of the matched on-screen window
  quorvel::native::ElementId element = 0;               // owned
  quorvel::native::ElementId window = 0;                // owned

  QVReferenceTarget() = default;
  QVReferenceTarget(const QVReferenceTarget&) = delete;
  QVReferenceTarget& operator=(const QVReferenceTarget&) = delete;
  ~QVReferenceTarget();
};

namespace quorvel::native {

struct CaptureLimits {
  std::chrono::milliseconds element_timeout{30};
  std::chrono::milliseconds walk_budget{1'800};
  std::size_t walk_elements = 128;
  std::size_t window_text_units = 32'000;
  std::size_t value_units = 4'000;
  std::size_t caret_units = 4'000;
  std::size_t selected_units = 24'000;
  std::size_t element_value_units = 32'000;
  std::chrono::milliseconds content_wait{500};
  std::chrono::milliseconds image_wait{700};
  double longest_side = 1'600;
  double frame_tolerance = 2;
  std::size_t ocr_units = 16'000;
  std::size_t jpeg_bytes = 1'500'000;
  double jpeg_quality = 0.7;
};

struct CaptureSwitches {
  bool application = false;
  bool selected_text = false;
  bool screen_ocr = false;
  bool screen_image = false;
};

// The frozen target of `pid` (the frontmost application when pid < 1) and its focused element, or
// null when there is none, it is this process, secure input is on or the element is secure.
std::unique_ptr<QVReferenceTarget> freeze_context_target(std::shared_ptr<CaptureDesktop> desktop, std::int32_t pid,
                                                         ElementId element, const CaptureLimits& limits = {});

// The captured JSON object, or nothing when the target is no longer valid or `cancelled` answered
// true. Consumes the target.
std::optional<std::string> capture_reference(std::unique_ptr<QVReferenceTarget> target, CaptureSwitches switches,
                                             const std::function<bool()>& cancelled, const CaptureLimits& limits = {});

// `text` cut to its first `units` UTF-16 code units, never inside a character.
std::string prefix_units(std::string_view text, std::size_t units);

}  // namespace quorvel::native
