/*
 * Decides what the capsule shows, where it sits and when it goes away, without drawing anything
 * itself. Content enters through update(), which refuses old pairs, starts or keeps the countdown
 * and calls layout(); that sizes the frame and the scrolled body, then lay_buttons() places the
 * buttons inside the frame. Pointer calls turn points into actions through those rectangles, and
 * tick() runs the countdown; a release or a time-out hands back a report with the content's id and
 * revision. A screen has to be set before update(), or there is no layout.
 */
#include "native/capsule/capsule_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_readers.hpp"

namespace quorvel::native {
namespace {

constexpr double kCloseHitInset = 48;
constexpr double kButtonHeight = 28;
constexpr double kButtonGap = 12;
constexpr double kButtonRightMargin = 18;
constexpr double kButtonMinWidth = 54;
constexpr double kRecoveryButtonMaxWidth = 160;
constexpr double kMinBodyRows = 19;
constexpr double kBottomMargin = 14;

// Reads leniently: a missing key or a value of the wrong type gives the fallback. A bool also
// takes numbers, so 1 is true and 0 false; an unsigned field refuses negatives and fractions such
// as 2.5.
template <typename T>
T value_or(const nlohmann::json& object, const char* key, T fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else {
    // Comes before the signed test, which is also true for unsigned values: a number above the
    // int64 range could otherwise be misread as negative.
    if (it->is_number_unsigned()) return static_cast<T>(it->get<std::uint64_t>());
    if (it->is_number_integer())
      return it->get<std::int64_t>() < 0 ? fallback : static_cast<T>(it->get<std::int64_t>());
    return fallback;
  }
}

}  // namespace

std::optional<CapsuleContent> parse_capsule_content(std::string_view json_text) {
  const auto read = json::try_parse(json_text);
  if (!read || !read->is_object()) return std::nullopt;
  const json::Value& parsed = *read;
  CapsuleContent c;
  c.id = value_or<std::uint64_t>(parsed, "id", 0);
  c.revision = value_or<std::uint64_t>(parsed, "revision", 0);
  const auto family = value_or<std::string>(parsed, "family", "");
  c.family = family == "assistant"  ? CapsuleFamily::Assistant
             : family == "terminal" ? CapsuleFamily::Terminal
                                    : CapsuleFamily::Recovery;
  c.body = value_or<std::string>(parsed, "body", "");
  c.english = value_or(parsed, "english", false);
  c.replace = value_or(parsed, "replace", false);
  c.primary_enabled = value_or(parsed, "primaryEnabled", false);
  c.error = value_or(parsed, "error", false);
  // Capped before narrowing, since 256 cast to eight bits would be 0 and read as not busy.
  c.busy = static_cast<std::uint8_t>(std::min<std::uint64_t>(value_or<std::uint64_t>(parsed, "busy", 0), 255));
  c.visible = value_or(parsed, "visible", false);
  return c;
}

std::string capsule_button_label(const CapsuleContent& c, int action, bool busy_label) {
  const bool en = c.english;
  const bool assistant = c.family == CapsuleFamily::Assistant;
  if (busy_label) {
    if (assistant) return en ? "Working\u2026" : "处理中\u2026";
    return en ? "Copying\u2026" : "正在复制\u2026";
  }
  switch (action) {
    case kCapsuleCopy: return en ? "Copy" : "复制";
    case kCapsuleDismiss:
      if (assistant) return en ? "Cancel" : "取消";
      return en ? "Discard" : "放弃";
    case kCapsulePrimary:
      if (c.replace) return en ? "Replace" : "替换选区";
      return en ? "Insert" : "插入";
    default: return {};
  }
}

CapsuleModel::CapsuleModel(const Clock& clock, const TextMeasure& measure, CapsuleTimings timings)
    : clock_(clock), measure_(measure), timings_(timings) {}

void CapsuleModel::set_screen(std::optional<Screen> screen) {
  screen_ = std::move(screen);
  if (visible_) layout(false);
}

bool CapsuleModel::update(const CapsuleContent& c) {
  // After (7, 3), the pairs (7, 3) and (6, 9) are refused while (7, 4) and (8, 0) pass. Both
  // numbers start at 0, so (0, 0) never passes.
  if (!(c.id > last_id_ || (c.id == last_id_ && c.revision > last_revision_))) return false;
  last_id_ = c.id;
  last_revision_ = c.revision;
  const bool is_new = !(content_ && content_->id == c.id && content_->family == c.family);
  const bool was_visible = visible_;
  content_ = c;
  if (!c.visible) {
    take_off_screen();
    content_.reset();
    return true;
  }
  panel_exists_ = true;
  // A newer revision of a capsule already up goes on with the running countdown, so a stream of
  // revisions cannot keep it open. An error ends the countdown, and later revisions do not bring
  // it back while the capsule is up.
  if (was_visible && !is_new) {
    if (c.error) timeout_ = remaining_ = 0;
  } else {
    if (c.family == CapsuleFamily::Terminal) timeout_ = std::chrono::duration<double>(timings_.terminal).count();
    else if (c.family == CapsuleFamily::Assistant || c.error) timeout_ = 0;
    else timeout_ = std::chrono::duration<double>(timings_.recovery).count();
    remaining_ = timeout_;
    hover_ = false;
    hovered_ = pressed_ = kCapsuleNone;
  }
  // Runs before visible_ is set: a capsule coming back with the same id would otherwise keep the
  // width of its last frame instead of being measured anew.
  layout(is_new);
  visible_ = true;
  last_tick_ = clock_.now();
  timer_running_ = timeout_ > 0;
  return true;
}

void CapsuleModel::take_off_screen() {
  timer_running_ = false;
  visible_ = false;
}

void CapsuleModel::hide() {
  take_off_screen();
  content_.reset();
  // No revision is above the largest one, so just a higher id can pass update() from here on.
  last_revision_ = std::numeric_limits<std::uint64_t>::max();
}

std::optional<CapsuleReport> CapsuleModel::tick() {
  if (!timer_running_ || !content_) return std::nullopt;
  const auto now = clock_.now();
  const double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  // Moved on before the pauses below are tested, so time spent busy or hovering is dropped and not
  // charged in one go afterwards.
  last_tick_ = now;
  if (timeout_ <= 0 || content_->busy != 0) return std::nullopt;
  if (content_->family != CapsuleFamily::Terminal && hover_) return std::nullopt;
  remaining_ = std::max(0.0, remaining_ - elapsed);
  if (remaining_ > 0) return std::nullopt;
  take_off_screen();
  return CapsuleReport{content_->id, content_->revision, kCapsuleClose};
}

double CapsuleModel::progress() const {
  if (timeout_ <= 0) return 0;
  return std::clamp(1 - remaining_ / timeout_, 0.0, 1.0);
}

bool CapsuleModel::body_shown() const { return content_ && content_->family != CapsuleFamily::Terminal; }

void CapsuleModel::layout(bool reset) {
  if (!screen_ || !content_) return;
  const CapsuleContent& c = *content_;
  const Rect& v = screen_->visible;
  const bool assistant = c.family == CapsuleFamily::Assistant;
  const bool terminal = c.family == CapsuleFamily::Terminal;
  double w = 0;
  if (terminal) {
    w = std::min(240.0, std::max(104.0, measure_.width(pill(), kCapsulePillStyle) + 32));
  } else {
    const double line = measure_.width(c.body, kCapsuleBodyStyle) + 36;
    w = assistant ? std::min(500.0, std::max(400.0, line)) : std::min(440.0, std::max(340.0, line));
  }
  // Keeps the width while shown, so that a revised body can change the height without making the
  // capsule jump sideways.
  if (!reset && visible_ && frame_.width > 0) w = frame_.width;
  w = std::min(w, v.width - 16);

  // The window's draw() wraps the body at the same w - 46; were the two to differ, the scroll
  // range would not fit the text.
  const double n = std::ceil(measure_.wrapped_height(c.body, kCapsuleBodyStyle, w - 46));
  const double p = (assistant ? 52 : 51) + (c.error ? 36 : 0);
  const double cpart = assistant ? 38 : 37;
  const double bpart = assistant ? 10 : (timeout_ > 0 ? 7 : 8);
  const double limit = std::min(assistant ? 300.0 : 260.0, v.height - 28);
  // The body gets what the limit leaves. For an assistant without error and text 400 high on a
  // tall screen, 300 - 52 - (38 + 10) = 200, so r is 200, h is 300 and the rest scrolls. The floor
  // of 19 wins on a very low screen, even past the limit.
  const double r = std::max(std::min(n, limit - p - (cpart + bpart)), kMinBodyRows);
  const double h = terminal ? 36 : cpart + bpart + r + p;

  body_height_ = n;
  if (terminal) {
    scroll_rect_ = {};
    scroll_offset_ = 0;
  } else {
    scroll_rect_ = {18, p, w - 36, r};
    scroll_offset_ = reset ? 0 : std::clamp(scroll_offset_, 0.0, std::max(0.0, n - r));
  }

  const double s = screen_->scale;
  frame_ = {to_pixels(v.x + (v.width - w) / 2, s), to_pixels(v.y + kBottomMargin, s), to_pixels(w, s), to_pixels(h, s)};
  // Last, because it places the buttons from the edges of the rounded frame.
  lay_buttons();
}

void CapsuleModel::lay_buttons() {
  // Cleared first, so slots left over hold kCapsuleNone and an earlier content's buttons cannot be
  // hit.
  buttons_ = {};
  const double w = frame_.width;
  const double h = frame_.height;
  close_hit_ = {w - kCloseHitInset, 8, 36, 36};
  const CapsuleContent& c = *content_;
  if (c.family == CapsuleFamily::Terminal) return;
  const bool assistant = c.family == CapsuleFamily::Assistant;
  // Has to match bpart in layout(), which reserved this space under the buttons.
  const double bpart = assistant ? 10 : (timeout_ > 0 ? 7 : 8);
  const TextStyle style = capsule_button_style(c.family);
  // From right to left: the first action takes the right edge, and the next ones each start a gap
  // further left.
  const std::array<int, 3> order = assistant ? std::array<int, 3>{kCapsulePrimary, kCapsuleCopy, kCapsuleDismiss}
                                             : std::array<int, 3>{kCapsuleCopy, kCapsuleDismiss, kCapsuleNone};
  double right = w - kButtonRightMargin;
  const double y = h - kButtonHeight - bpart;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const int action = order[i];
    if (action == kCapsuleNone) break;
    const bool busy_here = c.busy == action;
    CapsuleButton b;
    b.action = action;
    b.label = capsule_button_label(c, action, busy_here);
    double padding = 12;
    if (assistant) padding = busy_here ? 8 : (action == kCapsuleDismiss ? 6 : 14);
    double bw = std::max(measure_.width(b.label, style) + 2 * padding, kButtonMinWidth);
    if (!assistant) bw = std::min(bw, kRecoveryButtonMaxWidth);
    b.rect = {right - bw, y, bw, kButtonHeight};
    if (assistant) {
      // Six points more at each side use up the gap of 12, so neighbouring hit areas meet but do
      // not overlap.
      b.hit = {b.rect.x - 6, b.rect.y - 4, bw + 12, kButtonHeight + 8};
    } else {
      // The wider of the normal and busy labels sets `needed`. With bw at 54 and widest at 40, the
      // hit width is min(62, 64) = 62, which reaches 4 past each side.
      const double widest = std::max(measure_.width(capsule_button_label(c, action, false), style),
                                     measure_.width(capsule_button_label(c, action, true), style));
      const double needed = std::clamp(widest + 24, kButtonMinWidth, kRecoveryButtonMaxWidth);
      const double hit_right = b.rect.x + bw + 4;
      const double hit_width = std::min(bw + 8, needed);
      b.hit = {hit_right - hit_width, b.rect.y - 3, hit_width, 34};
    }
    right = b.rect.x - kButtonGap;
    buttons_[i] = std::move(b);
  }
}

int CapsuleModel::action_at(Point point) const {
  if (!content_) return kCapsuleNone;
  // Close is tested first and is off while busy. The buttons are still found then, for hover, and
  // pointer_released() refuses them.
  if (content_->family != CapsuleFamily::Terminal && content_->busy == 0 && close_hit_.contains(point))
    return kCapsuleClose;
  for (const int action : {kCapsuleCopy, kCapsuleDismiss, kCapsulePrimary})
    for (const auto& b : buttons_)
      if (b.action == action && !b.hit.empty() && b.hit.contains(point)) return action;
  return kCapsuleNone;
}

void CapsuleModel::pointer_entered() { hover_ = true; }

void CapsuleModel::pointer_exited() {
  hover_ = false;
  hovered_ = kCapsuleNone;
}

void CapsuleModel::pointer_moved(Point point) { hovered_ = action_at(point); }

void CapsuleModel::pointer_pressed(Point point) { pressed_ = action_at(point); }

std::optional<CapsuleReport> CapsuleModel::pointer_released(Point point) {
  std::optional<CapsuleReport> report;
  const int action = action_at(point);
  // The test for action > 0 matters: a press and a release both outside the buttons give -1 twice,
  // which would match.
  if (content_ && action > 0 && action == pressed_ && content_->busy == 0 &&
      (action != kCapsulePrimary || content_->primary_enabled))
    report = CapsuleReport{content_->id, content_->revision, action};
  pressed_ = kCapsuleNone;
  return report;
}

void CapsuleModel::scroll_by(double delta) {
  // The inner max keeps the upper bound from going below 0, as clamp needs, when the body is
  // shorter than its rectangle.
  scroll_offset_ = std::clamp(scroll_offset_ + delta, 0.0, std::max(0.0, body_height_ - scroll_rect_.height));
}

std::string CapsuleModel::title() const {
  if (!content_) return {};
  const bool en = content_->english;
  if (content_->family == CapsuleFamily::Assistant) return en ? "Voice assistant" : "语音助手";
  if (content_->error) return en ? "Couldn't copy." : "复制失败";
  return en ? "Text ready" : "文字已准备好";
}

std::string CapsuleModel::message() const {
  if (!content_ || !content_->error) return {};
  const bool en = content_->english;
  if (content_->family == CapsuleFamily::Assistant)
    return en ? "Action incomplete. Target may have changed; copy or cancel."
              : "操作未完成。目标可能已变化，可复制或取消。";
  return en ? "Clipboard unavailable. Try copying again." : "剪贴板暂不可用，请重试复制。";
}

std::string CapsuleModel::pill() const {
  if (!content_) return {};
  return content_->english ? "Copied" : "已复制";
}

}  // namespace quorvel::native
