/*
 * Answers a capture's questions along two separate paths. Accessibility calls turn an element id
 * back into its AxElement through bounded, which sets the time-out first, and never touch the X
 * connection. Window calls take mutex_, give up when lost_ is set, and then use the helpers whose
 * names end in _locked, which expect the lock to be held. The window numbers that
 * windows_on_screen lists are the ones shareable and window_image take. Failures come back as
 * empty results, not as exceptions.
 */
#include "native/desktop/x11/x11_capture_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/mutex.hpp"
#include "native/context/window_image.hpp"
#include "native/desktop/utf16.hpp"
#include "native/desktop/x11/atspi_tree.hpp"
#include "native/desktop/x11/x11_windows.hpp"

namespace quorvel::native::x11 {
namespace {

// A walk takes at most 128 elements; more children than that are never looked at.
constexpr std::size_t kMostChildren = 128;

// An id is the handle's address as a number, with no table behind it. It is valid only while its
// element lives, and nothing here can detect a stale one; 0 stands for no element and must be
// filtered out before the result is used.
AxElement* element_of(ElementId id) { return reinterpret_cast<AxElement*>(static_cast<std::uintptr_t>(id)); }
ElementId id_of(AxElement* element) { return static_cast<ElementId>(reinterpret_cast<std::uintptr_t>(element)); }

// Absent text stays absent instead of becoming an empty string, so a caller can tell an element
// without a value from one whose value is empty.
std::optional<std::string> utf8_of(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return to_utf8(*text);
}

// The state and start time (in clock ticks since boot) of a process, from /proc/<pid>/stat.
std::optional<RunningProcess> process_from_proc(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) return std::nullopt;
  // The second field is the program's name in parentheses, and the name may itself hold spaces and
  // parentheses. Searching from the end finds the bracket that closes the field: for "7 (a) b) S
  // 1" the rest is " S 1".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  std::string field;
  // The state just read is field 3. The loop skips fields 4 to 21, eighteen of them, so that the
  // next number read is field 22, the start time. A line that ends early leaves the stream failed,
  // and the read below then answers nothing.
  for (int i = 4; i < 22 && fields >> field; ++i) {}
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  // The last value is true for a zombie (Z) or dead (X) process, which still has its /proc entry
  // although it no longer runs.
  return RunningProcess{pid, start, state == "Z" || state == "X"};
}

class X11CaptureDesktop final : public CaptureDesktop {
 public:
  // Takes over `display`, which the destructor closes. The exit handler keeps `this`, so the
  // object has to stay at one address for as long as the connection is open.
  X11CaptureDesktop(Display* display, std::shared_ptr<Desktop> desktop, std::shared_ptr<ScreenText> screen_text)
      : display_(display),
        desktop_(std::move(desktop)),
        screen_text_(std::move(screen_text)),
        root_(DefaultRootWindow(display)) {
    // Without a handler of its own Xlib ends the process when the server goes away; a capture then
    // finds nothing instead.
    XSetIOErrorExitHandler(
        display_, [](Display*, void* self) { static_cast<X11CaptureDesktop*>(self)->lost_ = true; }, this);
    // With False, XInternAtom creates an atom the server lacks, so a property no window manager
    // has used still gets a real atom and does not compare equal to None. Atoms last as long as
    // the server, so one lookup serves every later call. No lock is needed yet, since no other
    // thread has the object.
    client_list_ = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
    window_type_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    type_desktop_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    type_normal_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    type_dialog_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    state_above_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
  }

  ~X11CaptureDesktop() override {
    if (!lost_) XCloseDisplay(display_);  // closing a lost connection would call the handler again
  }

  // ---- processes and permissions
  std::int32_t current_process_id() const override { return static_cast<std::int32_t>(::getpid()); }
  std::optional<RunningProcess> running_process(std::int32_t pid) override { return process_from_proc(pid); }
  std::optional<RunningProcess> frontmost_process() override {
    // Without a desktop there is no frontmost process. Otherwise its pid goes through /proc like
    // any other, so the result carries the start time too and is empty if the process has ended
    // meanwhile.
    const auto app = desktop_ ? desktop_->frontmost_application() : std::nullopt;
    return app ? process_from_proc(app->pid) : std::nullopt;
  }
  bool secure_input_enabled() override { return false; }  // a password field is known by its role
  bool accessibility_trusted() override { return atspi_available(); }
  // X11 asks no permission: screen capture is allowed when a window image can be read.
  bool screen_capture_allowed() override {
    MutexLock lock(mutex_);
    if (lost_) return false;
    // One pixel of the root window is enough to learn whether images can be read, without moving a
    // whole screen through the connection.
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    XDestroyImage(image);
    return true;
  }
  // There is no permission dialog to open, so a request merely repeats the test.
  bool request_screen_capture() override { return screen_capture_allowed(); }

  // ---- accessibility
  void retain(ElementId element) override {
    if (element != 0) element_of(element)->retain();
  }
  void release(ElementId element) override {
    if (element != 0) element_of(element)->release();
  }

  // Four attribute names are understood; another name gives the same empty answer as a missing
  // element. Roles are handed on as they come, while values and selected text are UTF-16 and are
  // converted.
  std::optional<std::string> text_attribute(ElementId id, std::string_view name,
                                            std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    if (!element) return std::nullopt;
    if (name == "AXRole") return element->role();
    if (name == "AXSubrole") return element->subrole();
    if (name == "AXValue") return utf8_of(element->value(nullptr));
    if (name == "AXSelectedText") return utf8_of(element->selected_text(nullptr));
    return std::nullopt;
  }
  std::optional<TextRange> selected_range(ElementId id, std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    return element ? element->selected_range(nullptr) : std::nullopt;
  }
  std::optional<std::int64_t> character_count(ElementId id, std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    return element ? element->character_count(nullptr) : std::nullopt;
  }
  std::optional<std::string> string_for_range(ElementId id, TextRange range,
                                              std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    return element ? utf8_of(element->string_for_range(range, nullptr)) : std::nullopt;
  }
  // Answers 0 both for a missing element and for an element without a window, since a null handle
  // turns into 0.
  ElementId window_of(ElementId id, std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    return element ? id_of(element->window()) : 0;
  }
  std::optional<Frame> frame_of(ElementId id, std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    if (!element) return std::nullopt;
    const auto extents = atspi_extents(*element);
    if (!extents) return std::nullopt;
    return Frame{static_cast<double>(extents->x), static_cast<double>(extents->y), static_cast<double>(extents->width),
                 static_cast<double>(extents->height)};
  }
  std::vector<ElementId> children(ElementId id, std::chrono::milliseconds timeout) override {
    std::vector<ElementId> out;
    AxElement* element = bounded(id, timeout);
    if (!element) return out;
    // take() moves the handle out of its AxRef, so the id outlives the temporary list. The caller
    // then holds it and gives it back through release.
    for (AxRef& child : atspi_children(*element, kMostChildren)) out.push_back(id_of(child.take()));
    return out;
  }
  std::optional<std::int32_t> process_of(ElementId id, std::chrono::milliseconds timeout) override {
    AxElement* element = bounded(id, timeout);
    return element ? element->pid() : std::nullopt;
  }

  // Two handles may stand for the same element, so differing ids are left to same_as. Two zero ids
  // count as equal, and a zero id never equals a real one.
  bool same_element(ElementId a, ElementId b) override {
    return a == b || (a != 0 && b != 0 && element_of(a)->same_as(*element_of(b)));
  }

  // ---- the screen
  void prepare_screen_capture() override {
    if (screen_text_) screen_text_->warm();
  }

  std::vector<ScreenWindow> windows_on_screen() override {
    MutexLock lock(mutex_);
    std::vector<ScreenWindow> out;
    if (lost_) return out;
    for (const Window window : stacking_front_to_back_locked()) {
      XWindowAttributes attributes{};
      // A window can vanish between the listing and this query; the query then fails and the
      // window is skipped. Windows that are unmapped, or have an unmapped ancestor, are skipped as
      // well.
      if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) continue;
      const auto types = atoms_locked(window, window_type_);
      if (std::find(types.begin(), types.end(), type_desktop_) != types.end()) continue;
      const auto states = atoms_locked(window, wm_state_);
      // Layer 0 is for plain application windows. Menus and tooltips that bypass the window
      // manager (override_redirect), windows kept above others, and windows whose first type is
      // neither normal nor dialog get layer 1. A window with no type at all counts as plain, so a
      // dock is 1 and an old client without the property is 0.
      const bool ordinary = !attributes.override_redirect &&
                            std::find(states.begin(), states.end(), state_above_) == states.end() &&
                            (types.empty() || types.front() == type_normal_ || types.front() == type_dialog_);
      ScreenWindow entry;
      entry.owner_pid = window_pid(display_, window, net_wm_pid_);
      entry.layer = ordinary ? 0 : 1;
      entry.number = static_cast<std::uint32_t>(window);
      XWindowAttributes frame{};
      // The frame is a child of the root, so its x and y are already screen coordinates; the
      // client window's own would be relative to the frame. If the frame cannot be found, the
      // entry is still listed with its default bounds.
      const Window top = top_level_locked(window);
      if (top != 0 && XGetWindowAttributes(display_, top, &frame))
        entry.bounds = Frame{static_cast<double>(frame.x), static_cast<double>(frame.y),
                             static_cast<double>(frame.width), static_cast<double>(frame.height)};
      out.push_back(entry);
    }
    return out;
  }

  // Looks at a fresh list and wants number and pid to match together, so a window id taken over by
  // another process is not accepted. windows_on_screen takes mutex_ itself, so this must be called
  // without it.
  bool shareable(std::uint32_t number, std::int32_t pid, std::chrono::milliseconds) override {
    const auto windows = windows_on_screen();
    return std::any_of(windows.begin(), windows.end(),
                       [&](const ScreenWindow& w) { return w.number == number && w.owner_pid == pid; });
  }

  std::optional<WindowImage> window_image(std::uint32_t number, int width, int height,
                                          std::chrono::milliseconds) override {
    std::optional<WindowImage> full;
    {
      // The lock covers the grab alone. Scaling works on our own copy of the pixels and runs after
      // the lock is gone, so that other window queries need not wait for it.
      MutexLock lock(mutex_);
      if (lost_) return std::nullopt;
      full = grab_locked(static_cast<Window>(number));
    }
    if (!full) return std::nullopt;
    return scale_image(*full, width, height);
  }

  std::optional<std::vector<std::string>> recognize_text(const WindowImage& image,
                                                         const std::function<bool()>& cancelled) override {
    // No recogniser gives no answer, which differs from an empty list: that would mean the image
    // was examined and held no text.
    if (!screen_text_) return std::nullopt;
    return screen_text_->recognize(image, cancelled);
  }

  std::string encode_jpeg(const WindowImage& image, double quality) override {
    // The namespace is needed: inside the class the plain name finds this method, which would then
    // call itself without end.
    return native::encode_jpeg(image, quality);
  }

 private:
  // The element with `timeout` as its messaging time-out, or null for none.
  static AxElement* bounded(ElementId id, std::chrono::milliseconds timeout) {
    if (id == 0) return nullptr;
    AxElement* element = element_of(id);
    // The time-out is set on the element itself, so each accessibility query passes through here
    // before it asks the element anything; otherwise it would run with whatever an earlier call
    // had set.
    element->set_messaging_timeout(timeout);
    return element;
  }

  std::vector<Window> stacking_front_to_back_locked() QV_REQUIRES(mutex_) {
    std::vector<Window> windows;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4096 windows are read. Xlib hands back 32-bit items
    // as an array of longs, 8 bytes each on a 64-bit system, hence the cast to unsigned long and
    // not to a 32-bit type.
    if (XGetWindowProperty(display_, root_, client_list_, 0, 4096, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* list = reinterpret_cast<const unsigned long*>(data);
      windows.assign(list, list + items);
    } else {
      // No window manager: the root's children, bottom to top.
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, root_, &root, &parent, &children, &count) && children)
        windows.assign(children, children + count);
      if (children) XFree(children);
    }
    if (data) XFree(data);
    // Both sources list the bottom window first, so one reversal serves either: [a, b, c] becomes
    // [c, b, a], with c in front.
    std::reverse(windows.begin(), windows.end());
    return windows;
  }

  // Reads at most 64 atoms. A missing property, a different format or a vanished window all give
  // an empty list, which windows_on_screen takes as no type or no state.
  std::vector<Atom> atoms_locked(Window window, Atom property) QV_REQUIRES(mutex_) {
    std::vector<Atom> out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 32) {
      const auto* list = reinterpret_cast<const unsigned long*>(data);
      out.assign(list, list + items);
    }
    if (data) XFree(data);
    return out;
  }

  // The child of the root that holds `window` (the window manager's frame), or 0.
  Window top_level_locked(Window window) QV_REQUIRES(mutex_) {
    Window current = window;
    // Climbs one parent per round. For a client inside a frame, round one finds the frame as
    // parent and round two finds the root above it and returns the frame; a window directly under
    // the root is returned itself. Each round is a round trip to the server, and 32 of them
    // without reaching the root give 0.
    for (int depth = 0; depth < 32; ++depth) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, current, &root, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root || parent == 0) return current;
      current = parent;
    }
    return 0;
  }

  // The frame of `window` as it shows on the screen; parts off the screen stay black.
  std::optional<WindowImage> grab_locked(Window window) QV_REQUIRES(mutex_) {
    const Window top = top_level_locked(window);
    XWindowAttributes frame{};
    if (top == 0 || !XGetWindowAttributes(display_, top, &frame) || frame.map_state != IsViewable || frame.width < 1 ||
        frame.height < 1)
      return std::nullopt;
    const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
    const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
    // XGetImage fails with BadMatch if the rectangle leaves the screen, so the frame is clipped in
    // its own coordinates. On a screen 1920 wide, a frame at x = -100 with width 800 gives x0 =
    // 100 and x1 = min(800, 2020) = 800: 700 columns are read. A frame at x = 1920 gives x1 = 0
    // and no image.
    const int x0 = std::max(0, -frame.x);
    const int y0 = std::max(0, -frame.y);
    const int x1 = std::min(frame.width, screen_width - frame.x);
    const int y1 = std::min(frame.height, screen_height - frame.y);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    XImage* image = XGetImage(display_, top, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                              AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    // The image keeps the full frame size, so positions in it match the window's bounds even when
    // part is cut off. The size_t cast comes first to keep the product out of int.
    WindowImage out{frame.width, frame.height,
                    std::string(static_cast<std::size_t>(frame.width) * frame.height * 3, '\0')};
    // The common 32-bit layout is copied byte by byte, sparing an XGetPixel call per pixel; other
    // depths, masks and byte orders take the slower general path.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                        image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    const auto shift = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++s;
      return s;
    };
    const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    // Stretches a colour field of any width to 0..255, multiplying before dividing to keep
    // precision. With the mask 0xF800 the shift is 11 and the maximum 31, so a field of 16 becomes
    // 16 * 255 / 31 = 131 and 31 becomes 255. An empty mask gives 0.
    const auto scale = [](unsigned long value, unsigned long mask, int s) -> char {
      const unsigned long most = mask >> s;
      return static_cast<char>(most ? ((value & mask) >> s) * 255 / most : 0);
    };
    for (int y = 0; y < y1 - y0; ++y) {
      // The row starts at the clipped part's place in the full frame: with x0 = 100 and y0 = 0 the
      // first pixel goes to byte 300. The source advances by bytes_per_line, since its rows may be
      // padded.
      char* row = out.rgb.data() + (static_cast<std::size_t>(y + y0) * frame.width + x0) * 3;
      const auto* source =
          reinterpret_cast<const unsigned char*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
      for (int x = 0; x < x1 - x0; ++x, row += 3) {
        if (direct) {
          const unsigned char* p = source + x * 4;  // B G R X
          row[0] = static_cast<char>(p[2]);
          row[1] = static_cast<char>(p[1]);
          row[2] = static_cast<char>(p[0]);
        } else {
          const unsigned long pixel = XGetPixel(image, x, y);
          row[0] = scale(pixel, image->red_mask, rs);
          row[1] = scale(pixel, image->green_mask, gs);
          row[2] = scale(pixel, image->blue_mask, bs);
        }
      }
    }
    XDestroyImage(image);
    return out;
  }

  Display* const display_;
  const std::shared_ptr<Desktop> desktop_;
  const std::shared_ptr<ScreenText> screen_text_;
  const Window root_;
  Atom client_list_ = 0, window_type_ = 0, type_desktop_ = 0, type_normal_ = 0, type_dialog_ = 0;
  Atom wm_state_ = 0, state_above_ = 0, net_wm_pid_ = 0;
  Mutex mutex_;  // guards the connection: every request on display_ after the constructor is made under it
  // Set by the exit handler from inside an Xlib call and never cleared, so a lost connection stays
  // lost for this object.
  std::atomic<bool> lost_{false};  // the server went away
};

}  // namespace

std::shared_ptr<CaptureDesktop> open_x11_capture_desktop(const char* display_name, std::shared_ptr<Desktop> desktop,
                                                         std::shared_ptr<ScreenText> screen_text) {
  // The error handlers go in before the connection opens. Xlib's default one ends the process on a
  // protocol error, and windows that close in the middle of a query make such errors ordinary
  // here.
  install_x11_error_handlers();
  Display* display = XOpenDisplay(display_name);
  if (!display) return nullptr;
  return std::make_shared<X11CaptureDesktop>(display, std::move(desktop), std::move(screen_text));
}

}  // namespace quorvel::native::x11
