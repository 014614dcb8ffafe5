/*
 * Captures what surrounds the user's caret in two phases that share one QVReferenceTarget.
 * freeze_context_target pins down process, element, window and on-screen window while they are
 * current; capture_reference later consumes that target and fills one JSON object, first from
 * accessibility reads, then from a window image. Because the desktop can change between and during
 * these phases, valid() is asked again around the slow steps, and a failed last check discards
 * everything gathered. The qv_ functions at the end wrap both phases for C callers and pass
 * ownership of the target through a raw pointer.
 */
#include "native/context/reference_capture.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "native/bridge.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

// Drops the two references the target owns. The desktop member is destroyed only after this body,
// so it is still alive for both calls; a target without a desktop holds no handles.
QVReferenceTarget::~QVReferenceTarget() {
  if (!desktop) return;
  if (element != 0) desktop->release(element);
  if (window != 0) desktop->release(window);
}

namespace quorvel::native {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool secure(CaptureDesktop& desktop, ElementId element, const CaptureLimits& limits) {
  if (desktop.secure_input_enabled()) return true;
  if (element == 0) return false;
  return desktop.text_attribute(element, "AXRole", limits.element_timeout) == "AXSecureTextField" ||
         desktop.text_attribute(element, "AXSubrole", limits.element_timeout) == "AXSecureTextField";
}

// Tells whether the frozen target is still the same thing and may be read. The launch time is
// compared as well as the pid, because the system can give an ended process's pid to a new one.
bool valid(const QVReferenceTarget& target, const CaptureLimits& limits) {
  CaptureDesktop& desktop = *target.desktop;
  const auto process = desktop.running_process(target.pid);
  if (!process || process->terminated || process->launch_time != target.launch_time) return false;
  if (desktop.secure_input_enabled()) return false;
  if (target.element == 0) return true;
  if (!desktop.accessibility_trusted() || secure(desktop, target.element, limits)) return false;
  if (desktop.process_of(target.element, limits.element_timeout) != target.pid) return false;
  // An attribute without an answer compares unequal in secure() and so passes there; this line
  // refuses an element whose role can no longer be read.
  if (!desktop.text_attribute(target.element, "AXRole", limits.element_timeout)) return false;
  if (target.window == 0) return true;
  // The handle from window_of carries a reference of its own, so it is released once compared.
  const ElementId now = desktop.window_of(target.element, limits.element_timeout);
  const bool same = now != 0 && desktop.same_element(now, target.window);
  desktop.release(now);
  return same;
}

std::string string_attribute(CaptureDesktop& desktop, ElementId element, std::string_view name, std::size_t limit,
                             const CaptureLimits& limits) {
  return prefix_units(desktop.text_attribute(element, name, limits.element_timeout).value_or(""), limit);
}

// The length check comes first because a negative length would turn into a huge size_t in the cut
// below, which holds the answer to the length asked for.
std::string range_text(CaptureDesktop& desktop, ElementId element, std::int64_t location, std::int64_t length,
                       const CaptureLimits& limits) {
  if (length < 1) return {};
  const auto text = desktop.string_for_range(element, TextRange{location, length}, limits.element_timeout);
  return text ? prefix_units(*text, static_cast<std::size_t>(length)) : std::string();
}

bool agrees(const Frame& a, const Frame& b, double tolerance) {
  return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance &&
         std::abs(a.width - b.width) <= tolerance && std::abs(a.height - b.height) <= tolerance;
}

// The visible text of the window: a breadth-first walk bounded in elements, text and time.
std::string window_text(CaptureDesktop& desktop, ElementId window, SteadyClock::time_point start,
                        const std::function<bool()>& cancelled, const CaptureLimits& limits) {
  std::string collected;
  std::size_t collected_units = 0;
  std::deque<ElementId> queue;
  // The loop releases each element it takes from the queue, so the window, which the target owns,
  // needs an extra reference here.
  desktop.retain(window);
  queue.push_back(window);
  std::size_t taken = 0;
  while (!queue.empty()) {
    // Checked between elements only, so the reads of one element can run past the budget. `start`
    // is the beginning of the whole capture, so time spent on the caret texts counts too.
    if (collected_units >= limits.window_text_units || cancelled() || SteadyClock::now() - start >= limits.walk_budget)
      break;
    const ElementId element = queue.front();
    queue.pop_front();
    ++taken;
    // A secure element is skipped together with its children.
    if (!secure(desktop, element, limits)) {
      // The loop check keeps collected_units below the limit, so the subtraction cannot wrap. With
      // 30,500 of 32,000 units collected, room is 1,500; a full value and its newline then make
      // 32,001, which the final cut brings back to 32,000.
      const std::size_t room = std::min(limits.value_units, limits.window_text_units - collected_units);
      const std::string value = string_attribute(desktop, element, "AXValue", room, limits);
      if (!value.empty()) {
        collected += value;
        collected += '\n';
        collected_units += text::utf16_length(value) + 1;
      }
      for (const ElementId child : desktop.children(element, limits.element_timeout)) {
        // Elements taken plus queued stay within walk_elements. With the default 128, a window
        // with 200 children queues 127 and releases the other 73 at once.
        if (taken + queue.size() < limits.walk_elements) queue.push_back(child);
        else desktop.release(child);
      }
    }
    desktop.release(element);
    if (taken >= limits.walk_elements) break;
  }
  // An early break leaves queued elements whose references are still held.
  for (const ElementId left : queue) desktop.release(left);
  return prefix_units(collected, limits.window_text_units);
}

void capture_screen(const QVReferenceTarget& target, CaptureSwitches switches, const std::function<bool()>& cancelled,
                    const CaptureLimits& limits, json::Value& out) {
  CaptureDesktop& desktop = *target.desktop;
  if (!desktop.shareable(target.window_id, target.pid, limits.content_wait) || !valid(target, limits) || cancelled())
    return;
  const Frame frame = target.window_bounds.value_or(Frame{});
  // Shrinks but never enlarges: 3200 × 1800 gives scale 0.5 and 1600 × 900, while 800 × 600 stays
  // as it is. The 1.0 in the max avoids dividing by zero for an empty frame.
  const double scale = std::min(1.0, limits.longest_side / std::max({frame.width, frame.height, 1.0}));
  const int width = std::max(1, static_cast<int>(scale * frame.width));
  const int height = std::max(1, static_cast<int>(scale * frame.height));
  const auto image = desktop.window_image(target.window_id, width, height, limits.image_wait);
  // The window may have changed hands while the image was taken, so the target is checked again
  // before any pixel is used.
  if (!image || !valid(target, limits) || cancelled()) return;

  if (switches.screen_ocr) {
    const auto lines = desktop.recognize_text(*image, cancelled);
    if (lines && !cancelled()) {
      std::string ocr;
      std::size_t units = 0;
      // Lines are added whole until the limit is reached, so the last one can overshoot; the cut
      // after the loop removes the excess.
      for (const auto& line : *lines) {
        if (units >= limits.ocr_units) break;
        ocr += line;
        ocr += '\n';
        units += text::utf16_length(line) + 1;
      }
      out["screenOcr"] = prefix_units(ocr, limits.ocr_units);
    }
  }
  if (switches.screen_image && !cancelled()) {
    const std::string jpeg = desktop.encode_jpeg(*image, limits.jpeg_quality);
    // The limit applies to the JPEG bytes before base64, which adds about a third. A larger image
    // is left out, not encoded again.
    if (!jpeg.empty() && jpeg.size() <= limits.jpeg_bytes) out["imageJpeg"] = base64::encode(jpeg);
  }
}

}  // namespace

std::string prefix_units(std::string_view s, std::size_t units) {
  std::size_t at = 0, counted = 0;
  while (at < s.size()) {
    const auto d = text::decode_at(s, at);
    // Scalars above 0xFFFF take a surrogate pair in UTF-16. For an "a" followed by an emoji, a
    // limit of 2 keeps just the "a", since the emoji would bring the count to 3.
    const std::size_t width = d.scalar > 0xFFFF ? 2 : 1;
    if (counted + width > units) break;
    counted += width;
    at += d.length;
  }
  return std::string(s.substr(0, at));
}

std::unique_ptr<QVReferenceTarget> freeze_context_target(std::shared_ptr<CaptureDesktop> desktop, std::int32_t pid,
                                                         ElementId element, const CaptureLimits& limits) {
  if (!desktop) return nullptr;
  const auto process = pid >= 1 ? desktop->running_process(pid) : desktop->frontmost_process();
  if (!process || process->terminated) return nullptr;
  if (process->pid == desktop->current_process_id() || desktop->secure_input_enabled()) return nullptr;

  auto target = std::make_unique<QVReferenceTarget>();
  target->desktop = desktop;
  target->pid = process->pid;
  target->launch_time = process->launch_time;
  // Without accessibility trust the element is ignored, and the target can still be frozen by its
  // on-screen window alone.
  if (element != 0 && desktop->accessibility_trusted()) {
    if (secure(*desktop, element, limits)) return nullptr;
    // The caller keeps its own reference, so the target takes another. This follows the secure
    // check, so the early return leaves nothing to release.
    desktop->retain(element);
    target->element = element;
    target->window = desktop->window_of(element, limits.element_timeout);
  }
  const std::optional<Frame> frame =
      target->window != 0 ? desktop->frame_of(target->window, limits.element_timeout) : std::nullopt;
  // Takes the first layer 0 window of the process whose bounds match the accessibility frame
  // within the tolerance. When no frame is known, the first such window with bounds is taken.
  for (const auto& w : desktop->windows_on_screen()) {
    if (w.owner_pid != target->pid || w.layer != 0 || !w.bounds) continue;
    if (frame && !agrees(*frame, *w.bounds, limits.frame_tolerance)) continue;
    target->window_id = w.number;
    target->window_bounds = w.bounds;
    break;
  }
  if (target->element == 0 && target->window_id == 0) return nullptr;
  if (target->window_id != 0) desktop->prepare_screen_capture();
  return target;
}

std::optional<std::string> capture_reference(std::unique_ptr<QVReferenceTarget> target, CaptureSwitches switches,
                                             const std::function<bool()>& cancelled, const CaptureLimits& limits) {
  if (!target || !valid(*target, limits) || cancelled()) return std::nullopt;
  CaptureDesktop& desktop = *target->desktop;
  const auto start = SteadyClock::now();
  json::Value out = json::Value::object();

  if (target->element != 0 && desktop.accessibility_trusted()) {
    const ElementId element = target->element;
    if (switches.selected_text)
      out["selectedText"] = string_attribute(desktop, element, "AXSelectedText", limits.selected_units, limits);
    if (switches.application) {
      const auto range = desktop.selected_range(element, limits.element_timeout);
      if (range && range->location >= 0 && range->length >= 0) {
        // At location 5,000 with the default 4,000 units, n is 4,000 and the read starts at 1,000;
        // at location 10, n is 10 and it starts at 0, never below.
        const std::int64_t n = std::min<std::int64_t>(range->location, static_cast<std::int64_t>(limits.caret_units));
        out["before"] = range_text(desktop, element, range->location - n, n, limits);
        const auto count = desktop.character_count(element, limits.element_timeout);
        std::int64_t end = 0;
        // "after" is written only when the selection's end fits in 64 bits and lies within the
        // reported count. With count 12,000 and end 5,200, 6,800 units remain and 4,000 are read.
        if (count && !__builtin_add_overflow(range->location, range->length, &end) && *count >= end)
          out["after"] =
              range_text(desktop, element, end,
                         std::min<std::int64_t>(*count - end, static_cast<std::int64_t>(limits.caret_units)), limits);
      }
      std::string application;
      if (target->window != 0) application = window_text(desktop, target->window, start, cancelled, limits);
      // Falls back to the focused element's own value when the walk gave no text or there is no
      // window.
      if (application.empty())
        application = string_attribute(desktop, element, "AXValue", limits.element_value_units, limits);
      out["application"] = application;
    }
  }

  if ((switches.screen_ocr || switches.screen_image) && target->window_id != 0 && desktop.screen_capture_allowed() &&
      !cancelled())
    capture_screen(*target, switches, cancelled, limits, out);

  // Everything gathered is dropped if the target changed or secure input came on during the
  // capture.
  if (cancelled() || !valid(*target, limits)) return std::nullopt;
  try {
    return json::write(out);
  } catch (const std::exception&) { return std::nullopt; }
}

}  // namespace quorvel::native

// The capture functions read the installed platform's capture desktop; without one nothing is
// captured. A frozen target keeps the capture desktop that froze it.
using quorvel::native::on_platform;
using quorvel::native::Platform;

bool qv_preflight_screen_recording(void) {
  return on_platform(
      false, [](Platform& platform) { return platform.capture() && platform.capture()->screen_capture_allowed(); });
}

bool qv_request_screen_recording(void) {
  return on_platform(
      false, [](Platform& platform) { return platform.capture() && platform.capture()->request_screen_capture(); });
}

QVReferenceTarget* qv_freeze_context_target(int32_t pid, uint64_t element) {
  return on_platform(static_cast<QVReferenceTarget*>(nullptr), [&](Platform& platform) {
    // Ownership leaves through the raw pointer; qv_capture_reference takes it back.
    return quorvel::native::freeze_context_target(platform.capture(), pid, element).release();
  });
}

char* qv_capture_reference(QVReferenceTarget* target, bool application, bool selected_text, bool screen_ocr,
                           bool screen_image, bool (*cancelled)(void*), void* context) {
  // Takes ownership before anything else, so the target is freed on every path, and the caller
  // must not use it again, even after a null answer.
  std::unique_ptr<QVReferenceTarget> owned(target);
  return quorvel::native::guarded(
      [&]() -> char* {
        // The switches are filled by position, so this order must match the fields of
        // CaptureSwitches; swapped bools would still compile. A null `cancelled` counts as never
        // cancelled.
        const auto answer =
            quorvel::native::capture_reference(std::move(owned), {application, selected_text, screen_ocr, screen_image},
                                               [cancelled, context] { return cancelled && cancelled(context); });
        return answer ? quorvel::native::copy_out(*answer) : nullptr;
      },
      static_cast<char*>(nullptr));
}
