// The input path on a real X server: Xvfb with openbox, a private session bus and accessibility bus,
// and the GTK fixture as the application under the caret. Keys are driven with XTest from a
// connection of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include "native/desktop/desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/desktop/x11/x11_keys.hpp"
#include "native/input/native_input.hpp"
#include "native/qv.h"
#include "src/runtime/runtime.hpp"
#include "src/shortcuts/chords.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/bus_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/job_threads.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/recording_session_core.hpp"
#include "tests/support/recording_target.hpp"
#include "tests/support/scoped_desktop.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/support/x11_session.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::RecordingSessionCore;

using quorvel::testing::eventually;

// The workspace notices a desktop reports, activations left out, until stop().
class NoticeLog {
 public:
  explicit NoticeLog(Desktop& desktop) : desktop_(desktop) {
    // The notices may come in while the test reads the list, so the callback and seen() take the
    // same mutex. ApplicationActivated is dropped here, because windows that come and go in a test
    // would otherwise add entries that the exact comparisons do not expect.
    desktop_.observe_workspace([this](const WorkspaceEvent& event) {
      std::lock_guard lock(mutex_);
      if (event.notice != WorkspaceNotice::ApplicationActivated) notices_.push_back(event.notice);
    });
  }
  // The callback captures this, so the desktop has to let go of it before the mutex and the list
  // are destroyed. After an explicit stop() this sets the empty observer a second time.
  ~NoticeLog() { stop(); }
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;

  std::vector<WorkspaceNotice> seen() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Stops observing; answers every notice seen.
  std::vector<WorkspaceNotice> stop() {
    // The observer is taken away before the list is copied, so the answer is not read while the
    // log is still subscribed.
    desktop_.observe_workspace(nullptr);
    return seen();
  }

 private:
  // Held by reference: the desktop has to outlive the log, whose destructor still calls it.
  Desktop& desktop_;
  mutable std::mutex mutex_;
  std::vector<WorkspaceNotice> notices_;
};

// Joins the pieces of the input path around one private X session: the desktop feeds the
// platform's input, the installed router turns its events into session calls, and the recording
// core keeps those calls for the test to read. The tests push keys in through `driver` and then
// wait for their effect in `core` or in a handler.
class OnX11 : public ::testing::Test {
 protected:
  OnX11() {
    // The snapshot and the epoch are published through free functions, not kept in this object, so
    // each test puts them back to zero before anything reads them.
    shortcuts::publish_snapshot(0, 0, false);
    shortcuts::publish_input_epoch(0);
    desktop = x11::open_x11_desktop(session.display().c_str());
    // A constructor cannot use ASSERT_*, as that returns from the function with a value-less
    // return and constructors are not supported by it; throwing makes the test fail before a null
    // desktop is used.
    if (!desktop) throw std::runtime_error("no X11 desktop");
    platform.emplace(parts_over(desktop));
    driver = XOpenDisplay(session.display().c_str());
    // The router works on the members of this fixture, and its job callback captures this. It
    // therefore has to be settled and uninstalled before they are destroyed, which the destructor
    // does. The 30ms duration keeps the hold tests short.
    router = std::make_shared<shortcuts::InputRouter>(
        shortcuts::InputRoutes{shortcut_mutex, manager, core, local_data_lock, update_installing, [] { return false; },
                               [this](std::function<void()> job) { jobs.run(std::move(job)); }, nullptr,
                               runtime.executor(), runtime::Clock::shared_system()},
        shortcuts::RouterDurations{30ms});
    shortcuts::install_input_router(router);
  }

  ~OnX11() override {
    // The order matters: first the input hands over what it still has, then the router finishes
    // the work that this caused, and then the router is uninstalled. The other way round, a late
    // event could still give a settled router new work.
    installed_input()->drain();
    router->settle();
    shortcuts::install_input_router(nullptr);
    // Recorded starts own their targets, which can hold accessibility elements. Taking them and
    // dropping the result releases those while the platform and the desktop still exist.
    core.take_starts();
    platform.reset();  // the input of the X11 desktop ends with it
    desktop.reset();
    // Null after the test that ends the display, which clears the pointer so that no close is
    // tried here.
    if (driver) XCloseDisplay(driver);
  }

  // Presses or releases a key with XTest, as a user's keyboard would.
  void key(unsigned long keysym, bool press) {
    // XTest takes a keycode, so the keysym is looked up in the current keymap. Only the key itself
    // is sent: a keysym on a shifted level would press the same key without Shift. The last
    // argument is a delay in milliseconds, and CurrentTime, being 0, means at once.
    XTestFakeKeyEvent(driver, XKeysymToKeycode(driver, keysym), press ? True : False, CurrentTime);
    // Flushing sends the request but does not wait for the server, so callers have to wait for the
    // effect instead of reading it right after.
    XFlush(driver);
  }

  // Starts the fixture with the named widget focused and returns its pid once it is both the
  // active window and readable. The waits use EXPECT because ASSERT cannot be used in a function
  // that returns a value; after a failed wait the test goes on with the pid.
  pid_t start_fixture(const std::string& focus) {
    const pid_t pid = session.start_fixture(focus);
    EXPECT_TRUE(eventually([&] {
      const auto front = desktop->frontmost_application();
      return front && front->pid == pid;
    })) << "the fixture's window becomes the active window";
    // The first accessibility round trips of a new application are slow: wait until its focus is readable.
    EXPECT_TRUE(eventually([&] { return testing::recording_target_readable(*installed_input()); }))
        << "the fixture's focused widget is readable";
    return pid;
  }

  // Declared first and so destroyed last: the X server and the buses outlive the members below,
  // which are torn down in reverse order.
  testing::X11Session session;
  std::shared_ptr<Desktop> desktop;
  std::optional<ScopedPlatform> platform;
  Display* driver = nullptr;
  RecordingSessionCore core{30ms};
  Mutex shortcut_mutex;
  shortcuts::ShortcutManager manager;
  storage::LocalDataLock local_data_lock;
  std::atomic<bool> update_installing{false};
  quorvel::testing::JobThreads jobs;
  runtime::Runtime runtime{runtime::RuntimeLimits{.worker_threads = 1}};
  std::shared_ptr<shortcuts::InputRouter> router;
};

// Follows one press of the right Control key through the whole path: tap, router, hold delay,
// session start with a frozen target, and finalizing on release.
TEST_F(OnX11, HoldingTheHoldKeyOverTheFixtureStartsAndFinalizesASession) {
  const pid_t fixture = start_fixture("entry");
  qv_start_lifecycle_monitor();
  // Passing true asks for the tap to be started, while false just reads the state. The flag is the
  // bit worth 2, so the masked status is 2 while the tap runs and 0 otherwise.
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  key(XK_Control_R, true);
  // The key stays down until the start has been seen. Releasing it after a fixed time could end
  // the press before the hold delay on a slow machine, and no session would start.
  ASSERT_TRUE(eventually([&] { return core.starts() == 1; }));
  key(XK_Control_R, false);
  ASSERT_TRUE(eventually([&] { return core.finalized().size() == 1; }));
  auto starts = core.take_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].from_hold);
  const insertion::OwnedTarget& target = starts[0].target;
  EXPECT_EQ(target.pid(), fixture);
  EXPECT_NE(target.element(), nullptr);
  EXPECT_EQ(target.positioned(), insertion::OwnedTarget::kPositioned);
  // Positions count UTF-16 units: two code points inside the BMP take one unit each and the third
  // takes two, so the caret behind them is at 1 + 1 + 2 = 4.
  EXPECT_EQ(target.location(), 4) << "three code points, one of them outside the BMP";
  EXPECT_EQ(target.length(), 0);
  EXPECT_EQ(target.secure(), 0);
}

TEST_F(OnX11, FrozenTargetNamesTheFixtureItsFocusedEntryAndItsWindow) {
  const pid_t fixture = start_fixture("entry");
  FrozenTarget target;
  // The capture hands its caller a reference to the element, and a second one to the window inside
  // the target. Both go into AxRef before the first assertion, so an ASSERT that returns early
  // still releases them.
  AxRef element(installed_input()->capture_recording_target(target));
  AxRef window(target.window);
  ASSERT_TRUE(element);
  EXPECT_EQ(target.pid, fixture);
  EXPECT_EQ(element->pid(), fixture);
  EXPECT_EQ(element->role(), "AXTextField");
  EXPECT_EQ(element->editable(), true);
  EXPECT_EQ(target.location, 4);
  EXPECT_EQ(target.length, 0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->pid(), fixture);
  EXPECT_EQ(window->role(), "AXWindow");
}

TEST_F(OnX11, PasswordEntryIsSecure) {
  start_fixture("password");
  FrozenTarget target;
  AxRef element(installed_input()->capture_recording_target(target));
  AxRef window(target.window);
  ASSERT_TRUE(element);
  // The secure field is 1 for a password entry and 0 for the plain entry and the text view in the
  // neighbouring tests, so the role is not the only sign of a secret field.
  EXPECT_EQ(target.secure, 1);
  EXPECT_EQ(element->role(), "AXSecureTextField");
}

TEST_F(OnX11, TextViewIsAnEditableTextArea) {
  start_fixture("text");
  FrozenTarget target;
  AxRef element(installed_input()->capture_recording_target(target));
  AxRef window(target.window);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->role(), "AXTextArea");
  EXPECT_EQ(target.secure, 0);
  // A capture without a caret position leaves -1 here, so any value from 0 up shows that the text
  // view gave one. The exact offset is left open.
  EXPECT_GE(target.location, 0);
}

TEST_F(OnX11, ChordHeldByTheWindowManagerIsAStartFailure) {
  EXPECT_FALSE(qv_start_fallback_hotkey()) << "openbox holds Alt+Space";
  // Atomic because the callback need not run on the test's thread.
  std::atomic<int> released{0};
  // A refused chord must not keep the desktop from registering another one. The callback is
  // expected once for the whole press and release of F5, not once for each of the two.
  ASSERT_TRUE(desktop->register_hot_key(96 /* F5 */, event_flag::kOption, [&] { ++released; }));
  key(XK_Alt_L, true);
  key(XK_F5, true);
  key(XK_F5, false);
  key(XK_Alt_L, false);
  EXPECT_TRUE(eventually([&] { return released == 1; }));
  // The callback refers to the local counter, so it is taken back before the counter goes out of
  // scope.
  desktop->unregister_hot_key();
}

// What the desktop's tap hands on, in order.
struct TapRecorder final : TapHandler {
  std::mutex mutex;
  std::vector<TapEvent> events;
  // Runs for each event the tap delivers, on whatever thread the desktop uses, hence the lock.
  // Answering Pass each time keeps the recorder an observer that holds nothing back.
  TapVerdict on_tap_event(const TapEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    return TapVerdict::Pass;
  }
  // Returns a copy, so a test can index the events without the lock while more of them arrive.
  std::vector<TapEvent> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Checks how the program tells its own key events from those of others: its posts come back
// through the tap with the marker in user_data, while XTest events from another connection carry
// 0.
TEST_F(OnX11, OwnPostsAreMarkedAndOtherXTestEventsAreNot) {
  TapRecorder recorder;
  ASSERT_TRUE(desktop->create_key_tap(&recorder));
  desktop->post_key_event(TapEvent{TapEventType::KeyDown, 0 /* A */, 0, false, kOwnEventMarker});
  desktop->post_key_event(TapEvent{TapEventType::KeyUp, 0, 0, false, kOwnEventMarker});
  key(XK_a, true);
  key(XK_a, false);
  key(XK_Shift_R, true);
  key(XK_Shift_R, false);
  // Six events are due: down and up for the posted A, the same for the driven A, and two changes
  // for Shift. The indexes below rely on this order: 0 and 1 are the posts, 2 and 3 the driven A,
  // 4 and 5 Shift.
  ASSERT_TRUE(eventually([&] { return recorder.seen().size() == 6; }));
  const auto seen = recorder.seen();
  // The desktop was given a bare pointer to the recorder on the stack, so the tap is removed
  // before the recorder goes.
  desktop->remove_key_tap(&recorder);
  const std::vector<std::uint64_t> markers{seen[0].user_data, seen[1].user_data, seen[2].user_data, seen[3].user_data};
  EXPECT_EQ(markers, (std::vector<std::uint64_t>{kOwnEventMarker, kOwnEventMarker, 0, 0}));
  EXPECT_EQ(seen[2].type, TapEventType::KeyDown);
  EXPECT_EQ(seen[2].key_code, 0);
  // A modifier key is reported as a change of flags and not as a key-down or key-up. Press and
  // release differ in the flags alone.
  EXPECT_EQ(seen[4].type, TapEventType::FlagsChanged);
  EXPECT_EQ(seen[4].key_code, vk::kRightShift);
  // A pressed modifier sets two bits, one for its side and one for the kind of modifier. Both are
  // gone after the release, where the flags are 0.
  EXPECT_EQ(seen[4].flags, event_flag::kRightShift | event_flag::kShift);
  EXPECT_EQ(seen[5].flags, 0u);
}

// A client of the session bus that owns `name` and sends signals from it.
class NameOwner {
 public:
  // Each owner has a connection of its own and so is a separate sender on the bus. Without an
  // address, or when the connection or the name is refused, owned() stays false; tests assert it
  // before they call emit().
  explicit NameOwner(const char* name) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return;
    bus_ = quorvel::testing::connect_to_bus(address);
    owned_ = bus_ && quorvel::testing::own_bus_name(bus_, name);
  }
  ~NameOwner() {
    if (!bus_) return;
    // The bus drops a client's names when its connection closes, so the name is free again for the
    // next test. The close is synchronous, and the reference is given up after it.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  NameOwner(const NameOwner&) = delete;
  NameOwner& operator=(const NameOwner&) = delete;

  bool owned() const { return owned_; }
  // The signal's body is a tuple with one boolean, as ActiveChanged has it. Call this only when
  // owned() is true, because bus_ may be null otherwise.
  void emit(const char* path, const char* interface, const char* member, bool value) {
    quorvel::testing::emit_and_flush(bus_, path, interface, member, g_variant_new("(b)", value));
  }

 private:
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

TEST_F(OnX11, ScreenSaverActivationCancelsTheRecording) {
  qv_start_lifecycle_monitor();
  // Starts a recording straight at the router, without a key or a tap, so the cancel below can be
  // traced to the screen saver. The start is counted by the time the call returns, which is why no
  // wait follows.
  router->fn_event(QV_INPUT_FALLBACK_HOTKEY, std::nullopt, 0, 0, shortcuts::kNoOnboardingStage);
  ASSERT_EQ(core.starts(), 1u);
  // The name gets its owner after the monitor was started, so the desktop has to recognize a
  // screen saver that appears later.
  NameOwner screen_saver(kScreenSaver);
  ASSERT_TRUE(screen_saver.owned());
  screen_saver.emit(kScreenSaverPath, kScreenSaver, "ActiveChanged", true);
  ASSERT_TRUE(eventually([&] { return core.cancels().size() == 1; }));
  EXPECT_EQ(core.phase(), RecordingSessionCore::kFailed);
}

TEST_F(OnX11, OnlyTheScreenSaverItselfReportsALock) {
  NoticeLog log(*desktop);
  const auto count = [&] { return log.seen().size(); };
  NameOwner screen_saver(kScreenSaver);
  ASSERT_TRUE(screen_saver.owned());
  // The same interface and member from clients that do not own the screen saver's name count for nothing.
  EXPECT_EQ(session.run({"dbus-send", "--session", "--type=signal", kScreenSaverPath,
                         "org.freedesktop.ScreenSaver.ActiveChanged", "boolean:true"}),
            0);
  // Owning some name is not enough. This client sends the same path, interface and member as the
  // screen saver, and differs from it just in the name it owns.
  NameOwner impostor("org.example.Impostor");
  ASSERT_TRUE(impostor.owned());
  impostor.emit(kScreenSaverPath, kScreenSaver, "ActiveChanged", true);
  screen_saver.emit(kScreenSaverPath, kScreenSaver, "ActiveChanged", false);  // the screen saver ends: no lock
  screen_saver.emit(kScreenSaverPath, kScreenSaver, "ActiveChanged", true);
  ASSERT_TRUE(eventually([&] { return count() >= 1; }));
  // A second `true` without a `false` in between is reported again, so repeated locks are not
  // merged. Waiting for it also gives a notice wrongly caused by the earlier signals time to show
  // up in the list.
  screen_saver.emit(kScreenSaverPath, kScreenSaver, "ActiveChanged", true);
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  // The list must hold exactly the two locks of the real owner. A notice from dbus-send, from the
  // impostor or from the `false` would make it longer.
  EXPECT_EQ(log.stop(), (std::vector<WorkspaceNotice>{WorkspaceNotice::ScreenLocked, WorkspaceNotice::ScreenLocked}));
}

// logind on a bus of its own: owns org.freedesktop.login1, answers GetSession with `own_session`, and
// sends the manager's and the sessions' signals.
class FakeLogind {
 public:
  // GetSession answers this path, so a Lock signal sent from it counts as the lock of the session
  // the program runs in.
  static constexpr const char* kOwnSession = "/org/freedesktop/login1/session/_31";

  // The handler captures this and counts in lookups_, which is declared before service_ and
  // therefore ready by the time a call can arrive.
  explicit FakeLogind(const std::string& address)
      : service_(
            address, "org.freedesktop.login1", "/org/freedesktop/login1", kInterface,
            [this](const char* method, GVariant*, GDBusMethodInvocation* invocation) { on_call(method, invocation); }) {
  }

  bool ready() const { return service_.ready(); }
  int session_lookups() const { return lookups_.load(); }
  // logind sends this signal twice around a sleep: with true before it and with false after the
  // wake-up.
  void prepare_for_sleep(bool starting) {
    service_.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                  g_variant_new("(b)", starting));
  }
  // The session is named by the object path that sends the signal. Lock has no arguments, hence
  // the null body.
  void lock(const char* session) { service_.emit(session, "org.freedesktop.login1.Session", "Lock", nullptr); }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='GetSession'><arg type='s' name='id' direction='in'/>"
      "<arg type='o' name='path' direction='out'/></method></interface></node>";

  // Every invocation gets exactly one reply, a value or an error. One without a reply would leave
  // its caller waiting until the call times out.
  void on_call(const char* method, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) != "GetSession") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    // Counted before the reply is sent, so whoever has seen the answer also finds the lookup in
    // the count.
    lookups_.fetch_add(1);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kOwnSession));
  }

  // Raised on the service's thread and read by the test.
  std::atomic<int> lookups_{0};
  quorvel::testing::BusService service_;  // last: its thread ends before the members it calls on go
};

TEST_F(OnX11, LogindReportsSleepAndTheLockOfThisSessionOnly) {
  quorvel::testing::PrivateBus system_bus;
  ASSERT_FALSE(system_bus.address().empty());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
  // The address is in the environment and the service is ready before the log below starts
  // observing, because that is when the desktop connects and asks for its session.
  FakeLogind logind(system_bus.address());
  ASSERT_TRUE(logind.ready());
  NoticeLog log(*desktop);
  const auto count = [&] { return log.seen().size(); };
  EXPECT_EQ(logind.session_lookups(), 1) << "the session is looked up once, when the signals are subscribed";
  // From one sender the signals arrive in order: had the first two counted, they would come first.
  logind.lock("/org/freedesktop/login1/session/_32");  // another user's session
  logind.prepare_for_sleep(false);                     // the wake-up
  logind.prepare_for_sleep(true);
  logind.lock(FakeLogind::kOwnSession);
  // Two notices are due from four signals. The comparison after stop() then shows which two they
  // were and in what order.
  ASSERT_TRUE(eventually([&] { return count() >= 2; }));
  const std::vector<WorkspaceNotice> seen = log.stop();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(seen, (std::vector<WorkspaceNotice>{WorkspaceNotice::WillSleep, WorkspaceNotice::ScreenLocked}));
}

// Uses a bare X window of the test process, so class and title are exactly what the test sets. No
// _NET_WM_PID is set on it, so the pid has to be found in another way than from that property.
TEST_F(OnX11, TheFrontmostWindowGivesItsProcessItsClassAndItsTitle) {
  const Window window = XCreateSimpleWindow(driver, DefaultRootWindow(driver), 10, 10, 200, 100, 0, 0, 0);
  // XClassHint has pointers to non-const char, so the two strings are arrays and not literals.
  char name[] = "notes";
  char klass[] = "Org.Example.Notes";
  // The first field is the instance name and the second the class. The desktop reports the class
  // as the bundle_id, so "notes" must not turn up below.
  XClassHint hint{name, klass};
  // Class and title are set before the window is mapped, so they are already there when it becomes
  // the active window.
  XSetClassHint(driver, window, &hint);
  XStoreName(driver, window, "Notes - plain");  // WM_NAME only
  XMapWindow(driver, window);
  XFlush(driver);
  const pid_t self = ::getpid();
  ASSERT_TRUE(eventually([&] {
    const auto front = desktop->frontmost_application();
    return front && front->pid == self;
  })) << "the window manager activates the new window; its owner is this process";
  EXPECT_EQ(desktop->frontmost_application()->bundle_id, "Org.Example.Notes");
  EXPECT_EQ(desktop->focused_window_title(self, 100ms), "Notes - plain");
  EXPECT_FALSE(desktop->focused_window_title(self + 1, 100ms)) << "another process has no such window";

  // The text has characters that Latin-1 lacks, so it also shows that the title is read as UTF-8.
  // WM_NAME keeps its old value, and the new answer can therefore come only from _NET_WM_NAME.
  const std::string utf8 = "Notizen – Überblick 文档";
  // With format 8 the length counts bytes, which is what size() gives for UTF-8, not characters.
  XChangeProperty(driver, window, XInternAtom(driver, "_NET_WM_NAME", False), XInternAtom(driver, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                  static_cast<int>(utf8.size()));
  XFlush(driver);
  EXPECT_TRUE(eventually([&] { return desktop->focused_window_title(self, 100ms) == utf8; }))
      << "_NET_WM_NAME comes before WM_NAME";
  XDestroyWindow(driver, window);
  XFlush(driver);
}

// A stopped process keeps its window and its pid but answers no accessibility call, so the capture
// has to give up by its own time limit.
TEST_F(OnX11, ApplicationThatDoesNotAnswerGivesAnEmptyCaptureInTime) {
  const pid_t fixture = start_fixture("entry");
  ::kill(fixture, SIGSTOP);
  FrozenTarget target;
  // No assertion stands between the stop and the continue, so the fixture cannot be left stopped
  // by an early return. The results are checked once it runs again.
  AxElement* element = installed_input()->capture_recording_target(target);
  ::kill(fixture, SIGCONT);
  // EXPECT and not ASSERT, so that the releases below still run if a capture did come back.
  EXPECT_EQ(element, nullptr);
  if (element) element->release();
  if (target.window) target.window->release();
}

TEST_F(OnX11, DisplayThatGoesAwayStopsTheTapWithoutACrash) {
  const pid_t fixture = start_fixture("entry");
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  session.end_display();
  // Read with false, since true would ask for a new start of the tap while the test waits for its
  // end.
  ASSERT_TRUE(eventually([&] { return (qv_check_input_monitoring(false) & QV_INPUT_MONITORING_TAP_RUNNING) == 0; }));
  EXPECT_FALSE(desktop->frontmost_application());
  EXPECT_FALSE(desktop->register_hot_key(96, event_flag::kOption, [] {}));
  // Starts at -1 so that the check below proves the failed call wrote 0 and did not leave the
  // variable alone.
  std::int32_t pid = -1;
  std::uint64_t epoch = 0;
  EXPECT_FALSE(qv_capture_target_seed(&pid, &epoch));
  EXPECT_EQ(pid, 0);
  // Every other use of the lost display answers its failure.
  const std::uint32_t status = qv_check_input_monitoring(true);
  EXPECT_EQ(status & QV_INPUT_MONITORING_TAP_RUNNING, 0u);
  // A failed start is demanded only when the status says the program is trusted; without that bit
  // the status may have another reason for the tap not running.
  if (status & QV_INPUT_MONITORING_TRUSTED) EXPECT_NE(status & QV_INPUT_MONITORING_START_FAILED, 0u);
  // 18 is the code of the 1 key, so this is Control+Alt+1, a chord that is accepted while the
  // display is there. The failure comes from the lost server and not from the chord.
  const std::uint16_t key_codes[] = {18};
  const std::uint16_t modifiers[] = {shortcuts::modifier::kLeftControl | shortcuts::modifier::kLeftOption};
  EXPECT_EQ(qv_set_shortcut_chords(key_codes, modifiers, 1),
            static_cast<std::uint32_t>(QV_INPUT_MONITORING_START_FAILED));
  EXPECT_EQ(desktop->modifier_flags(), 0u);
  EXPECT_FALSE(desktop->post_paste(fixture, kOwnEventMarker));
  // This call has no result to check. What counts is that the process survives it.
  desktop->post_key_event(TapEvent{TapEventType::KeyDown, 0, 0, false, kOwnEventMarker});
  EXPECT_FALSE(desktop->write_clipboard_text("after the end"));
  // Unreadable keeps a lost display apart from a clipboard that is merely empty.
  EXPECT_EQ(desktop->read_clipboard(1024, 1s).outcome, ClipboardSnapshot::Outcome::Unreadable);
  EXPECT_FALSE(desktop->focused_window_title(fixture, 100ms));
  driver = nullptr;  // its server is gone: closing it would end the process
}

// Two keys of the keyboard that have no system key code: one without any keysym, and one whose keysym
// the settings have no code for (whichever of Pause, Print, Scroll_Lock and Menu the keymap has).
struct KeysWithoutACode {
  // 0 stands for "not found" in both fields, which is free for that use because X keycodes start
  // at 8.
  KeyCode bare = 0;
  KeyCode unnamed = 0;
};

KeysWithoutACode keys_without_a_code(Display* display) {
  KeysWithoutACode keys;
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  // The counter is an int because the highest keycode can be 255: a KeyCode is one byte and would
  // wrap to 0 instead of passing it. The loop ends at the first key without symbols.
  for (int keycode = min; keycode <= max && keys.bare == 0; ++keycode) {
    bool any = false;
    // Looks at four shift levels of the first group; one symbol on any of them rules the key out.
    for (int level = 0; level < 4; ++level)
      any = any || XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, level) != NoSymbol;
    if (!any) keys.bare = static_cast<KeyCode>(keycode);
  }
  // XKeysymToKeycode answers 0 for a keysym the keymap lacks, so the loop then moves on to the
  // next candidate. The first one found is kept.
  for (const unsigned long keysym : {XK_Pause, XK_Print, XK_Scroll_Lock, XK_Menu})
    if (keys.unnamed == 0 && !x11::virtual_key(keysym)) keys.unnamed = XKeysymToKeycode(display, keysym);
  return keys;
}

TEST_F(OnX11, KeysWithoutASystemCodeReachTheTapAsUnknownKeysAndAreNeverPosted) {
  const auto keys = keys_without_a_code(driver);
  ASSERT_NE(keys.bare, 0) << "the keymap has a keycode without symbols";
  ASSERT_NE(keys.unnamed, 0) << "the keymap has Pause, Print, Scroll_Lock or Menu";
  TapRecorder recorder;
  ASSERT_TRUE(desktop->create_key_tap(&recorder));
  for (const KeyCode keycode : {keys.bare, keys.unnamed}) {
    XTestFakeKeyEvent(driver, keycode, True, CurrentTime);
    XTestFakeKeyEvent(driver, keycode, False, CurrentTime);
  }
  // Synced, not only flushed: the server must have taken these before the posts below arrive on the
  // desktop's own connection, or it may serve that connection first.
  XSync(driver, False);
  // Codes the keyboard has no key for are not posted at all; the marked A after them is.
  desktop->post_key_event(TapEvent{TapEventType::KeyDown, vk::kUnknown, 0, false, kOwnEventMarker});
  // Dropped like the unknown code: 10 is a valid code, but no X11 key stands for it.
  desktop->post_key_event(TapEvent{TapEventType::KeyDown, 10 /* the ISO section key */, 0, false, kOwnEventMarker});
  desktop->post_key_event(TapEvent{TapEventType::KeyDown, 0 /* A */, 0, false, kOwnEventMarker});
  desktop->post_key_event(TapEvent{TapEventType::KeyUp, 0, 0, false, kOwnEventMarker});
  // Four events come from the two driven keys and two from the marked A. The A was posted last, so
  // a dropped post that did get through would already be in the list and make it longer than six.
  ASSERT_TRUE(eventually([&] { return recorder.seen().size() >= 6; }));
  const auto seen = recorder.seen();
  desktop->remove_key_tap(&recorder);
  ASSERT_EQ(seen.size(), 6u);
  // Just the fields that differ between the expected events; the flags are compared with 0 for
  // each of them.
  struct Seen {
    TapEventType type;
    std::uint16_t key_code;
    std::uint64_t user_data;
  };
  const Seen expected[] = {{TapEventType::KeyDown, vk::kUnknown, 0},    {TapEventType::KeyUp, vk::kUnknown, 0},
                           {TapEventType::KeyDown, vk::kUnknown, 0},    {TapEventType::KeyUp, vk::kUnknown, 0},
                           {TapEventType::KeyDown, 0, kOwnEventMarker}, {TapEventType::KeyUp, 0, kOwnEventMarker}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, expected[i].type) << i;
    EXPECT_EQ(seen[i].key_code, expected[i].key_code) << i;
    EXPECT_EQ(seen[i].user_data, expected[i].user_data) << i;
    EXPECT_EQ(seen[i].flags, 0u) << i;
  }
}

TEST_F(OnX11, UnknownKeysRaiseTheEpochAndLeaveTheHoldKeyWorking) {
  start_fixture("entry");
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  const auto keys = keys_without_a_code(driver);
  ASSERT_NE(keys.bare, 0);
  ASSERT_NE(keys.unnamed, 0);
  // Read before the first key is driven, since the check below is relative to it.
  const std::uint64_t before = installed_input()->interaction_epoch();
  for (const KeyCode keycode : {keys.bare, keys.unnamed}) {
    XTestFakeKeyEvent(driver, keycode, True, CurrentTime);
    XTestFakeKeyEvent(driver, keycode, False, CurrentTime);
  }
  key(XK_a, true);
  key(XK_a, false);
  // Three key-downs raise the epoch by three, from 5 to 8 for example. The three releases add
  // nothing.
  EXPECT_TRUE(eventually([&] { return installed_input()->interaction_epoch() == before + 3; }))
      << "every key-down counts, known or not";
  // The hold key is pressed after the unknown keys, to show that they leave nothing behind that
  // blocks a hold or its end.
  key(XK_Control_R, true);
  ASSERT_TRUE(eventually([&] { return core.starts() == 1; }));
  key(XK_Control_R, false);
  ASSERT_TRUE(eventually([&] { return core.finalized().size() == 1; }));
}

TEST_F(OnX11, KeyCodesTheKeyboardLacksAreRefusedAsStartFailures) {
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  // 10 is the ISO section key: a valid binding, but no X11 key stands for it.
  const std::vector<shortcuts::ShortcutBinding> bindings{
      {10, shortcuts::modifier::kLeftControl | shortcuts::modifier::kLeftOption, shortcuts::ShortcutTarget::Polish},
      {18, shortcuts::modifier::kLeftControl | shortcuts::modifier::kLeftOption, shortcuts::ShortcutTarget::Rewrite}};
  // One chord that cannot be held is enough for a failure as the answer, even though the other one
  // in the same list is held.
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), static_cast<std::uint32_t>(QV_INPUT_MONITORING_START_FAILED));
  // The tap keeps running next to the failure, so both bits are set at once.
  EXPECT_EQ(qv_check_input_monitoring(false) & (QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED),
            static_cast<std::uint32_t>(QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED));
  // the chord that has a key is held all the same: Control+Alt+1 reaches the engine
  core.set_selection("hello");
  {
    // The router reads the bindings under this same mutex. The lock ends with the block, before
    // the keys are driven that make it do so.
    std::lock_guard lock(shortcut_mutex);
    manager.replace_bindings(bindings);
  }
  for (const auto& [keysym, press] : {std::pair{XK_Control_L, true},
                                      {XK_Alt_L, true},
                                      {XK_1, true},
                                      {XK_1, false},
                                      {XK_Alt_L, false},
                                      {XK_Control_L, false}})
    key(keysym, press);
  // The modifiers and the key have to arrive as a full chord and be let go again. The engine then
  // works on the selection set above, which is why that comes first.
  EXPECT_TRUE(eventually([&] { return core.instructions().size() == 1; })) << "Control+Alt+1 polished the selection";
  EXPECT_FALSE(desktop->register_hot_key(10, event_flag::kOption, [] {}));
  EXPECT_FALSE(desktop->register_hot_key(vk::kUnknown, event_flag::kOption, [] {}));
  // An empty list lets every chord go and has nothing that could be refused, so the answer is 0
  // and the failure bit of the earlier list is cleared as well.
  EXPECT_EQ(shortcuts::hold_binding_chords({}), 0u);
  EXPECT_EQ(qv_check_input_monitoring(false) & QV_INPUT_MONITORING_START_FAILED, 0u);
}

TEST_F(OnX11, AVanishedApplicationLeavesNoTargetAndItsHandlesAnswerNothing) {
  const pid_t fixture = start_fixture("entry");
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  // These handles are kept past the end of the application, to check afterwards what a stale one
  // answers.
  FrozenTarget kept;
  AxRef element(installed_input()->capture_recording_target(kept));
  AxRef window(kept.window);
  ASSERT_TRUE(element);
  ASSERT_TRUE(window);
  std::int32_t seed_pid = 0;
  std::uint64_t seed_epoch = 0;
  // A seed is just the pid and the epoch, taken now and turned into a full target later. Here the
  // application dies in between.
  ASSERT_TRUE(qv_capture_target_seed(&seed_pid, &seed_epoch));
  ASSERT_EQ(seed_pid, fixture);

  ::kill(fixture, SIGKILL);
  int exit_status = 0;
  // The fixture is a child of this process. Until it is reaped its pid still exists as a zombie,
  // and a check for a running process could still find it.
  ASSERT_EQ(::waitpid(fixture, &exit_status, 0), fixture);
  // Either no window is active now or another application's is. Both are fine, as long as the dead
  // pid is no longer reported.
  EXPECT_TRUE(eventually([&] {
    const auto front = desktop->frontmost_application();
    return !front || front->pid != fixture;
  })) << "the window manager lets the dead window go";

  // The seed taken while it lived freezes nothing now.
  FrozenTarget late;
  late.secure = 0;
  EXPECT_EQ(installed_input()->capture_seed_target(seed_pid, seed_epoch, late), nullptr);
  EXPECT_EQ(late.window, nullptr);
  // -1 means no caret position, so nothing that looks like a usable offset is left in the failed
  // target.
  EXPECT_EQ(late.location, -1);
  EXPECT_FALSE(desktop->application_running(fixture));
  EXPECT_FALSE(desktop->focused_window_title(fixture, 100ms));
  // Handles kept from before read nothing that needs the application, within their time-outs (the
  // role and the states may still come from the accessibility library's cache).
  EXPECT_FALSE(element->pid());
  EXPECT_FALSE(window->pid());
  // Set to NoError before each read, so the check fails if a read returns nothing without saying
  // why.
  AxStatus status = AxStatus::NoError;
  EXPECT_FALSE(element->selected_range(&status));
  EXPECT_NE(status, AxStatus::NoError);
  status = AxStatus::NoError;
  EXPECT_FALSE(element->value(&status));
  EXPECT_NE(status, AxStatus::NoError);
  EXPECT_FALSE(element->screen_frame());

  // The tap goes on: a hold starts a session with nothing to insert into, and its release ends it.
  key(XK_Control_R, true);
  ASSERT_TRUE(eventually([&] { return core.starts() == 1; }));
  key(XK_Control_R, false);
  ASSERT_TRUE(eventually([&] { return core.finalized().size() == 1; }));
  auto starts = core.take_starts();
  ASSERT_EQ(starts.size(), 1u);
  // The start carries an empty target and not the vanished fixture.
  EXPECT_FALSE(starts[0].target.captured());
}

}  // namespace
}  // namespace quorvel::native

namespace quorvel::native {
namespace {

// Whether the test's own connection may grab `keysym` with `mods` and the lock variants: false
// while another client (the program, the window manager) holds that chord. A granted grab is kept
// until ungrab_from_driver.
Display* erring_display = nullptr;
// Xlib has one error handler for the whole process and calls it on the thread that reads the
// error, which may belong to another connection. Hence an atomic, and the display check in the
// handler.
std::atomic<int> access_errors{0};
// The handler that was installed before, kept to pass errors on to it and to restore it
// afterwards.
XErrorHandler program_handler = nullptr;

// Counts refused grabs of the test's own connection and passes every error on, the counted ones
// included, so the program's handling of its own connection stays as it was.
int count_access_errors(Display* display, XErrorEvent* event) {
  if (display == erring_display && event->error_code == BadAccess) ++access_errors;
  return program_handler ? program_handler(display, event) : 0;
}

// A key grab matches the modifier state exactly, so Caps Lock or Num Lock would make a plain grab
// miss. Control+Alt is 4 + 8 = 12, and with the locks (2 and 16) the four masks are 12, 14, 28 and
// 30.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

bool grab_from_driver(Display* driver, unsigned long keysym, unsigned int mods) {
  const KeyCode keycode = XKeysymToKeycode(driver, keysym);
  // Brings in errors of earlier requests before the count starts, so they are not taken for a
  // refused grab.
  XSync(driver, False);
  erring_display = driver;
  access_errors = 0;
  program_handler = XSetErrorHandler(count_access_errors);
  // XGrabKey does not report a refusal itself. It comes later as a BadAccess error, one for each
  // variant that another client holds.
  for (const unsigned int locks : kLockVariants)
    XGrabKey(driver, keycode, mods | locks, DefaultRootWindow(driver), False, GrabModeAsync, GrabModeAsync);
  // Waits until the server has answered all four grabs. Without this the count could be read, and
  // the handler put back, before the errors arrive.
  XSync(driver, False);
  XSetErrorHandler(program_handler);
  const bool granted = access_errors == 0;
  // Some variants may have been granted although others were refused. They are given back, or the
  // probe itself would keep a part of the chord from the program.
  if (!granted) {
    for (const unsigned int locks : kLockVariants) XUngrabKey(driver, keycode, mods | locks, DefaultRootWindow(driver));
    XSync(driver, False);
  }
  return granted;
}

void ungrab_from_driver(Display* driver, unsigned long keysym, unsigned int mods) {
  const KeyCode keycode = XKeysymToKeycode(driver, keysym);
  for (const unsigned int locks : kLockVariants) XUngrabKey(driver, keycode, mods | locks, DefaultRootWindow(driver));
  // The program uses another connection, so the server must have taken the ungrabs before the
  // program tries the chord again.
  XSync(driver, False);
}

using shortcuts::ShortcutBinding;
using shortcuts::ShortcutTarget;
// This and kControlAlt are the same modifiers in two vocabularies: this one for the program's
// bindings, the other for X grabs, where Mod1 is Alt.
constexpr std::uint16_t kControlOption = shortcuts::modifier::kLeftControl | shortcuts::modifier::kLeftOption;
constexpr unsigned int kControlAlt = ControlMask | Mod1Mask;

TEST_F(OnX11, ShortcutChordIsHeldReachesTheEngineAndIsLetGo) {
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  const std::vector<ShortcutBinding> bindings{{49, kControlOption, ShortcutTarget::VoiceAssistant}};
  {
    // Two separate steps make a chord work: the manager learns what it means, and
    // hold_binding_chords below grabs it from the X server. Either one alone would start nothing.
    std::lock_guard lock(shortcut_mutex);
    manager.replace_bindings(bindings);
  }
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), 0u);
  EXPECT_EQ(qv_check_input_monitoring(false) & QV_INPUT_MONITORING_START_FAILED, 0u);
  // The probe is a grab of its own. It fails while the program has the chord and then undoes
  // itself, so the keys below still reach the program.
  EXPECT_FALSE(grab_from_driver(driver, XK_space, kControlAlt)) << "the program holds Control+Alt+Space";

  for (const auto& [keysym, press] : {std::pair{XK_Control_L, true},
                                      {XK_Alt_L, true},
                                      {XK_space, true},
                                      {XK_space, false},
                                      {XK_Alt_L, false},
                                      {XK_Control_L, false}})
    key(keysym, press);
  // The assistant has to be running before the chord comes again, since the second press is meant
  // to finish it.
  ASSERT_TRUE(eventually([&] { return core.starts() == 1; }));
  EXPECT_EQ(core.take_starts()[0].mode, shortcuts::StartMode::VoiceAssistant);

  // Modifiers let go while Space is still down: while the grab holds the keyboard their releases
  // come only as core events, and the chord still completes once everything is up.
  for (const auto& [keysym, press] : {std::pair{XK_Control_L, true},
                                      {XK_Alt_L, true},
                                      {XK_space, true},
                                      {XK_Alt_L, false},
                                      {XK_Control_L, false},
                                      {XK_space, false}})
    key(keysym, press);
  ASSERT_TRUE(eventually([&] { return core.finalized().size() == 1; })) << "the second chord finishes the assistant";

  EXPECT_EQ(shortcuts::hold_binding_chords({}), 0u);
  EXPECT_TRUE(grab_from_driver(driver, XK_space, kControlAlt)) << "letting the chord go released its grab";
  // The successful probe left the test holding the chord, so it is given back.
  ungrab_from_driver(driver, XK_space, kControlAlt);
}

TEST_F(OnX11, ChordHeldByAnotherClientIsAStartFailure) {
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  // The test takes Control+Alt+3 first, so of the two bindings below the one with code 20 is
  // refused and the one with code 18, the 1 key, is free.
  ASSERT_TRUE(grab_from_driver(driver, XK_3, kControlAlt));
  const std::vector<ShortcutBinding> bindings{{18, kControlOption, ShortcutTarget::Polish},
                                              {20, kControlOption, ShortcutTarget::Rewrite}};
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), static_cast<std::uint32_t>(QV_INPUT_MONITORING_START_FAILED));
  EXPECT_EQ(qv_check_input_monitoring(false) & (QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED),
            static_cast<std::uint32_t>(QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED));
  EXPECT_FALSE(grab_from_driver(driver, XK_1, kControlAlt)) << "the chord nobody else holds is held all the same";

  ungrab_from_driver(driver, XK_3, kControlAlt);
  // The freed chord is not picked up by itself: the list has to be given again, and this time both
  // are granted.
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), 0u) << "given again, the freed chord is taken";
  EXPECT_EQ(qv_check_input_monitoring(false) & QV_INPUT_MONITORING_START_FAILED, 0u);
  // The new list replaces the old one, and a single refused chord in it brings the failure back.
  EXPECT_EQ(shortcuts::hold_binding_chords(ShortcutBinding::defaults()),
            static_cast<std::uint32_t>(QV_INPUT_MONITORING_START_FAILED))
      << "openbox holds Alt+Space, the default dictation chord";
  EXPECT_EQ(shortcuts::hold_binding_chords({}), 0u);
  EXPECT_TRUE(grab_from_driver(driver, XK_1, kControlAlt));
  ungrab_from_driver(driver, XK_1, kControlAlt);
}

TEST_F(OnX11, ChordTheWindowManagerHoldsStartsNothing) {
  const std::vector<ShortcutBinding> bindings = ShortcutBinding::defaults();
  {
    std::lock_guard lock(shortcut_mutex);
    manager.replace_bindings(bindings);
  }
  // Given before the tap exists, as the start gives them: the tap's start reports the refusal.
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), 0u);
  ASSERT_EQ(qv_check_input_monitoring(true) & (QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED),
            static_cast<std::uint32_t>(QV_INPUT_MONITORING_TAP_RUNNING | QV_INPUT_MONITORING_START_FAILED))
      << "openbox holds Alt+Space";
  // Alt+Space is openbox's; Escape closes whatever it opened. Then the held Control+Alt+Space.
  for (const auto& [keysym, press] : {std::pair{XK_Alt_L, true},
                                      {XK_space, true},
                                      {XK_space, false},
                                      {XK_Alt_L, false},
                                      {XK_Escape, true},
                                      {XK_Escape, false},
                                      {XK_Control_L, true},
                                      {XK_Alt_L, true},
                                      {XK_space, true},
                                      {XK_space, false},
                                      {XK_Alt_L, false},
                                      {XK_Control_L, false}})
    key(keysym, press);
  // Waits for at least one start, then drains the input and settles the router, so that a second,
  // unwanted start would be recorded before the count is checked.
  ASSERT_TRUE(eventually([&] { return core.starts() >= 1; }));
  installed_input()->drain();
  router->settle();
  const auto starts = core.take_starts();
  ASSERT_EQ(starts.size(), 1u) << "only the chord this program holds started something";
  EXPECT_EQ(starts[0].mode, shortcuts::StartMode::VoiceAssistant);
  EXPECT_EQ(shortcuts::hold_binding_chords({}), 0u);
}

TEST_F(OnX11, ChordsGivenBeforeTheTapAreHeldOnceItRuns) {
  const std::vector<ShortcutBinding> bindings{{19, kControlOption, ShortcutTarget::Translate}};
  EXPECT_EQ(shortcuts::hold_binding_chords(bindings), 0u);
  EXPECT_TRUE(grab_from_driver(driver, XK_2, kControlAlt)) << "nothing is held without the tap";
  // The test has to let go before the tap starts, or the tap's own grab would be refused.
  ungrab_from_driver(driver, XK_2, kControlAlt);
  ASSERT_EQ(qv_check_input_monitoring(true) & QV_INPUT_MONITORING_TAP_RUNNING, 2u);
  // The chord was given once, before the tap. Starting the tap is what grabbed it, without a
  // second call to hold_binding_chords.
  EXPECT_FALSE(grab_from_driver(driver, XK_2, kControlAlt));
  EXPECT_EQ(shortcuts::hold_binding_chords({}), 0u);
}

}  // namespace
}  // namespace quorvel::native
