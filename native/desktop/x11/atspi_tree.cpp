/*
 * Answers the AX-style element interface from AT-SPI objects, translating roles and converting
 * text offsets between AT-SPI's code points and UTF-16 units. Callers start from an application or
 * system-wide element, ask it for the focused element or window, and read text, state and geometry
 * from the objects they get. Requests run under one process-wide mutex, with the element's own
 * time-out set first. Methods that build on others call them before taking the mutex themselves,
 * so the application may change between the steps.
 */
#include "native/desktop/x11/atspi_tree.hpp"

#include "base/mutex.hpp"
#include "native/desktop/utf16.hpp"

#include <atspi/atspi.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::native::x11 {
namespace {

// Every AT-SPI call of the process is made under it: the library's state (its time-out among it) is
// process-wide. Constant-initialised, so any static may use it.
Mutex atspi_mutex;

// Startup time-out of the first call to an application that has not answered yet.
constexpr int kStartupTimeoutMs = 200;

// Holds the error of one library call and frees it. GLib wants the error pointer null on entry, so
// each call gets a fresh sink, also inside loops.
struct GErrorSink {
  GError* error = nullptr;
  ~GErrorSink() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  bool failed() const { return error != nullptr; }
};

// One owned GObject reference.
template <class T>
struct GRef {
  T* object = nullptr;
  GRef() = default;
  // Takes over the reference it is given without adding one, so the caller must own it. Null is
  // allowed and releases nothing.
  explicit GRef(T* adopted) : object(adopted) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (object) g_object_unref(object);
  }
  T* get() const { return object; }
  explicit operator bool() const { return object != nullptr; }
};

void set_timeout(std::chrono::milliseconds timeout) {
  // Zero and negative values are raised to 1 ms, because the library takes -1 as no time-out at
  // all.
  atspi_set_timeout(static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)), kStartupTimeoutMs);
}

std::optional<std::string> role_name(AtspiAccessible* accessible, GError** error) {
  const AtspiRole role = atspi_accessible_get_role(accessible, error);
  // Without this check a failed read would go through the switch and could pass for a real role
  // such as AXGroup.
  if (error && *error) return std::nullopt;
  switch (role) {
    case ATSPI_ROLE_PASSWORD_TEXT: return std::string("AXSecureTextField");
    case ATSPI_ROLE_ENTRY: return std::string("AXTextField");
    case ATSPI_ROLE_TEXT: {
      // AT-SPI uses this role for text of one or many lines, so the state decides. If the states
      // cannot be read, the element counts as an AXTextArea.
      GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
      const bool single = states && atspi_state_set_contains(states.get(), ATSPI_STATE_SINGLE_LINE);
      return std::string(single ? "AXTextField" : "AXTextArea");
    }
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return std::string("AXWindow");
    case ATSPI_ROLE_APPLICATION: return std::string("AXApplication");
    case ATSPI_ROLE_DESKTOP_FRAME: return std::string("AXSystemWide");
    default: return std::string("AXGroup");
  }
}

// The AT-SPI mutex held, with a time-out for the calls made under it.
class QV_SCOPED_CAPABILITY TimedLock {
 public:
  // The time-out is set after locking because it belongs to the whole process and another thread
  // could otherwise replace it. It bounds each request, not the whole time the lock is held.
  explicit TimedLock(std::chrono::milliseconds timeout) QV_ACQUIRE(atspi_mutex) {
    atspi_mutex.lock();
    set_timeout(timeout);
  }
  ~TimedLock() QV_RELEASE() { atspi_mutex.unlock(); }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;
};

// These are the roles that role_name turns into AXWindow. Keep the two in step, or window() could
// answer an element whose role is not AXWindow.
bool is_window_role(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// Lets the application search its own tree for an element with the FOCUSED state, instead of
// fetching the nodes one by one. The result is one reference the caller owns, or null when the
// root offers no collection interface or nothing matches.
AtspiAccessible* focused_in(AtspiAccessible* root) {
  GRef<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
  if (!collection) return nullptr;
  GRef<AtspiStateSet> states(atspi_state_set_new(nullptr));
  atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
  GRef<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                 ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                 nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
  GErrorSink error;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                 TRUE, error.out());
  if (!matches) return nullptr;
  AtspiAccessible* found = nullptr;
  for (guint i = 0; i < matches->len; ++i) {
    AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
    // Each entry carries a reference. The first goes to the caller and any others are released
    // here, since freeing the array does not touch them.
    if (!found) found = match;
    else g_object_unref(match);
  }
  g_array_free(matches, TRUE);
  return found;
}

AtspiAccessible* find_application(std::int32_t pid) QV_REQUIRES(atspi_mutex) {
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GErrorSink error;
  const gint count = atspi_accessible_get_child_count(desktop.get(), error.out());
  for (gint i = 0; i < count; ++i) {
    GErrorSink child_error;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.get(), i, child_error.out());
    // A child that cannot be read is skipped, so one broken application does not hide those after
    // it. Each child costs up to two requests, and the time-out applies to each of them
    // separately.
    if (!app) continue;
    GErrorSink pid_error;
    if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app, pid_error.out())) == pid && !pid_error.failed())
      return app;
    g_object_unref(app);
  }
  return nullptr;
}

// The application elements found, one reference each.
std::map<std::int32_t, AtspiAccessible*> application_cache QV_GUARDED_BY(atspi_mutex);

// The application element of `pid` (one reference), from the cache while it still answers.
AtspiAccessible* application_of(std::int32_t pid) QV_REQUIRES(atspi_mutex) {
  std::map<std::int32_t, AtspiAccessible*>& cache = application_cache;
  const auto cached = cache.find(pid);
  if (cached != cache.end()) {
    GErrorSink error;
    // The cached element is asked for its process id before use, because the application may have
    // left the bus since. On an error or another id, the cache gives up its reference and the
    // desktop is searched again.
    const guint owner = atspi_accessible_get_process_id(cached->second, error.out());
    if (!error.failed() && static_cast<std::int32_t>(owner) == pid)
      return static_cast<AtspiAccessible*>(g_object_ref(cached->second));
    g_object_unref(cached->second);
    cache.erase(cached);
  }
  AtspiAccessible* app = find_application(pid);
  // The cache takes a second reference; the one from the search goes to the caller, who must
  // release it.
  if (app) cache.emplace(pid, static_cast<AtspiAccessible*>(g_object_ref(app)));
  return app;
}

class AtspiElement final : public AxElement {
 public:
  // Application and Object elements hold an accessible. SystemWide holds none, only the active
  // process id, so methods must check the kind or test for null before they use accessible_.
  enum class Kind { Application, SystemWide, Object };

  // Takes over the caller's reference to `adopted`, which is null for SystemWide. The time-out is
  // stored for later calls, and elements obtained from this one inherit it.
  AtspiElement(AtspiAccessible* adopted, Kind kind, std::int32_t active_pid, std::chrono::milliseconds timeout)
      : accessible_(adopted), kind_(kind), active_pid_(active_pid) {
    set_messaging_timeout(timeout);
  }
  ~AtspiElement() override {
    // Releasing the object is a library call too, so the destructor takes the mutex itself. Do not
    // let an element be destroyed in code that already holds it.
    MutexLock lock(atspi_mutex);
    if (accessible_) g_object_unref(accessible_);
  }

  std::optional<std::int32_t> pid() override {
    TimedLock lock(messaging_timeout());
    if (!accessible_) return std::nullopt;
    GErrorSink error;
    const guint pid = atspi_accessible_get_process_id(accessible_, error.out());
    if (error.failed()) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }
  std::optional<std::string> role() override {
    if (kind_ == Kind::SystemWide) return std::string("AXSystemWide");
    TimedLock lock(messaging_timeout());
    GErrorSink error;
    return role_name(accessible_, error.out());
  }
  std::optional<std::string> subrole() override { return std::nullopt; }

  AxElement* focused_ui_element() override {
    AtspiAccessible* root = nullptr;
    TimedLock lock(messaging_timeout());
    if (kind_ == Kind::SystemWide) {
      // The active process id is the one given when the element was made. It is not refreshed, so
      // a later change of the active application needs a new system-wide element.
      if (active_pid_ <= 0) return nullptr;
      root = application_of(active_pid_);
    } else if (kind_ == Kind::Application) {
      // The extra reference lets both branches release `root` in the same way below. An Object
      // leaves it null and gets no answer.
      root = static_cast<AtspiAccessible*>(g_object_ref(accessible_));
    }
    if (!root) return nullptr;
    AtspiAccessible* focused = focused_in(root);
    g_object_unref(root);
    if (!focused) return nullptr;
    return new AtspiElement(focused, Kind::Object, 0, messaging_timeout());
  }

  AxElement* focused_window() override {
    if (kind_ != Kind::Application) return nullptr;
    TimedLock lock(messaging_timeout());
    GErrorSink error;
    const gint count = atspi_accessible_get_child_count(accessible_, error.out());
    AtspiAccessible* chosen = nullptr;
    // The first readable child is kept as a fallback, and the first ACTIVE one replaces it. With A
    // inactive and B active, A is kept, then released when B is reached; with neither active, A is
    // the answer. At most 64 children are looked at.
    for (gint i = 0; i < count && i < 64; ++i) {
      GErrorSink child_error;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, child_error.out());
      if (!child) continue;
      GRef<AtspiStateSet> states(atspi_accessible_get_state_set(child));
      if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) {
        if (chosen) g_object_unref(chosen);
        chosen = child;
        break;
      }
      if (!chosen) chosen = child;
      else g_object_unref(child);
    }
    if (!chosen) return nullptr;
    return new AtspiElement(chosen, Kind::Object, 0, messaging_timeout());
  }

  AxElement* window() override {
    if (kind_ != Kind::Object) return nullptr;
    TimedLock lock(messaging_timeout());
    // The climb starts at the element itself, so a window answers itself. One reference is held at
    // a time: the parent is fetched before the child is released. The limit of 64 levels ends the
    // climb even if the parents form a loop.
    AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(accessible_));
    for (int depth = 0; depth < 64 && current; ++depth) {
      GErrorSink error;
      const AtspiRole role = atspi_accessible_get_role(current, error.out());
      if (error.failed()) break;
      // The reference to `current` passes to the new element, so it is not released here.
      if (is_window_role(role)) return new AtspiElement(current, Kind::Object, 0, messaging_timeout());
      GErrorSink parent_error;
      AtspiAccessible* parent = atspi_accessible_get_parent(current, parent_error.out());
      g_object_unref(current);
      current = parent;
    }
    if (current) g_object_unref(current);
    return nullptr;
  }

  std::optional<ElementFrame> screen_frame() override {
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
    if (!component) return std::nullopt;
    GErrorSink error;
    AtspiRect* extents = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
    if (error.failed() || extents == nullptr) return std::nullopt;
    const ElementFrame frame{static_cast<double>(extents->x), static_cast<double>(extents->y),
                             static_cast<double>(extents->width), static_cast<double>(extents->height)};
    g_free(extents);
    // A negative size describes no rectangle, so the frame counts as unknown.
    if (frame.width < 0 || frame.height < 0) return std::nullopt;
    return frame;
  }

  std::optional<TextRange> selected_range(AxStatus* status) override {
    // This status stands for objects without a text interface; a failed request replaces it with
    // CannotComplete, so callers can tell the two apart.
    if (status) *status = AxStatus::AttributeUnsupported;
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
    if (!text) return std::nullopt;
    GErrorSink caret_error;
    const gint caret = atspi_text_get_caret_offset(text.get(), caret_error.out());
    if (caret_error.failed()) {
      if (status) *status = AxStatus::CannotComplete;
      return std::nullopt;
    }
    gint start = caret;
    gint end = caret;
    // A selection read that failed (a busy application past the time-out) must not pass for a bare
    // caret: the range is unknown then, never the caret alone.
    GErrorSink count_error;
    const gint selections = atspi_text_get_n_selections(text.get(), count_error.out());
    if (count_error.failed()) {
      if (status) *status = AxStatus::CannotComplete;
      return std::nullopt;
    }
    // Only the first selection is reported. With none, start and end both stay at the caret and
    // the length is zero.
    if (selections > 0) {
      GErrorSink selection_error;
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, selection_error.out());
      if (!range || selection_error.failed()) {
        if (range) g_free(range);
        if (status) *status = AxStatus::CannotComplete;
        return std::nullopt;
      }
      // The ends are put in order so that the length cannot be negative and the text up to `end`
      // also covers `start`.
      start = std::min(range->start_offset, range->end_offset);
      end = std::max(range->start_offset, range->end_offset);
      g_free(range);
    }
    if (start < 0 || end < 0) return std::nullopt;
    GErrorSink text_error;
    gchar* prefix = atspi_text_get_text(text.get(), 0, end, text_error.out());
    if (!prefix || text_error.failed()) {
      if (prefix) g_free(prefix);
      if (status) *status = AxStatus::CannotComplete;
      return std::nullopt;
    }
    const std::string_view view(prefix);
    // For "a😀b" with code points 1 to 2 selected, the prefix is "a😀": location is 1, finish is 3,
    // and the range is 1 with length 2.
    const std::int64_t location = utf16_units_of_prefix(view, start);
    const std::int64_t finish = utf16_units_of_prefix(view, end);
    g_free(prefix);
    if (status) *status = AxStatus::NoError;
    return TextRange{location, finish - location};
  }

  std::optional<bool> editable() override {
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible_));
    if (!states) return std::nullopt;
    return atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) != 0;
  }

  std::optional<std::u16string> value(AxStatus* status) override { return whole_text(status); }

  std::optional<std::int64_t> character_count(AxStatus* status) override {
    auto text = whole_text(status);
    if (!text) return std::nullopt;
    // AT-SPI's own count is in code points, so the whole text is read and its UTF-16 units are
    // counted.
    return static_cast<std::int64_t>(text->size());
  }

  std::optional<std::u16string> string_for_range(TextRange range, AxStatus* status) override {
    auto text = whole_text(status);
    if (!text) {
      if (status && *status == AxStatus::AttributeUnsupported) *status = AxStatus::ParameterizedAttributeUnsupported;
      return std::nullopt;
    }
    const auto size = static_cast<std::int64_t>(text->size());
    // Comparing with `size - range.location` avoids a sum that could overflow. With size 5,
    // location 3 and length 3 are refused because 3 exceeds 2, while location 5 and length 0 give
    // an empty text.
    if (range.location < 0 || range.length < 0 || range.location > size || range.length > size - range.location) {
      if (status) *status = AxStatus::IllegalArgument;
      return std::nullopt;
    }
    return text->substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
  }

  std::optional<std::u16string> selected_text(AxStatus* status) override {
    AxStatus range_status = AxStatus::Failure;
    // The range and the text come from separate reads. If the text shrinks in between, the range
    // may no longer fit and the answer is IllegalArgument.
    const auto range = selected_range(&range_status);
    if (!range) {
      if (status) *status = range_status;
      return std::nullopt;
    }
    return string_for_range(*range, status);
  }

  AxStatus set_selected_range(TextRange range) override {
    if (kind_ != Kind::Object || range.location < 0 || range.length < 0) return AxStatus::IllegalArgument;
    AxStatus status = AxStatus::Failure;
    const auto text = whole_text(&status);
    if (!text) return status;
    if (range.location + range.length > static_cast<std::int64_t>(text->size())) return AxStatus::IllegalArgument;
    // Counts the code points that begin within the first `units` units. In "a😀b", 3 units give 2
    // points. An offset of 2, inside the pair, also gives 2 and so lands after the emoji.
    const auto code_points = [&](std::int64_t units) {
      gint points = 0;
      for (std::int64_t i = 0; i < units; ++i) {
        const char16_t c = (*text)[static_cast<std::size_t>(i)];
        if (c >= 0xDC00 && c <= 0xDFFF && i > 0) continue;  // the second half of a pair
        ++points;
      }
      return points;
    };
    const gint start = code_points(range.location);
    const gint end = code_points(range.location + range.length);
    // The lock is taken only now because whole_text locks for itself. The offsets therefore belong
    // to the text as it was read a moment earlier.
    TimedLock lock(messaging_timeout());
    GRef<AtspiText> iface(atspi_accessible_get_text_iface(accessible_));
    if (!iface) return AxStatus::AttributeUnsupported;
    GErrorSink count_error;
    const gint selections = atspi_text_get_n_selections(iface.get(), count_error.out());
    if (count_error.failed()) return AxStatus::CannotComplete;
    gboolean done = FALSE;
    if (start == end) {
      // An empty range means a bare caret, so existing selections are removed first. Going from
      // the last index down keeps the remaining indexes valid. Only the caret move decides the
      // result.
      for (gint i = selections - 1; i >= 0; --i) {
        GErrorSink remove_error;
        atspi_text_remove_selection(iface.get(), i, remove_error.out());
      }
      GErrorSink caret_error;
      done = atspi_text_set_caret_offset(iface.get(), start, caret_error.out());
    } else if (selections > 0) {
      GErrorSink set_error;
      // The first selection is changed in place, since adding one here would leave two.
      done = atspi_text_set_selection(iface.get(), 0, start, end, set_error.out());
    } else {
      GErrorSink add_error;
      done = atspi_text_add_selection(iface.get(), start, end, add_error.out());
    }
    return done ? AxStatus::NoError : AxStatus::CannotComplete;
  }

  std::optional<bool> enabled() override {
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible_));
    if (!states) return std::nullopt;
    return atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) ||
           atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
  }

  // Replacing the selected text needs what replacing the value needs: the EDITABLE state and an
  // editable-text interface.
  bool selected_text_settable(AxStatus* status) override { return value_settable(status); }

  bool value_settable(AxStatus* status) override {
    const auto answer = editable();
    // The status tells whether the state could be read, not whether the value can be set: a
    // read-only field gives NoError and false.
    if (status) *status = answer ? AxStatus::NoError : AxStatus::CannotComplete;
    if (!answer || !*answer) return false;
    TimedLock lock(messaging_timeout());
    GRef<AtspiEditableText> editable_text(atspi_accessible_get_editable_text_iface(accessible_));
    return static_cast<bool>(editable_text);
  }

  std::vector<AxRef> children(std::size_t limit) {
    std::vector<AxRef> out;
    if (kind_ != Kind::Object) return out;
    TimedLock lock(messaging_timeout());
    GErrorSink error;
    const gint count = atspi_accessible_get_child_count(accessible_, error.out());
    // The limit counts children that could be read, so unreadable ones do not use it up. A failed
    // child count gives an empty list.
    for (gint i = 0; !error.failed() && i < count && out.size() < limit; ++i) {
      GErrorSink child_error;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible_, i, child_error.out());
      if (child) out.emplace_back(new AtspiElement(child, Kind::Object, 0, messaging_timeout()));
    }
    return out;
  }

  std::optional<ScreenExtents> extents() {
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_));
    if (!component) return std::nullopt;
    GErrorSink error;
    AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
    if (!rect) return std::nullopt;
    // Unlike screen_frame, this keeps whole numbers and passes negative sizes on to the caller.
    const ScreenExtents answer{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    if (error.failed()) return std::nullopt;
    return answer;
  }

  bool same_as(AxElement& other) override {
    auto* peer = dynamic_cast<AtspiElement*>(&other);
    if (!peer || peer->kind_ != kind_) return false;
    // System-wide elements are equal even when their active process ids differ.
    if (kind_ == Kind::SystemWide) return true;
    MutexLock lock(atspi_mutex);
    AtspiObject* a = ATSPI_OBJECT(accessible_);
    AtspiObject* b = ATSPI_OBJECT(peer->accessible_);
    // Two handles may wrap different objects for one element, so identity is the object path
    // together with the bus name, as a path is unique only within its connection. An element
    // lacking a path or an application equals nothing, not even itself.
    return a->path && b->path && a->app && b->app && std::string_view(a->path) == b->path &&
           std::string_view(a->app->bus_name ? a->app->bus_name : "") == (b->app->bus_name ? b->app->bus_name : "");
  }

 private:
  // The whole text of a text object in UTF-16 units, bounded by the readable field size.
  std::optional<std::u16string> whole_text(AxStatus* status) {
    if (status) *status = AxStatus::AttributeUnsupported;
    if (kind_ != Kind::Object) return std::nullopt;
    TimedLock lock(messaging_timeout());
    GRef<AtspiText> text(atspi_accessible_get_text_iface(accessible_));
    if (!text) return std::nullopt;
    GErrorSink count_error;
    // The length is asked first so that an oversized text is refused before any of it is
    // transferred.
    const gint count = atspi_text_get_character_count(text.get(), count_error.out());
    if (count_error.failed() || count < 0) {
      if (status) *status = AxStatus::CannotComplete;
      return std::nullopt;
    }
    if (count > kLongestText) {
      if (status) *status = AxStatus::Failure;
      return std::nullopt;
    }
    GErrorSink text_error;
    gchar* utf8 = atspi_text_get_text(text.get(), 0, count, text_error.out());
    // The library answers an empty text without an error once the application has gone: only its
    // connection's owner tells a vanished application from an empty field.
    if (!utf8 || text_error.failed() || !owner_answers_locked()) {
      if (utf8) g_free(utf8);
      if (status) *status = AxStatus::CannotComplete;
      return std::nullopt;
    }
    std::u16string answer = to_utf16(utf8);
    g_free(utf8);
    if (status) *status = AxStatus::NoError;
    return answer;
  }

  // Whether the application of this element still owns its bus connection. Called with the AT-SPI
  // mutex held.
  bool owner_answers_locked() {
    // The process id is asked for again and its value ignored; only the success of the request
    // counts.
    GErrorSink error;
    (void)atspi_accessible_get_process_id(accessible_, error.out());
    return !error.failed();
  }

  // Counted in code points, so the UTF-16 answer may hold up to twice as many units.
  static constexpr gint kLongestText = 262'144;

  AtspiAccessible* accessible_;
  Kind kind_;
  std::int32_t active_pid_;
};

}  // namespace

// Looks at lead bytes only and so expects valid UTF-8. For "é😀" and 2 code points, 0xC3 adds 1
// unit and 0xF0 adds 2, giving 3. A count past the end measures the whole text, and zero or less
// gives 0.
std::int64_t utf16_units_of_prefix(std::string_view text, std::int64_t code_points) noexcept {
  std::int64_t units = 0;
  std::int64_t seen = 0;
  std::size_t i = 0;
  while (i < text.size() && seen < code_points) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    units += length == 4 ? 2 : 1;
    i += length;
    ++seen;
  }
  return units;
}

std::vector<AxRef> atspi_children(AxElement& element, std::size_t limit) {
  // An element of another implementation has no AT-SPI object behind it and gives an empty list.
  auto* atspi = dynamic_cast<AtspiElement*>(&element);
  return atspi ? atspi->children(limit) : std::vector<AxRef>{};
}

std::optional<ScreenExtents> atspi_extents(AxElement& element) {
  auto* atspi = dynamic_cast<AtspiElement*>(&element);
  return atspi ? atspi->extents() : std::nullopt;
}

bool atspi_available() {
  // Runs once per process, and a failure is remembered as well: a bus that appears later is not
  // noticed.
  static const bool available = [] {
    MutexLock lock(atspi_mutex);
    const int status = atspi_init();
    // atspi_init answers 1 when the library was already initialised, which is no failure.
    if (status != 0 && status != 1) return false;
    set_timeout(std::chrono::milliseconds(200));
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    return static_cast<bool>(desktop);
  }();
  return available;
}

AxRef atspi_application(std::int32_t pid, std::chrono::milliseconds timeout) {
  // The availability check comes before the lock because its first run takes the same mutex.
  if (pid <= 0 || !atspi_available()) return {};
  MutexLock lock(atspi_mutex);
  set_timeout(timeout);
  AtspiAccessible* app = application_of(pid);
  if (!app) return {};
  return AxRef(new AtspiElement(app, AtspiElement::Kind::Application, 0, timeout));
}

AxRef atspi_system_wide(std::int32_t active_pid, std::chrono::milliseconds timeout) {
  if (!atspi_available()) return {};
  // Nothing is looked up yet: focused_ui_element searches for the application when it is called,
  // so this succeeds even if the process has no accessible application.
  return AxRef(new AtspiElement(nullptr, AtspiElement::Kind::SystemWide, active_pid, timeout));
}

}  // namespace quorvel::native::x11
