// The result capsule as a model: content ordering by (id, revision), the auto-dismiss countdown paused
// on hover or while busy, the layout of body, buttons and hit rectangles, pointer handling and labels.
// The window reads the view fields after each call and tells the overlay whether to step aside
// (overlay_suppressed()). Main thread only (not thread-safe); time comes from the injected clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/presentation/clock.hpp"
#include "native/presentation/geometry.hpp"

namespace quorvel::native {

enum class CapsuleFamily : std::uint8_t { Recovery = 0, Assistant = 1, Terminal = 2 };

enum CapsuleAction : int {
  kCapsuleNone = -1,
  kCapsuleCopy = 1,
  kCapsuleDismiss = 2,  // Discard (recovery) or Cancel (assistant)
  kCapsulePrimary = 3,  // Insert or Replace (assistant)
  kCapsuleClose = 4,    // the close button or the time-out
};

struct CapsuleContent {
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  CapsuleFamily family = CapsuleFamily::Recovery;
  std::string body;
  bool english = false;
  bool replace = false;
  bool primary_enabled = false;
  bool error = false;
  std::uint8_t busy = 0;
  bool visible = false;
};

// Reads the content JSON; none unless it is an object. Missing keys read as 0, false or empty.
std::optional<CapsuleContent> parse_capsule_content(std::string_view json_text);

struct CapsuleTimings {
  std::chrono::milliseconds terminal{1500};
  std::chrono::milliseconds recovery{10000};
  std::chrono::milliseconds tick{16};
};

// A report for quorvel_capsule_action.
struct CapsuleReport {
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  int action = kCapsuleNone;
};

struct CapsuleButton {
  int action = kCapsuleNone;
  Rect rect;  // inside the capsule, y downwards
  Rect hit;
  std::string label;
};

inline const TextStyle kCapsulePillStyle{14, FontWeight::Regular, 18};
inline const TextStyle kCapsuleBodyStyle{13.5, FontWeight::Regular, 19};
inline const TextStyle kCapsuleTitleStyle{14.5, FontWeight::Regular, 17};
inline const TextStyle kCapsuleMessageStyle{13, FontWeight::Regular, 18};

// The buttons' labels: regular in the assistant's capsule, medium in the others.
inline TextStyle capsule_button_style(CapsuleFamily family) {
  return {13, family == CapsuleFamily::Assistant ? FontWeight::Regular : FontWeight::Medium, 17};
}

class CapsuleModel {
 public:
  CapsuleModel(const Clock& clock, const TextMeasure& measure, CapsuleTimings timings = {});

  // The screen the capsule presents on (the overlay's presentation screen); none skips layouts.
  void set_screen(std::optional<Screen> screen);
  // Applies newer content; false when (id, revision) is not above the last accepted pair.
  bool update(const CapsuleContent& content);
  // Hides and forgets the content; the same id is refused from then on.
  void hide();
  // Advances the countdown; the time-out answers the close report (the content is kept).
  std::optional<CapsuleReport> tick();
  bool timer_running() const { return timer_running_; }

  // Pointer events in capsule coordinates (y downwards from the top edge).
  void pointer_entered();
  void pointer_exited();
  void pointer_moved(Point point);
  void pointer_pressed(Point point);
  std::optional<CapsuleReport> pointer_released(Point point);
  int action_at(Point point) const;
  // Scrolls the body by `delta` points, kept within the body.
  void scroll_by(double delta);

  // View.
  const std::optional<CapsuleContent>& content() const { return content_; }
  bool visible() const { return visible_; }
  bool overlay_suppressed() const { return visible_; }
  Rect frame() const { return frame_; }  // presentation coordinates, y upwards
  double width() const { return frame_.width; }
  double height() const { return frame_.height; }
  Rect scroll_rect() const { return scroll_rect_; }
  double body_height() const { return body_height_; }  // the measured height N
  double scroll_offset() const { return scroll_offset_; }
  bool body_shown() const;
  const std::array<CapsuleButton, 3>& buttons() const { return buttons_; }
  Rect close_hit() const { return close_hit_; }
  double timeout_seconds() const { return timeout_; }
  double remaining_seconds() const { return remaining_; }
  // 1 − remaining / time-out, between 0 and 1; 0 without a countdown.
  double progress() const;
  bool hovering() const { return hover_; }
  int hovered_action() const { return hovered_; }
  int pressed_action() const { return pressed_; }

  // Labels of the current content.
  std::string title() const;
  std::string message() const;  // empty unless "error"
  std::string pill() const;

 private:
  void take_off_screen();
  void layout(bool reset);
  void lay_buttons();

  const Clock& clock_;
  const TextMeasure& measure_;
  CapsuleTimings timings_;
  std::optional<Screen> screen_;

  std::optional<CapsuleContent> content_;
  std::uint64_t last_id_ = 0;
  std::uint64_t last_revision_ = 0;
  bool panel_exists_ = false;
  bool visible_ = false;
  double timeout_ = 0;
  double remaining_ = 0;
  bool timer_running_ = false;
  std::chrono::steady_clock::time_point last_tick_{};
  bool hover_ = false;
  int hovered_ = kCapsuleNone;
  int pressed_ = kCapsuleNone;

  Rect frame_;
  Rect scroll_rect_;
  double body_height_ = 0;
  double scroll_offset_ = 0;
  std::array<CapsuleButton, 3> buttons_{};
  Rect close_hit_;
};

// The label of a button for an action in a content (the busy label while that action runs).
std::string capsule_button_label(const CapsuleContent& content, int action, bool busy_label);

}  // namespace quorvel::native
