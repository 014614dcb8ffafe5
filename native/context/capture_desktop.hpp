// What a reference-context capture reads from the desktop: running applications and secure input,
// the accessibility tree of the target (elements by opaque id, each read bounded by a time-out),
// the on-screen window list, window images and text recognition. The platform holds the one the
// capture's qv_ functions read. Implementations are thread-safe; lengths and ranges are UTF-16 code units.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/desktop/desktop.hpp"

namespace quorvel::native {

// An accessibility element; 0 is none. Ids are retained and released like native references.
using ElementId = std::uint64_t;

struct RunningProcess {
  std::int32_t pid = 0;
  std::uint64_t launch_time = 0;  // tells a relaunch under the same pid apart
  bool terminated = false;
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct ScreenWindow {
  std::int32_t owner_pid = 0;
  std::int32_t layer = 0;
  std::optional<Frame> bounds;  // absent: the bounds did not parse
  std::uint32_t number = 0;
};

// A window image: RGB pixels, three bytes each, row by row.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::string rgb;
};

class CaptureDesktop {
 public:
  virtual ~CaptureDesktop() = default;

  virtual std::int32_t current_process_id() const = 0;
  virtual std::optional<RunningProcess> running_process(std::int32_t pid) = 0;
  virtual std::optional<RunningProcess> frontmost_process() = 0;
  virtual bool secure_input_enabled() = 0;
  virtual bool accessibility_trusted() = 0;
  virtual bool screen_capture_allowed() = 0;
  // Asks for screen capture access (a prompt may show) and answers the result.
  virtual bool request_screen_capture() = 0;

  virtual void retain(ElementId element) = 0;
  virtual void release(ElementId element) = 0;
  // Text attributes ("AXRole", "AXSubrole", "AXValue", "AXSelectedText"): nothing when the
  // attribute is missing, not a text, or the application does not answer within `timeout`.
  virtual std::optional<std::string> text_attribute(ElementId element, std::string_view name,
                                                    std::chrono::milliseconds timeout) = 0;
  virtual std::optional<TextRange> selected_range(ElementId element, std::chrono::milliseconds timeout) = 0;
  virtual std::optional<std::int64_t> character_count(ElementId element, std::chrono::milliseconds timeout) = 0;
  virtual std::optional<std::string> string_for_range(ElementId element, TextRange range,
                                                      std::chrono::milliseconds timeout) = 0;
  // The element's window, its frame, its children and its process: a new reference each (retained
  // for the caller), or nothing.
  virtual ElementId window_of(ElementId element, std::chrono::milliseconds timeout) = 0;
  virtual std::optional<Frame> frame_of(ElementId window, std::chrono::milliseconds timeout) = 0;
  virtual std::vector<ElementId> children(ElementId element, std::chrono::milliseconds timeout) = 0;
  virtual std::optional<std::int32_t> process_of(ElementId element, std::chrono::milliseconds timeout) = 0;
  // Whether two ids name the same element (two reads of one window may give two ids).
  virtual bool same_element(ElementId a, ElementId b) { return a == b; }

  // A target with an on-screen window was just frozen: a screen capture may follow soon.
  virtual void prepare_screen_capture() {}

  // On-screen windows front to back, desktop elements excluded.
  virtual std::vector<ScreenWindow> windows_on_screen() = 0;
  // Whether the window `number` of `pid` can be captured, answered within `wait`.
  virtual bool shareable(std::uint32_t number, std::int32_t pid, std::chrono::milliseconds wait) = 0;
  // One image of that window alone at the given size, without the cursor, within `wait`.
  virtual std::optional<WindowImage> window_image(std::uint32_t number, int width, int height,
                                                  std::chrono::milliseconds wait) = 0;
  // The recognised lines (Simplified Chinese and English) in reading order; nothing on failure or
  // when `cancelled` answered true first (it is asked now and then while the recognition runs).
  virtual std::optional<std::vector<std::string>> recognize_text(const WindowImage& image,
                                                                 const std::function<bool()>& cancelled) = 0;
  // A JPEG file of the image; empty on failure.
  virtual std::string encode_jpeg(const WindowImage& image, double quality) = 0;
};

}  // namespace quorvel::native
