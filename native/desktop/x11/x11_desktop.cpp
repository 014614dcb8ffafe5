/*
 * Gives the application its view of an X11 session: global key and button events, the hot key and
 * held chords, injected keys, the active window, permissions, accessibility elements and the
 * clipboard. Two server connections split the work: one feeds an event thread that turns raw and
 * grabbed keys into tap events, the other answers questions and posts keys under a lock. Error
 * handlers must be installed before the first connection, as grab refusals are read back from the
 * errors they record. A lost connection sets one shared flag, after which the calls answer with
 * empty or false results. Shutdown stops the callback sources first, then joins the event thread,
 * then closes the connections.
 */
#include "native/desktop/x11/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xproto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "native/desktop/x11/a11y_status.hpp"
#include "native/desktop/x11/atspi_tree.hpp"
#include "native/desktop/x11/bus_signals.hpp"
#include "native/desktop/x11/terminal_windows.hpp"
#include "native/desktop/x11/x11_clipboard.hpp"
#include "native/desktop/x11/x11_keys.hpp"
#include "native/desktop/x11/x11_windows.hpp"
#include "native/input/native_input.hpp"
#include "native/services/microphone_probe.hpp"
#include "native/services/opener.hpp"

namespace quorvel::native::x11 {
namespace {

using namespace std::chrono_literals;

// ---- permissions ----------------------------------------------------------------------------------

// The sound server lets every client of this user record: a server with a microphone is the grant.
MicrophoneAuthorization microphone_from(SoundServerMicrophone found) {
  switch (found) {
    case SoundServerMicrophone::Available: return MicrophoneAuthorization::Authorized;
    case SoundServerMicrophone::MonitorsOnly:
    case SoundServerMicrophone::Unreachable: return MicrophoneAuthorization::Denied;
    // No answer is kept apart from a refusal: it leaves the switch and becomes NotDetermined,
    // while an unreachable server counts as Denied.
    case SoundServerMicrophone::NoAnswer: break;
  }
  return MicrophoneAuthorization::NotDetermined;
}

// GNOME's settings at the panel of the source, started without a shell; false where GNOME's settings
// are not installed (the README says where each permission is set then).
bool open_settings_panel(PrivacyPane pane) {
  // The keyboard panel serves each pane that the two tests below do not single out.
  const char* panel = "keyboard";
  if (pane == PrivacyPane::Accessibility) panel = "universal-access";
  if (pane == PrivacyPane::Microphone) panel = "sound";
  return start_detached("gnome-control-center", panel);
}

// ---- errors ---------------------------------------------------------------------------------------
// Xlib's default handlers end the process; these record protocol errors (a vanished window, a refused
// grab) for whoever checks, and let a lost connection end only that connection.

struct ErrorRecord {
  // Compared as a pointer to tell connections apart; take_error never dereferences it.
  Display* display;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
};

// Separate from the desktop's own locks, since Xlib calls the handler from whichever thread is
// reading replies, possibly while that thread holds one of them.
Mutex error_mutex;
std::deque<ErrorRecord> recorded_errors QV_GUARDED_BY(error_mutex);

// Xlib calls this in the middle of its own processing, so it must only record and never send a
// request on the display. Xlib ignores the returned value.
int record_error(Display* display, XErrorEvent* event) {
  MutexLock lock(error_mutex);
  // The record is capped at 256 entries with the oldest dropped first, because errors of the query
  // connection are never collected by take_error and would otherwise pile up.
  recorded_errors.push_back({display, event->serial, event->error_code, event->request_code});
  while (recorded_errors.size() > 256) recorded_errors.pop_front();
  return 0;
}

// Returning is not enough to survive a lost connection: Xlib then calls the display's exit
// handler, which by default ends the process. The desktop's constructor replaces that one with
// on_lost for both connections.
int quiet_io_error(Display*) { return 0; }

// The handlers are process-wide, so they are set once however many desktops are opened.
// XInitThreads comes first because it has to precede the other Xlib calls when several threads use
// Xlib.
void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

// Whether `display` received an error of `request` with `code` for a request from `serial` on.
bool take_error(Display* display, unsigned long serial, unsigned char request, unsigned char code) {
  // The caller must XSync first, or the error may still be on its way.
  MutexLock lock(error_mutex);
  bool found = false;
  for (auto it = recorded_errors.begin(); it != recorded_errors.end();) {
    // Every error of this display from `serial` on is consumed, matching or not. If four grabs
    // carry serials 100 to 103 and only 102 was refused with BadAccess, the answer is true and no
    // trace is left for the next check; an error with serial 99 stays in the record.
    if (it->display == display && it->serial >= serial) {
      if (it->request_code == request && it->error_code == code) found = true;
      it = recorded_errors.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

// A passive grab fires only on an exact modifier state, so Caps Lock (LockMask) or Num Lock
// (usually Mod2Mask) would silence it. Each grab is therefore made four times: for Control (4) the
// states are 4, 6, 20 and 22. Ungrabbing must walk the same list.
constexpr std::array<unsigned int, 4> kLockCombinations{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The keys modifier_flags looks up in the server's key map; a keysym that the keyboard lacks is
// skipped there.
constexpr std::array<unsigned long, 11> kModifierKeysyms{XK_Shift_L, XK_Shift_R, XK_Control_L,       XK_Control_R,
                                                         XK_Alt_L,   XK_Alt_R,   XK_Super_L,         XK_Super_R,
                                                         XK_Meta_L,  XK_Meta_R,  XK_ISO_Level3_Shift};

// Option and Command become Mod1 and Mod4, where Alt and Super usually sit. Shift with Control
// gives 1 | 4 = 5; flags outside these four are dropped.
unsigned int x_modifiers(std::uint64_t flags) {
  unsigned int mods = 0;
  if (flags & event_flag::kShift) mods |= ShiftMask;
  if (flags & event_flag::kControl) mods |= ControlMask;
  if (flags & event_flag::kOption) mods |= Mod1Mask;
  if (flags & event_flag::kCommand) mods |= Mod4Mask;
  return mods;
}

// The core modifiers of a chord: X11 grabs cannot tell the left key from the right one.
unsigned int x_chord_modifiers(std::uint16_t mask) {
  // Either side of a pair is enough to set the mask, so chords that differ only in left or right
  // end up as the same grab.
  unsigned int mods = 0;
  if (mask & modifier_pair::kControl) mods |= ControlMask;
  if (mask & modifier_pair::kOption) mods |= Mod1Mask;
  if (mask & modifier_pair::kShift) mods |= ShiftMask;
  if (mask & modifier_pair::kCommand) mods |= Mod4Mask;
  return mods;
}

// One key combination without the lock bits, which are added when grabbing and ungrabbing.
// Equality lets hold_chords compare the held set with the wanted one.
struct Grab {
  unsigned int keycode;
  unsigned int mods;
  friend bool operator==(const Grab&, const Grab&) = default;
};

// A key event we injected with our own marker and whose raw echo is still expected. X events carry
// no user data, so this record is how own_event recognises the echo.
struct PostedKey {
  unsigned int keycode;
  bool press;
  std::chrono::steady_clock::time_point at;
};

// Declared early because X11Application keeps a weak pointer to it; the method that needs the full
// class is defined after it.
class X11Desktop;

// A window of an application that accessibility does not know: its process and identity (the X window),
// nothing to read.
class X11Window final : public AxElement {
 public:
  X11Window(Window window, std::int32_t pid) : window_(window), pid_(pid) {}
  std::optional<std::int32_t> pid() override { return pid_; }
  std::optional<std::string> role() override { return std::string("AXWindow"); }
  std::optional<std::string> subrole() override { return std::nullopt; }
  AxElement* focused_ui_element() override { return nullptr; }
  AxElement* focused_window() override { return nullptr; }
  AxElement* window() override { return nullptr; }
  std::optional<TextRange> selected_range(AxStatus* status) override { return unsupported<TextRange>(status); }
  std::optional<bool> editable() override { return std::nullopt; }
  // The window id alone decides, and an element of another kind never matches.
  bool same_as(AxElement& other) override {
    auto* peer = dynamic_cast<X11Window*>(&other);
    return peer && peer->window_ == window_;
  }

 private:
  // Only an id: the window belongs to another client and may be gone by the time it is used.
  const Window window_;
  const std::int32_t pid_;
};

// The application element of a process that accessibility does not know (a terminal, a program
// without an accessibility bridge): no focused element, and the active window while it is its own.
class X11Application final : public AxElement {
 public:
  X11Application(std::int32_t pid, std::weak_ptr<X11Desktop> desktop) : pid_(pid), desktop_(std::move(desktop)) {}
  std::optional<std::int32_t> pid() override { return pid_; }
  std::optional<std::string> role() override { return std::string("AXApplication"); }
  std::optional<std::string> subrole() override { return std::nullopt; }
  AxElement* focused_ui_element() override { return nullptr; }
  AxElement* focused_window() override;
  AxElement* window() override { return nullptr; }
  std::optional<TextRange> selected_range(AxStatus* status) override { return unsupported<TextRange>(status); }
  std::optional<bool> editable() override { return std::nullopt; }
  bool same_as(AxElement& other) override {
    auto* peer = dynamic_cast<X11Application*>(&other);
    return peer && peer->pid_ == pid_;
  }

 private:
  const std::int32_t pid_;
  // Weak, so an element kept by a caller does not keep the desktop and its thread alive; once the
  // desktop is gone, focused_window returns null.
  const std::weak_ptr<X11Desktop> desktop_;
};

// The desktop must be owned by a shared_ptr, as application_element hands out weak_from_this. The
// event thread runs the tap, the hot key callback and the activation notices, so those callbacks
// must not destroy the desktop, whose destructor joins that thread. Where locks nest, query_mutex_
// is taken before posted_mutex_; keep that order.
class X11Desktop final : public Desktop, public std::enable_shared_from_this<X11Desktop> {
 public:
  // Takes over both connections, which the destructor closes unless they were lost.
  X11Desktop(Display* events, Display* queries, int xi_opcode, const X11DesktopOptions& options)
      : events_(events),
        queries_(queries),
        xi_opcode_(xi_opcode),
        root_(DefaultRootWindow(events)),
        wayland_session_(options.wayland_session) {
    // Without an exit handler of its own, a display that loses its server would end the whole
    // process after quiet_io_error returns.
    XSetIOErrorExitHandler(events_, on_lost, this);
    XSetIOErrorExitHandler(queries_, on_lost, this);
    // The test passed along accepts a keysym only if the current keyboard map has a key for it.
    hold_ = hold_key_choice(options.hold_key,
                            [this](unsigned long keysym) { return XKeysymToKeycode(queries_, keysym) != 0; });
    hold_keysym_ = hold_.keysym;
    if (hold_.refused)
      log::warn("hold_key_unknown", {{"requested", *hold_.refused}, {"hold_key", hold_.name}}, "HOLD_KEY_UNKNOWN");
    net_active_window_ = XInternAtom(queries_, "_NET_ACTIVE_WINDOW", False);
    net_active_window_events_ = XInternAtom(events_, "_NET_ACTIVE_WINDOW", False);
    net_wm_pid_ = XInternAtom(queries_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(queries_, "_NET_WM_NAME", False);
    utf8_string_ = XInternAtom(queries_, "UTF8_STRING", False);
    xtest_keyboard_ = find_xtest_keyboard();
    // May be null, which is why each clipboard method tests it before use.
    clipboard_ = X11Clipboard::open(DisplayString(queries_));
    Bool supported = False;
    // Without this, a held key sends core release and press pairs while it repeats, and each false
    // release would trigger the hot key. With it only presses repeat, and first_sighting drops
    // those.
    XkbSetDetectableAutoRepeat(events_, True, &supported);
    // The window manager announces a new active window by changing a property of the root window;
    // on_event turns that into an activation notice.
    XSelectInput(events_, root_, PropertyChangeMask);
    XFlush(events_);
    // Non-blocking on both ends: run() drains the pipe until it is empty, and a writer never waits
    // on a full one. If the pipe cannot be made, both ends stay -1, which poll ignores.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Started last, since run() at once uses the connection, the atoms and the pipe set up above.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Desktop() override {
    // The bus signals call notify on this object, so they go before anything that notify relies
    // on.
    bus_.reset();
    clipboard_.reset();
    // The flag is set before the byte is written, so that the woken thread is sure to see it. The
    // pipe and the displays may be closed only after the join, as the thread uses them until then.
    stopping_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    // XCloseDisplay talks to the server once more, so it is left out when there is none to answer.
    if (!lost_) {
      XCloseDisplay(events_);
      XCloseDisplay(queries_);
    }
  }

  // ---- applications
  std::int32_t current_process_id() const override { return static_cast<std::int32_t>(::getpid()); }

  // The WM_CLASS class of the active window serves as the bundle id. Without one the executable's
  // file name stands in, so /usr/bin/xterm gives "xterm". No active window or no known process
  // yields nullopt.
  std::optional<RunningApplication> frontmost_application() override {
    MutexLock lock(query_mutex_);
    if (lost_) return std::nullopt;
    const Window active = active_window_locked();
    if (active == None) return std::nullopt;
    const std::int32_t pid = window_pid_locked(active);
    if (pid <= 0) return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    XClassHint hint{};
    if (XGetClassHint(queries_, active, &hint)) {
      if (hint.res_class) app.bundle_id = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    std::error_code error;
    // The link of another user's process may be unreadable. The error code form keeps that from
    // throwing, and the application is still returned, just without a path.
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error) {
      app.executable_path = exe.string();
      if (!app.bundle_id) app.bundle_id = exe.filename().string();
    }
    return app;
  }

  // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
  // but belongs to someone else. The pid > 0 test matters because kill treats zero and negative
  // values as process groups.
  bool application_running(std::int32_t pid) override { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

  // Answers only while the active window belongs to `pid`. The UTF-8 name is preferred; the older
  // WM_NAME may be in another encoding and is converted. The time limit is not used.
  std::optional<std::string> focused_window_title(std::int32_t pid, std::chrono::milliseconds) override {
    MutexLock lock(query_mutex_);
    if (lost_) return std::nullopt;
    const Window active = active_window_locked();
    if (active == None || window_pid_locked(active) != pid) return std::nullopt;
    if (auto title = utf8_property_locked(active, net_wm_name_)) return title;
    XTextProperty property{};
    if (!XGetWMName(queries_, active, &property) || !property.value) return std::nullopt;
    char** list = nullptr;
    int count = 0;
    std::optional<std::string> title;
    // A negative result is a failure, while a positive one counts characters that could not be
    // converted; the text is still usable then, hence the comparison with >= instead of ==.
    if (Xutf8TextPropertyToTextList(queries_, &property, &list, &count) >= Success && count > 0 && list)
      title = std::string(list[0]);
    if (list) XFreeStringList(list);
    XFree(property.value);
    return title;
  }

  // ---- permissions: what this desktop really allows
  // The raw key events of XInput 2.2 (checked when the desktop opened) reach X11 clients only; on a
  // Wayland session they would show the keys of other X11 clients alone.
  bool listen_event_access() override { return !lost_ && !wayland_session_; }
  // There is no prompt to show, so asking gives the same answer as checking.
  bool request_listen_event_access() override { return listen_event_access(); }
  bool accessibility_trusted() override { return a11y_enabled(); }
  bool request_accessibility() override { return enable_a11y(); }
  MicrophoneAuthorization microphone_authorization() override { return microphone_from(probe_microphone()); }
  // The thread captures only the callback and not this desktop, so it may outlive it. The answer
  // arrives on that thread.
  void request_microphone(std::function<void(bool)> answered) override {
    // The sound server asks no one: the answer is whether it offers a microphone, found off the caller's thread.
    std::thread([answered = std::move(answered)] {
      const bool granted = probe_microphone() == SoundServerMicrophone::Available;
      if (answered) answered(granted);
    }).detach();
  }
  bool open_privacy_settings(PrivacyPane pane) override { return open_settings_panel(pane); }
  // X11 has no global secure input: a password field is recognised by its role.
  bool secure_input_active() override { return false; }

  // ---- key events
  bool create_key_tap(TapHandler* handler) override {
    // Events are selected on the root window for all master devices, so they arrive whichever
    // window has the focus. The tap is stored only after the round trip shows that the connection
    // still lives. The handler is not owned, and a later call replaces it.
    if (lost_ || !handler) return false;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(events_, root_, &mask, 1);
    XSync(events_, False);
    if (lost_) return false;
    RecursiveMutexLock lock(handler_mutex_);
    tap_ = handler;
    return true;
  }
  void remove_key_tap(TapHandler* handler) override {
    // Taking the lock waits for a call in progress on the event thread, so the handler may be
    // destroyed after this returns. Raw events stay selected, but deliver then finds no tap. A
    // handler that has already been replaced removes nothing.
    RecursiveMutexLock lock(handler_mutex_);
    if (tap_ == handler) tap_ = nullptr;
  }
  bool key_tap_enabled() override {
    RecursiveMutexLock lock(handler_mutex_);
    return tap_ && !lost_;
  }
  // Nothing to do: the tap stops only by removal or a lost connection, and neither can be undone
  // here.
  void enable_key_tap() override {}
  bool tap_drops_events() override { return false; }

  void post_key_event(const TapEvent& event) override {
    // The mirror of on_key: kFn stands for the chosen hold key in both directions.
    const unsigned long keysym = event.key_code == vk::kFn ? hold_keysym_ : keysym_of(event.key_code);
    MutexLock lock(query_mutex_);
    if (lost_ || keysym == 0) return;
    const KeyCode keycode = XKeysymToKeycode(queries_, keysym);
    if (keycode == 0) return;
    const bool press = key_pressed(event);
    if (event.user_data == kOwnEventMarker) {
      // Recorded before the event is sent, because the event thread may see the echo at once.
      // query_mutex_ is held over both steps, so the queue has the same order as the requests,
      // which own_event depends on.
      MutexLock posted(posted_mutex_);
      posted_.push_back({keycode, press, std::chrono::steady_clock::now()});
    }
    XTestFakeKeyEvent(queries_, keycode, press ? True : False, CurrentTime);
    XFlush(queries_);
  }

  // Asks the server for the keys that are down now, since held_flags_ belongs to the event thread.
  // The result has only the combined flags, without telling left from right.
  std::uint64_t modifier_flags() override {
    MutexLock lock(query_mutex_);
    if (lost_) return 0;
    std::array<char, 32> keys{};
    XQueryKeymap(queries_, keys.data());
    std::uint64_t flags = 0;
    for (const unsigned long keysym : kModifierKeysyms) {
      const KeyCode keycode = XKeysymToKeycode(queries_, keysym);
      // The map has one bit per keycode: keycode 50 is byte 6, bit 2. Keycode 0 means that no key
      // produces this keysym.
      if (keycode == 0 || !(keys[keycode / 8] & (1 << (keycode % 8)))) continue;
      const auto code = virtual_key(keysym);
      if (code) flags |= combined_flag(*code);
    }
    return flags;
  }

  std::optional<HoldKey> hold_key() override { return HoldKey{hold_.name, hold_.refused}; }

  // Only one hot key can be registered at a time; a second request returns false until the first
  // is given up. `released` runs on the event thread when the key comes up.
  bool register_hot_key(std::uint16_t key_code, std::uint64_t modifiers, std::function<void()> released) override {
    const unsigned long keysym = keysym_of(key_code);
    if (lost_ || keysym == 0) return false;
    MutexLock lock(hot_key_mutex_);
    if (hot_key_) return false;
    const KeyCode keycode = XKeysymToKeycode(events_, keysym);
    if (keycode == 0) return false;
    const unsigned int mods = x_modifiers(modifiers);
    // The number of the first grab request, so that take_error looks only at errors caused by
    // these grabs.
    const unsigned long serial = NextRequest(events_);
    for (const unsigned int locks : kLockCombinations)
      XGrabKey(events_, keycode, mods | locks, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(events_, False);
    if (lost_ || take_error(events_, serial, X_GrabKey, BadAccess)) {
      // Some of the four grabs may have succeeded before one was refused, so all are undone;
      // ungrabbing one we do not hold does no harm.
      for (const unsigned int locks : kLockCombinations) XUngrabKey(events_, keycode, mods | locks, root_);
      XSync(events_, False);
      return false;
    }
    // Stored only after success and under the lock that on_event takes, so the thread sees the
    // key, the modifiers and the callback together.
    hot_keycode_ = keycode;
    hot_mods_ = mods;
    hot_key_ = std::move(released);
    return true;
  }

  void unregister_hot_key() override {
    MutexLock lock(hot_key_mutex_);
    if (!hot_key_) return;
    if (!lost_) {
      // Uses the keycode stored at registration, so the same grabs are released even if the
      // keyboard map has changed since.
      for (const unsigned int locks : kLockCombinations) XUngrabKey(events_, hot_keycode_, hot_mods_ | locks, root_);
      XSync(events_, False);
    }
    hot_key_ = nullptr;
  }

  // Makes the held grabs match `chords` and returns those that could not be held. With A and B
  // held and B and C wanted, B is left untouched, A is released and C is grabbed; if the server
  // refuses C, the result is C alone. An empty list releases everything.
  std::vector<KeyChord> hold_chords(const std::vector<KeyChord>& chords) override {
    MutexLock lock(chord_mutex_);
    if (lost_) {
      // Nothing is held without a server, and a request on a lost connection waits for its reply forever.
      held_chords_.clear();
      return chords;
    }
    // Runs parallel to `chords`, with an empty entry where no key exists, so that index i can be
    // traced back to its chord at the end.
    std::vector<std::optional<Grab>> wanted;
    for (const KeyChord& chord : chords) {
      const unsigned long keysym = keysym_of(chord.key_code);
      const KeyCode keycode = keysym == 0 || lost_ ? 0 : XKeysymToKeycode(events_, keysym);
      if (keycode == 0) wanted.emplace_back();
      else wanted.push_back(Grab{keycode, x_chord_modifiers(chord.modifiers)});
    }
    std::vector<Grab> kept;
    // Grabs still wanted are not released and made again, which leaves no gap in which another
    // client could take them.
    for (const Grab& grab : held_chords_) {
      if (std::find(wanted.begin(), wanted.end(), grab) != wanted.end()) kept.push_back(grab);
      else if (!lost_) ungrab(grab);
    }
    std::vector<Grab> refused_grabs;
    for (const auto& grab : wanted) {
      // Two chords may map to the same grab, for instance left and right Control with one key. The
      // second is skipped here and shares the outcome of the first.
      if (!grab || std::find(kept.begin(), kept.end(), *grab) != kept.end() ||
          std::find(refused_grabs.begin(), refused_grabs.end(), *grab) != refused_grabs.end())
        continue;
      const unsigned long serial = NextRequest(events_);
      for (const unsigned int locks : kLockCombinations)
        XGrabKey(events_, grab->keycode, grab->mods | locks, root_, False, GrabModeAsync, GrabModeAsync);
      // One round trip per grab, so that a refusal can be tied to this chord and not to a later
      // one.
      if (!lost_) XSync(events_, False);
      if (lost_ || take_error(events_, serial, X_GrabKey, BadAccess)) {
        // Clears whichever of the four lock variants did succeed.
        if (!lost_) ungrab(*grab);
        refused_grabs.push_back(*grab);
      } else {
        kept.push_back(*grab);
      }
    }
    if (!lost_) XSync(events_, False);
    // The round trips above may have moved events from the socket into Xlib's queue, where poll
    // would not notice them.
    wake();
    held_chords_ = std::move(kept);
    std::vector<KeyChord> refused;
    for (std::size_t i = 0; i < chords.size(); ++i)
      if (!wanted[i] || std::find(held_chords_.begin(), held_chords_.end(), *wanted[i]) == held_chords_.end())
        refused.push_back(chords[i]);
    return refused;
  }

  // ---- workspace
  void observe_workspace(std::function<void(const WorkspaceEvent&)> observer) override {
    bool observed = false;
    {
      RecursiveMutexLock lock(handler_mutex_);
      // Replaces the previous observer; an empty function ends the notices, while bus signals
      // already started stay connected.
      workspace_ = std::move(observer);
      observed = static_cast<bool>(workspace_);
    }
    // Taken only after handler_mutex_ is released: a bus notice calls notify, which needs that
    // lock, so nesting the two could block both threads.
    MutexLock lock(bus_mutex_);
    if (!bus_ && observed) {
      bus_ = std::make_unique<BusSignals>([this](WorkspaceNotice notice) {
        notify(WorkspaceEvent{notice, std::nullopt});
      });
    }
  }

  // ---- accessibility
  AxRef application_element(std::int32_t pid, std::chrono::milliseconds timeout) override {
    if (AxRef application = atspi_application(pid, timeout)) return application;
    // Not on the accessibility bus: its windows are still known to X11.
    if (lost_ || !application_running(pid)) return {};
    // The weak pointer lets the element ask for its active window later, at the time of the call.
    return AxRef(new X11Application(pid, weak_from_this()));
  }

  // The active window when it belongs to `pid` (one reference), or null.
  AxElement* active_window_of(std::int32_t pid) {
    MutexLock lock(query_mutex_);
    if (lost_) return nullptr;
    const Window active = active_window_locked();
    if (active == None || window_pid_locked(active) != pid) return nullptr;
    return new X11Window(active, pid);
  }
  AxRef system_wide_element(std::chrono::milliseconds timeout) override {
    const auto frontmost = frontmost_application();
    // Process id 0 stands for no known frontmost application.
    return atspi_system_wide(frontmost ? frontmost->pid : 0, timeout);
  }

  // ---- the clipboard
  std::int64_t clipboard_change_count() override { return clipboard_ ? clipboard_->change_count() : 0; }
  ClipboardSnapshot read_clipboard(std::size_t limit, std::chrono::milliseconds within) override {
    // A missing clipboard is reported as unreadable, so callers do not mistake it for an empty
    // one.
    if (!clipboard_ || lost_) return {ClipboardSnapshot::Outcome::Unreadable, {}};
    return clipboard_->read(limit, within);
  }
  bool hand_over_clipboard(std::chrono::milliseconds within) override {
    return clipboard_ && !lost_ && clipboard_->hand_over(within);
  }
  std::optional<std::int64_t> write_clipboard_lazily(std::shared_ptr<ClipboardProvider> provider) override {
    if (!clipboard_ || lost_) return std::nullopt;
    return clipboard_->own_lazily(std::move(provider));
  }
  bool write_clipboard(const ClipboardItems& items) override {
    return clipboard_ && !lost_ && clipboard_->own_items(items);
  }
  bool write_clipboard_text(const std::string& text) override {
    // One item with the same text under two type names, as some programs ask for the older target
    // and others for the MIME type.
    return write_clipboard(ClipboardItems{ClipboardItem{{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}}});
  }

  // The paste key of X11 applications (Control+V) goes to the focused window, so the active window
  // must still be the target's just before the keys are sent.
  bool post_paste(std::int32_t pid, std::uint64_t marker) override {
    // Held from the check of the active window to the flush, so no other key posted by this
    // desktop lands in the middle of the sequence. True means that the keys were sent, not that
    // the application pasted.
    MutexLock lock(query_mutex_);
    if (lost_) return false;
    const Window active = active_window_locked();
    if (active == None || window_pid_locked(active) != pid) return false;
    const KeyCode control = XKeysymToKeycode(queries_, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(queries_, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(queries_, XK_v);
    if (control == 0 || v == 0 || shift == 0) return false;
    // Terminals paste with Control+Shift+V; their Control+V goes to the program inside.
    std::vector<std::pair<KeyCode, bool>> keys{{control, true}, {v, true}, {v, false}, {control, false}};
    // The releases mirror the presses, so both modifiers are still down when V is pressed and
    // released.
    if (terminal_locked(active))
      keys = {{control, true}, {shift, true}, {v, true}, {v, false}, {shift, false}, {control, false}};
    if (marker == kOwnEventMarker) {
      MutexLock posted(posted_mutex_);
      // The whole sequence is queued before the first key goes out. For Control+V these are four
      // entries, which own_event takes off one by one in the same order.
      for (const auto& [keycode, press] : keys) posted_.push_back({keycode, press, std::chrono::steady_clock::now()});
    }
    // CurrentTime is 0 and is read here as a delay in milliseconds, so the keys follow one another
    // at once.
    for (const auto& [keycode, press] : keys) XTestFakeKeyEvent(queries_, keycode, press ? True : False, CurrentTime);
    XFlush(queries_);
    return true;
  }

 private:
  // Runs on whichever thread was using the connection, so the flag is atomic. Losing either
  // connection counts as losing both.
  static void on_lost(Display*, void* self) { static_cast<X11Desktop*>(self)->lost_ = true; }

  void ungrab(const Grab& grab) {
    for (const unsigned int locks : kLockCombinations) XUngrabKey(events_, grab.keycode, grab.mods | locks, root_);
  }

  // A round trip made on another thread may have queued events the event thread has not seen.
  void wake() {
    // A failed write is ignored: if the pipe is full, bytes already waiting in it will wake the
    // thread.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  // Keys sent through XTest carry this device as their source, so own_event can tell them from
  // physical ones. With no such device the id stays -1, no source matches and no event is marked
  // as ours.
  int find_xtest_keyboard() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(events_, XIAllDevices, &count);
    int found = -1;
    for (int i = 0; i < count; ++i) {
      const std::string_view name = devices[i].name ? devices[i].name : "";
      if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != std::string_view::npos)
        found = devices[i].deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
    return found;
  }

  // None when the property is missing, has another type or does not hold exactly one value.
  Window active_window_locked() QV_REQUIRES(query_mutex_) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(queries_, DefaultRootWindow(queries_), net_active_window_, 0, 1, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) == Success &&
        data && items == 1 && format == 32)
      window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return window;
  }

  std::int32_t window_pid_locked(Window window) QV_REQUIRES(query_mutex_) {
    return window_pid(queries_, window, net_wm_pid_);
  }

  // Decided from the two WM_CLASS names; a window without them counts as no terminal and gets
  // plain Control+V.
  bool terminal_locked(Window window) QV_REQUIRES(query_mutex_) {
    XClassHint hint{};
    if (!XGetClassHint(queries_, window, &hint)) return false;
    const bool terminal = terminal_window(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return terminal;
  }

  // The length is given in 32-bit units, so at most 4 * 4096 = 16384 bytes are read and a longer
  // text is cut. A value of another type or format gives nullopt, which sends the title lookup on
  // to WM_NAME.
  std::optional<std::string> utf8_property_locked(Window window, Atom property) QV_REQUIRES(query_mutex_) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> text;
    if (XGetWindowProperty(queries_, window, property, 0, 4096, False, utf8_string_, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == utf8_string_ && format == 8)
      text = std::string(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return text;
  }

  // Called by the event thread and by the bus signals. The observer is copied and run without the
  // lock, so it may replace itself or call back into the desktop.
  void notify(const WorkspaceEvent& event) {
    std::function<void(const WorkspaceEvent&)> observer;
    {
      RecursiveMutexLock lock(handler_mutex_);
      observer = workspace_;
    }
    if (observer) observer(event);
  }

  void deliver(const TapEvent& event) {
    RecursiveMutexLock lock(handler_mutex_);  // held so that a removed tap is never called afterwards
    if (tap_) tap_->on_tap_event(event);
  }

  // Takes the oldest expected echo if device, keycode and direction all match. Only the front is
  // compared, as echoes arrive in posting order. Entries older than two seconds are dropped first,
  // so that one lost echo cannot block the recognition of later ones for good.
  bool own_event(unsigned int keycode, bool press, int source) {
    MutexLock lock(posted_mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!posted_.empty() && now - posted_.front().at > 2s) posted_.pop_front();
    if (source != xtest_keyboard_ || posted_.empty()) return false;
    if (posted_.front().keycode != keycode || posted_.front().press != press) return false;
    posted_.pop_front();
    return true;
  }

  // A key event reaches us twice at most: as a raw event, and as a core event while one of our
  // grabs holds the keyboard (the server then sends the grabbing client no raw events, so a chord's
  // release arrives only as a core event). Whichever comes first counts; the other is dropped.
  void on_raw_key(const XIRawEvent& raw, bool press) {
    const auto keycode = static_cast<unsigned int>(raw.detail);
    // A repeat is a press of a key already down, which first_sighting would reject, so it passes
    // around that test.
    const bool repeat = press && (raw.flags & XIKeyRepeat) != 0;
    if (!repeat && !first_sighting(keycode, press)) return;
    on_key(keycode, press, repeat, own_event(keycode, press, raw.sourceid));
  }

  void on_grabbed_key(const XKeyEvent& core, bool press) {
    // A core event does not name its source device, so it is passed on as not ours.
    if (first_sighting(core.keycode, press)) on_key(core.keycode, press, false, false);
  }

  // Event thread only.
  bool first_sighting(unsigned int keycode, bool press) {
    // The table holds the last direction reported for each keycode. A raw press of 38 flips its
    // entry and passes; the core copy finds it already set and is dropped, until the release flips
    // it back. A release of a key that was down before the thread started is dropped too. The
    // bound protects the 256 entries.
    if (keycode >= keys_down_.size() || keys_down_[keycode] == press) return false;
    keys_down_[keycode] = press;
    return true;
  }

  void on_key(unsigned int keycode, bool press, bool repeat, bool marked) {
    // Looked up at group 0, level 0, so a key gives the same code whatever the layout or Shift
    // state is at the moment.
    const unsigned long keysym = XkbKeycodeToKeysym(events_, static_cast<KeyCode>(keycode), 0, 0);
    // The hold key is tested first, so it arrives as kFn even when its keysym has a code of its
    // own.
    const std::uint16_t code = keysym == hold_keysym_ ? vk::kFn : virtual_key(keysym).value_or(vk::kUnknown);
    const std::uint64_t flag = modifier_flag(code);
    if (flag != 0 && repeat) return;  // modifiers do not repeat
    TapEvent event;
    event.key_code = code;
    event.repeat = repeat;
    event.user_data = marked ? kOwnEventMarker : 0;
    if (flag != 0) {
      // Updated before the event is filled in, so its flags show the state after this key: set for
      // a press, cleared for a release.
      if (press) held_flags_ |= flag;
      else held_flags_ &= ~flag;
      event.type = TapEventType::FlagsChanged;
    } else {
      event.type = press ? TapEventType::KeyDown : TapEventType::KeyUp;
    }
    event.flags = held_flags_;
    // The combined flag is derived anew from both sides each time. With both Shift keys down,
    // releasing the left one clears only its own flag, and the combined Shift flag stays because
    // the right one is still held.
    for (const std::uint16_t modifier : {vk::kLeftControl, vk::kRightControl, vk::kLeftShift, vk::kRightShift,
                                         vk::kLeftOption, vk::kRightOption, vk::kLeftCommand, vk::kRightCommand})
      if (held_flags_ & modifier_flag(modifier)) event.flags |= combined_flag(modifier);
    deliver(event);
  }

  void on_event(XEvent& event) {
    // Only a successful XGetEventData provides the data, and each success needs the XFreeEventData
    // below.
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && XGetEventData(events_, &event.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      switch (event.xcookie.evtype) {
        case XI_RawKeyPress: on_raw_key(*raw, true); break;
        case XI_RawKeyRelease: on_raw_key(*raw, false); break;
        case XI_RawButtonPress:
          // X numbers the left button 1 and the right one 3; the others, such as the wheel's, are
          // ignored.
          if (raw->detail == 1) deliver(TapEvent{TapEventType::LeftMouseDown, 0, 0, false, 0});
          else if (raw->detail == 3) deliver(TapEvent{TapEventType::RightMouseDown, 0, 0, false, 0});
          break;
        default: break;
      }
      XFreeEventData(events_, &event.xcookie);
      return;
    }
    if (event.type == PropertyNotify && event.xproperty.atom == net_active_window_events_) {
      // Queries go over the other connection, so this round trip does not disturb the event queue
      // being read here.
      if (auto app = frontmost_application()) notify(WorkspaceEvent{WorkspaceNotice::ApplicationActivated, app});
      return;
    }
    if (event.type == KeyPress) {
      on_grabbed_key(event.xkey, true);
      return;
    }
    if (event.type == KeyRelease) {
      on_grabbed_key(event.xkey, false);
      std::function<void()> handler;
      {
        MutexLock lock(hot_key_mutex_);
        // Drops the lock and button bits, so the state compares equal to hot_mods_ with Caps Lock
        // or Num Lock on. The state is the one just before the release, so the modifiers must
        // still be down when the key comes up.
        const unsigned int relevant = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        // Copied and called after the lock is released, so the callback may unregister the hot key
        // without a deadlock.
        if (hot_key_ && event.xkey.keycode == hot_keycode_ && relevant == hot_mods_) handler = hot_key_;
      }
      if (handler) handler();
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qv-x11-events");
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(events_), POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    while (!stopping_ && !lost_) {
      // The queue is emptied before poll, because Xlib may already have read events from the
      // socket, and poll would then sleep while they wait. The flags are tested each time, as
      // handling an event can reveal a loss.
      while (!stopping_ && !lost_ && XPending(events_) > 0) {
        XEvent event;
        XNextEvent(events_, &event);
        if (!lost_) on_event(event);
      }
      if (stopping_ || lost_) break;
      // Waits without a time limit; only the server or a byte in the pipe ends it. An interrupting
      // signal is not a failure.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buffer[16];
        // Drained completely, so that many wakes cost one pass and poll does not return at once
        // for an old byte.
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {}
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // XPending reports the loss through the IO error handlers
        XPending(events_);
      }
    }
  }

  Display* const events_;   // the event thread's connection: raw events, property changes, the hot key
  Display* const queries_;  // queries and XTest posts, under query_mutex_
  const int xi_opcode_;
  const Window root_;
  const bool wayland_session_;
  HoldKeyChoice hold_;
  unsigned long hold_keysym_ = 0;
  Atom net_active_window_ = None;
  Atom net_active_window_events_ = None;
  Atom net_wm_pid_ = None;
  Atom net_wm_name_ = None;
  Atom utf8_string_ = None;
  int xtest_keyboard_ = -1;

  // Set by on_lost and never cleared: a desktop that lost its server stays unusable and a new one
  // must be opened.
  std::atomic<bool> lost_{false};
  std::atomic<bool> stopping_{false};
  // Read end, then write end; the event thread polls the first, and wake and the destructor write
  // to the second.
  int wake_[2] = {-1, -1};
  std::thread thread_;

  Mutex query_mutex_;  // guards the queries_ connection
  // Held while the tap is called; recursive, as the tap's handler may ask whether the tap runs.
  RecursiveMutex handler_mutex_;
  // Not owned: whoever registered it must remove it before destroying it.
  TapHandler* tap_ QV_GUARDED_BY(handler_mutex_) = nullptr;
  std::function<void(const WorkspaceEvent&)> workspace_ QV_GUARDED_BY(handler_mutex_);
  std::uint64_t held_flags_ = 0;       // event thread only
  std::array<bool, 256> keys_down_{};  // event thread only

  Mutex posted_mutex_;
  // Oldest first, in the order in which the keys were sent.
  std::deque<PostedKey> posted_ QV_GUARDED_BY(posted_mutex_);

  Mutex hot_key_mutex_;
  std::function<void()> hot_key_ QV_GUARDED_BY(hot_key_mutex_);
  unsigned int hot_keycode_ QV_GUARDED_BY(hot_key_mutex_) = 0;
  unsigned int hot_mods_ QV_GUARDED_BY(hot_key_mutex_) = 0;

  Mutex chord_mutex_;
  // The grabs that the server accepted, without their lock variants; the next hold_chords call
  // starts from this list.
  std::vector<Grab> held_chords_ QV_GUARDED_BY(chord_mutex_);

  Mutex bus_mutex_;
  // Null until the first real observer is set.
  std::unique_ptr<BusSignals> bus_ QV_GUARDED_BY(bus_mutex_);

  std::unique_ptr<X11Clipboard> clipboard_;
};

AxElement* X11Application::focused_window() {
  // The shared pointer keeps the desktop alive for the length of the query, even if its owner lets
  // go meanwhile.
  const std::shared_ptr<X11Desktop> desktop = desktop_.lock();
  return desktop ? desktop->active_window_of(pid_) : nullptr;
}

}  // namespace

// The server's own record of the client comes first; the window's property is only what the client
// wrote about itself, and is used when the server knows no process. The result is 0 when neither
// gives one. The caller must hold whatever lock guards `display`.
std::int32_t window_pid(Display* display, Window window, Atom net_wm_pid) {
  XResClientIdSpec pid_query{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::int32_t pid = 0;
  if (XResQueryClientIds(display, 1, &pid_query, &count, &ids) == Success) {
    // Stops at the first usable id, and entries of another kind are passed over.
    for (long i = 0; i < count && pid <= 0; ++i)
      if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
  }
  if (pid > 0) return pid;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data && items == 1 && format == 32)
    pid = static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

void install_x11_error_handlers() { install_error_handlers(); }

// Returns null if either connection fails or XInput does not answer as needed, and closes what was
// opened so far. The handlers come first, so that even an error while opening does not end the
// process.
std::shared_ptr<Desktop> open_x11_desktop(const char* display_name, X11DesktopOptions options) {
  install_error_handlers();
  Display* events = XOpenDisplay(display_name);
  if (!events) return nullptr;
  // A second connection lets other threads wait for replies without sharing the event thread's
  // queue.
  Display* queries = XOpenDisplay(display_name);
  if (!queries) {
    XCloseDisplay(events);
    return nullptr;
  }
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = 2;
  int minor = 2;
  if (!XQueryExtension(events, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(events, &major, &minor) != Success) {
    XCloseDisplay(events);
    XCloseDisplay(queries);
    return nullptr;
  }
  // From here on the desktop owns both connections. It has to be created as shared, or
  // weak_from_this would give empty pointers.
  return std::make_shared<X11Desktop>(events, queries, opcode, options);
}

}  // namespace quorvel::native::x11
