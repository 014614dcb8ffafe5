/*
 * Decides what a small status panel shows, where it sits and when it goes away, without drawing
 * anything. Task states, configuration, pointer events and deadlines change a few fields, and
 * refresh then derives the frame, the visibility and the animation flag from them. Time moves only
 * through calls: poll ends what is due, next_deadline says when to call it again, and
 * animation_tick advances the level bars one step. The methods here take no lock, so callers must
 * keep them from overlapping.
 */
#include "native/overlay/overlay_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "base/json_readers.hpp"
#include "base/log.hpp"

namespace quorvel::native {
namespace {

constexpr double kAnchorWidth = 40;
constexpr double kAnchorHeight = 12;
constexpr double kPillWidth = 88;
constexpr double kPillHeight = 28;
constexpr double kLabelPadding = 20;
// Half of kAnchorWidth: a saved x is the left edge of the idle anchor, and adding 20 gives the
// centre shared with the wider pill. mouse_up subtracts the same 20, so a saved position comes
// back unchanged.
constexpr double kPlacementOffset = 20;
constexpr double kBottomMargin = 16;

float clamp_level(float level) {
  // std::clamp would let a NaN through, and it would then stay in the bar heights.
  if (std::isnan(level)) return 0;
  return std::clamp(level, 0.0f, 1.0f);
}

double number_or(const nlohmann::json& object, const char* key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

OverlayModel::OverlayModel(const Clock& clock, const TextMeasure& measure, OverlayTimings timings)
    : clock_(clock), measure_(measure), timings_(timings) {
  heights_.fill(kBarMin);
}

void OverlayModel::set_screens(Screens screens) {
  screens_ = std::move(screens);
  // Before the first refresh there is no panel to place, and that refresh lays it out with these
  // screens.
  if (panel_exists_) layout(false);
}

// How long a finished state stays before poll returns the panel to idle; the other states last
// until another one is applied.
std::optional<std::chrono::milliseconds> OverlayModel::end_after(std::int32_t state) const {
  switch (state) {
    case kOverlaySucceeded: return timings_.succeeded;
    case kOverlayFailed: return timings_.failed;
    case kOverlayResultKept: return timings_.result_kept;
    case kOverlayCancelled: return timings_.cancelled;
    default: return std::nullopt;
  }
}

// Applies a task's state and answers whether it was taken. Confirmed counts as succeeded, so the
// second of the two reports for a task is a duplicate. Task ids must not go backwards: after task
// 7, a late report of task 6 is ignored.
bool OverlayModel::apply_state(std::int32_t state, std::uint64_t task_id) {
  if (state == kOverlayConfirmed) state = kOverlaySucceeded;
  if (task_id < task_id_) return false;
  // Compared with the last applied state, not the shown one: poll sets state_ to idle but leaves
  // last_state_, so a repeated report does not bring an expired message back.
  if (state == last_state_ && task_id == last_task_ && panel_exists_) return false;
  // A failure is final for its task; a later success of the same task does not replace it.
  if (state == kOverlaySucceeded && task_id == task_id_ && last_state_ == kOverlayFailed && last_task_ == task_id)
    return false;
  if (log::diagnostics_enabled())
    std::fprintf(stderr, "[quorvel-p0] overlay id=%llu state=%d\n", static_cast<unsigned long long>(task_id), state);
  last_state_ = state;
  last_task_ = task_id;
  state_ = state;
  task_id_ = task_id;
  // A task's state ends the hover and the preview, so that neither comes back when the panel
  // returns to idle.
  if (state != kOverlayIdle) {
    preview_ = false;
    hovering_ = false;
    preview_deadline_.reset();
  }
  end_deadline_.reset();
  if (state == kOverlayRecording) {
    samples_.fill(0);
    velocities_.fill(0);
    heights_.fill(kBarMin);
  }
  refresh();
  if (const auto after = end_after(state)) end_deadline_ = clock_.now() + *after;
  return true;
}

void OverlayModel::level(std::uint64_t task_id, float level) {
  if (state_ != kOverlayRecording || task_id != task_id_) return;
  // The oldest sample moves out at the front and the new one goes in at the back, so the bars run
  // from old to new.
  std::rotate(samples_.begin(), samples_.begin() + 1, samples_.end());
  samples_.back() = clamp_level(level);
}

std::optional<Screen> OverlayModel::screen_at(Point point) const {
  for (const auto& screen : screens_)
    if (screen.frame.contains(point)) return screen;
  return std::nullopt;
}

void OverlayModel::target_point(Point point) {
  // A point outside every screen keeps the previous display. The panel itself moves at the next
  // layout.
  if (const auto screen = screen_at(point)) display_ = screen->number;
}

bool OverlayModel::configure(std::string_view json_text) {
  auto parsed = json::try_parse(json_text);
  // Text that is not a JSON object leaves the old configuration in force; a valid one replaces it
  // whole, without merging.
  if (!parsed || !parsed->is_object()) return false;
  configuration_ = std::move(*parsed);
  refresh();
  return true;
}

void OverlayModel::preview() {
  if (state_ != kOverlayIdle || suppressed_) return;
  preview_ = true;
  hovering_ = true;
  refresh();
  preview_deadline_ = clock_.now() + timings_.preview;
}

void OverlayModel::set_suppressed(bool suppressed) {
  suppressed_ = suppressed;
  refresh();
}

void OverlayModel::restore_result(std::uint64_t task_id) {
  if (task_id < task_id_) return;
  // Forgets the last state, so that a kept result already reported for this task passes the
  // duplicate check and is shown again.
  last_state_ = -1;
  apply_state(kOverlayResultKept, task_id);
}

void OverlayModel::shutdown() {
  end_deadline_.reset();
  preview_deadline_.reset();
  animating_ = false;
  visible_ = false;
}

void OverlayModel::poll() {
  const auto now = clock_.now();
  if (end_deadline_ && now >= *end_deadline_) {
    end_deadline_.reset();
    state_ = kOverlayIdle;
    refresh();
  }
  if (preview_deadline_ && now >= *preview_deadline_) {
    preview_deadline_.reset();
    preview_ = false;
    hovering_ = false;
    refresh();
  }
}

// The earlier of the two deadlines, or nothing when poll has no work. poll compares with >=, so
// waking exactly then is enough.
std::optional<std::chrono::steady_clock::time_point> OverlayModel::next_deadline() const {
  if (end_deadline_ && preview_deadline_) return std::min(*end_deadline_, *preview_deadline_);
  return end_deadline_ ? end_deadline_ : preview_deadline_;
}

void OverlayModel::animation_tick() {
  phase_ = std::fmod(phase_ + 0.13, 2 * std::numbers::pi);
  for (std::size_t i = 0; i < kOverlayBars; ++i) {
    // Levels up to 0.001 count as silence. The root lifts quiet sound: a level of 0.021 gives e =
    // 0.02 and a target about 12.7 above kBarMin, while full level gives about 17.8, before the
    // cap at kBarMax.
    const double e = std::max(static_cast<double>(clamp_level(samples_[i])) - 0.001, 0.0);
    const double target = std::clamp(kBarMin + 18 * std::sqrt(e / (e + 0.02)), kBarMin, kBarMax);
    // A damped spring: a bar at rest 10 below its target moves by 0.22 * 10 * 0.68, about 1.5, in
    // the first step. No time is measured, so the caller's tick rate sets the speed.
    velocities_[i] = (velocities_[i] + 0.22 * (target - heights_[i])) * 0.68;
    heights_[i] = std::clamp(heights_[i] + velocities_[i], kBarMin, kBarMax);
  }
}

void OverlayModel::refresh() {
  panel_exists_ = true;
  // Laid out before visible_ changes, so layout still sees the old visibility and a panel that was
  // hidden appears in place instead of sliding in.
  layout(true);
  visible_ =
      !suppressed_ && (state_ != kOverlayIdle || preview_ || configuration_.value("showIdleAnchor", false) == true);
  // A numeric range test: the states that animate must stay numbered without gaps between arming
  // and delivering.
  animating_ = !suppressed_ && state_ >= kOverlayArming && state_ <= kOverlayDelivering;
}

// The chosen display, or the first screen when that display is gone; nothing only when there are
// no screens, and layout then keeps the old frame.
std::optional<Screen> OverlayModel::presentation_screen() const {
  for (const auto& screen : screens_)
    if (screen.number == display_) return screen;
  if (!screens_.empty()) return screens_.front();
  return std::nullopt;
}

void OverlayModel::layout(bool animate) {
  const auto screen = presentation_screen();
  if (!screen) return;
  const Rect& v = screen->visible;
  double width = kPillWidth;
  double height = kPillHeight;
  if (anchor()) {
    width = kAnchorWidth;
    height = kAnchorHeight;
  } else if (state_ == kOverlayIdle) {
    width = std::max(kPillWidth, measure_.width(shortcut_label(), kOverlayLabelStyle) + kLabelPadding);
  }
  double centre = v.x + v.width / 2;
  double bottom = v.y + kBottomMargin;
  const auto placements = configuration_.find("overlayPlacements");
  if (placements != configuration_.end() && placements->is_array()) {
    for (const auto& entry : *placements) {
      // The first entry for this display wins. On a screen whose visible area starts at 0, a saved
      // x of 700 gives centre 720, so the anchor starts at 700 and the 88 wide pill at 676.
      if (!entry.is_object() || number_or(entry, "displayId", -1) != static_cast<double>(screen->number)) continue;
      centre = v.x + number_or(entry, "x", 0) + kPlacementOffset;
      bottom = v.y + number_or(entry, "y", 0);
      break;
    }
  }
  width = std::min(width, v.width);
  // The inner max keeps the upper bound from falling below the lower one on a very small screen,
  // where std::clamp would be undefined.
  const double x = std::clamp(centre - width / 2, v.x, std::max(v.x, v.x + v.width - width));
  const double y = std::clamp(bottom, v.y, std::max(v.y, v.y + v.height - height));
  const Rect frame{to_pixels(x, screen->scale), to_pixels(y, screen->scale), to_pixels(width, screen->scale), height};
  // A repeat of the last frame changes nothing, so frame_animated_ keeps its value. mouse_dragged
  // clears last_frame_, so the layout after a drag is applied even if it matches the frame from
  // before it.
  if (last_frame_ && *last_frame_ == frame && ((animate && visible_ && !armed_) || frame_ == frame)) return;
  last_frame_ = frame;
  frame_animated_ = animate && visible_ && !armed_;
  frame_ = frame;
}

void OverlayModel::mouse_entered(bool inside) {
  // Ignored while a press is held, so that hovering does not resize the panel under a drag.
  if (state_ != kOverlayIdle || hovering_ || armed_ || !visible_ || !inside) return;
  hovering_ = true;
  refresh();
}

void OverlayModel::mouse_exited(bool inside) {
  if (state_ != kOverlayIdle || !hovering_ || armed_ || inside) return;
  hovering_ = false;
  refresh();
}

void OverlayModel::mouse_down(Point mouse) {
  if (state_ != kOverlayIdle) return;
  armed_ = true;
  dragged_ = false;
  drag_mouse_ = mouse;
  drag_origin_ = {frame_.x, frame_.y};
}

void OverlayModel::mouse_dragged(Point mouse) {
  if (!armed_) return;
  dragged_ = true;
  if (const auto under = screen_at(mouse)) display_ = under->number;
  // Measured from where the press began, not from the previous event, so clamping at an edge adds
  // no drift and the panel meets the pointer again when it comes back.
  double x = drag_origin_.x + (mouse.x - drag_mouse_.x);
  double y = drag_origin_.y + (mouse.y - drag_mouse_.y);
  if (const auto screen = presentation_screen()) {
    const Rect& v = screen->visible;
    x = std::clamp(x, v.x, std::max(v.x, v.x + v.width - frame_.width));
    y = std::clamp(y, v.y, std::max(v.y, v.y + v.height - frame_.height));
  }
  frame_.x = x;
  frame_.y = y;
  frame_animated_ = false;
  last_frame_.reset();
}

OverlayRelease OverlayModel::mouse_up() {
  // Needs no armed press, because mouse_down arms only in the idle state.
  if (state_ == kOverlayResultKept) return {OverlayRelease::Kind::CopyResult, task_id_};
  if (!armed_) return {};
  armed_ = false;
  if (!dragged_) return {};
  // The panel's centre decides which screen the position is saved for; between screens it falls
  // back to the presentation screen.
  auto screen = screen_at({frame_.x + frame_.width / 2, frame_.y + frame_.height / 2});
  if (!screen) screen = presentation_screen();
  if (!screen) return {};
  const Rect& v = screen->visible;
  const auto x = static_cast<std::int64_t>(std::llround(frame_.x + frame_.width / 2 - kPlacementOffset - v.x));
  const auto y = static_cast<std::int64_t>(std::llround(frame_.y - v.y));
  auto& placements = configuration_["overlayPlacements"];
  if (!placements.is_array()) placements = nlohmann::json::array();
  // Rebuilt without this display's old entry, so each saved position replaces the last one while
  // entries of other displays are kept. Storing it here as well as returning it lets the next
  // layout use it at once.
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : placements)
    if (!(entry.is_object() && number_or(entry, "displayId", -1) == static_cast<double>(screen->number)))
      kept.push_back(std::move(entry));
  kept.push_back({{"displayId", screen->number}, {"x", x}, {"y", y}});
  placements = std::move(kept);
  return {OverlayRelease::Kind::Position, 0, screen->number, x, y};
}

bool OverlayModel::english() const {
  const auto it = configuration_.find("uiLanguage");
  // A missing or different language selects the Chinese labels.
  return it != configuration_.end() && it->is_string() && it->get<std::string>() == "en-US";
}

std::string OverlayModel::shortcut_label() const {
  const auto it = configuration_.find("overlayShortcut");
  if (it != configuration_.end() && it->is_string()) return it->get<std::string>();
  return std::string(kDefaultOverlayShortcut);
}

std::string OverlayModel::label() const {
  const bool en = english();
  switch (state_) {
    case kOverlayIdle: return anchor() ? std::string() : shortcut_label();
    case kOverlaySucceeded: return "\u2713";
    case kOverlayFailed: return en ? "Failed" : "未完成";
    case kOverlayResultKept: return en ? "Copy result" : "复制结果";
    case kOverlayCancelled: return en ? "Cancelled" : "已取消";
    default: return {};
  }
}

}  // namespace quorvel::native
