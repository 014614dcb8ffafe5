// The overlay, the capsule and the file pickers on a real X server: Xvfb with openbox, the GTK
// fixture as the application being dictated into, and clicks driven with XTest. The oracles are the
// window manager's _NET_ACTIVE_WINDOW, the server's input focus, the fixture's focused element read
// through AT-SPI, the window attributes and pixels read back from the server, and the reports the
// windows send to the core.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/desktop/desktop.hpp"
#include "native/desktop/x11/x11_desktop.hpp"
#include "native/presentation/core_callbacks.hpp"
#include "native/presentation/presenters.hpp"
#include "native/qv.h"
#include "tests/support/scoped_desktop.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include "tests/support/x11_session.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;

// Runs the main loop of this thread (the windows' thread) until `done` or the time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {}
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

struct Reports {
  std::mutex mutex;
  std::vector<std::uint64_t> copies;
  std::vector<std::array<std::uint64_t, 3>> actions;
  std::vector<std::array<std::int64_t, 3>> positions;
};

// One desktop session for the whole suite: GTK opens one display per process and cannot let go of
// it safely once a file chooser has run, so the display lives until the process ends.
class PresentationOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new testing::X11Session();
    fixture = session->start_fixture("entry");
    desktop = new std::shared_ptr<Desktop>(x11::open_x11_desktop(session->display().c_str()));
    if (!*desktop) throw std::runtime_error("no X11 desktop");
    driver = XOpenDisplay(session->display().c_str());
    // This process's own windows stay off the accessibility bus: only the fixture is read there.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The choosers read settings and files without the session's services, and the end of the
    // session bus does not end this process (its connection would raise SIGTERM when it closes).
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK does not open the display");
    // The fonts load once here, not inside the first test's window: on a busy sanitizer build that
    // load alone can outlast a window's time on screen.
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_text(layout, "Ready \u5c31\u7eea", -1);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    g_object_unref(layout);
    g_object_unref(context);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }

  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
    if (driver) XCloseDisplay(driver);
    driver = nullptr;
    delete session;  // GDK's connection dies with the server; nothing reads it any more
    session = nullptr;
  }

  PresentationOnX11() {
    observed = PresentationReports{
        [this](std::uint32_t display, std::int64_t x, std::int64_t y) {
          std::lock_guard lock(reports.mutex);
          reports.positions.push_back({static_cast<std::int64_t>(display), x, y});
        },
        [this](std::uint64_t task) {
          std::lock_guard lock(reports.mutex);
          reports.copies.push_back(task);
        },
        [this](std::uint64_t id, std::uint64_t revision, std::uint8_t action) {
          std::lock_guard lock(reports.mutex);
          reports.actions.push_back({id, revision, action});
        },
    };
    PlatformParts parts;
    parts.reports = observed;
    platform.emplace(std::move(parts));
    EXPECT_TRUE(pump_until([&] { return active_pid() == fixture; })) << "the fixture is the active window";
    EXPECT_TRUE(pump_until([&] { return static_cast<bool>(AxRef(focused_element())); }))
        << "the fixture's entry is readable";
    focus_before = input_focus();
    element_before = AxRef(focused_element());
  }

  ~PresentationOnX11() override {
    (*platform)->close_presenters();
    platform.reset();
    pump_for(50ms);
  }

  Presenters& presenters() { return (*platform)->presenters(); }

  std::int32_t active_pid() {
    const auto front = (*desktop)->frontmost_application();
    return front ? front->pid : -1;
  }

  AxElement* focused_element() {
    AxRef app = (*desktop)->application_element(fixture, 2s);
    return app ? app->focused_ui_element() : nullptr;
  }

  Window input_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(driver, &focus, &revert);
    return focus;
  }

  // The focus is where it was: the same active window, X input focus and focused element.
  void expect_focus_kept(const char* when) {
    EXPECT_EQ(active_pid(), fixture) << when;
    EXPECT_EQ(input_focus(), focus_before) << when;
    AxRef now(focused_element());
    ASSERT_TRUE(now) << when;
    EXPECT_TRUE(now->same_as(*element_before.get())) << when;
    EXPECT_EQ(now->role().value_or(""), "AXTextField") << when;
  }

  struct Placed {
    bool override_redirect = false;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
  };

  Placed placed(GtkWidget* widget) {
    Placed p;
    if (widget == nullptr || gtk_widget_get_window(widget) == nullptr) return p;
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(driver, xid, &attributes)) return p;
    Window child = 0;
    XTranslateCoordinates(driver, xid, DefaultRootWindow(driver), 0, 0, &p.x, &p.y, &child);
    p.override_redirect = attributes.override_redirect;
    p.viewable = attributes.map_state == IsViewable;
    p.width = attributes.width;
    p.height = attributes.height;
    return p;
  }

  // The colour of a root-window pixel, as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(driver, DefaultRootWindow(driver), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFFul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(driver, -1, x, y, CurrentTime);
    XFlush(driver);
    pump_for(60ms);
    XTestFakeButtonEvent(driver, 1, True, CurrentTime);
    XFlush(driver);
    pump_for(30ms);
    XTestFakeButtonEvent(driver, 1, False, CurrentTime);
    XFlush(driver);
  }

  static inline testing::X11Session* session = nullptr;
  static inline pid_t fixture = -1;
  static inline std::shared_ptr<Desktop>* desktop = nullptr;
  static inline Display* driver = nullptr;
  Window focus_before = 0;
  AxRef element_before;
  Reports reports;
  PresentationReports observed;  // into `reports`
  std::optional<ScopedPlatform> platform;
};

bool near_colour(unsigned long value, int r, int g, int b, int tolerance = 6) {
  const int vr = static_cast<int>((value >> 16) & 0xFF);
  const int vg = static_cast<int>((value >> 8) & 0xFF);
  const int vb = static_cast<int>(value & 0xFF);
  return std::abs(vr - r) <= tolerance && std::abs(vg - g) <= tolerance && std::abs(vb - b) <= tolerance;
}

TEST_F(PresentationOnX11, TheRecordingPillSitsWhereTheLayoutSaysAndLeavesTheFocusAlone) {
  qv_configure_overlay(R"({"uiLanguage":"en-US","showIdleAnchor":false})");
  qv_overlay_state(2, 7);
  for (int i = 0; i < 20; ++i) qv_overlay_level(7, 1.0f);
  auto& overlay = presenters().overlay;
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; })) << "the pill is mapped";
  pump_for(400ms);  // the bars rise and the window is drawn

  const Placed p = placed(overlay.window_widget());
  EXPECT_TRUE(p.override_redirect);
  // 88 × 28, centred, 16 above the bottom of the 1280 × 800 work area.
  EXPECT_EQ(p.width, 88);
  EXPECT_EQ(p.height, 28);
  EXPECT_EQ(p.x, 596);
  EXPECT_EQ(p.y, 800 - 16 - 28);
  const auto frame = overlay.root_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->x, p.x);
  EXPECT_EQ(frame->y, p.y);

  // The pill's fill beside the bars, a bar in the middle row, and outside the rounded corner the root.
  EXPECT_TRUE(near_colour(pixel(p.x + 8, p.y + 14), 37, 36, 33)) << std::hex << pixel(p.x + 8, p.y + 14);
  EXPECT_TRUE(near_colour(pixel(p.x + 16, p.y + 14), 242, 242, 242)) << std::hex << pixel(p.x + 16, p.y + 14);
  EXPECT_FALSE(near_colour(pixel(p.x, p.y), 37, 36, 33)) << "the corner is cut away";
  expect_focus_kept("while recording");

  qv_overlay_state(0, 7);
  EXPECT_TRUE(pump_until([&] { return !placed(overlay.window_widget()).viewable; })) << "idle hides it";
  expect_focus_kept("after hiding");
}

TEST_F(PresentationOnX11, AClickOnTheKeptResultCopiesItWithoutTakingTheFocus) {
  qv_configure_overlay(R"({"uiLanguage":"en-US"})");
  qv_overlay_state(9, 12);
  auto& overlay = presenters().overlay;
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; }));
  pump_for(200ms);
  const Placed p = placed(overlay.window_widget());
  click(p.x + p.width / 2, p.y + p.height / 2);
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(reports.mutex);
    return !reports.copies.empty();
  }));
  {
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(reports.copies, std::vector<std::uint64_t>{12});
  }
  pump_for(200ms);
  expect_focus_kept("after the click");
}

TEST_F(PresentationOnX11, TheCapsuleTakesClicksOnItsButtonsAndStepsTheOverlayAside) {
  qv_overlay_state(2, 3);
  auto& overlay = presenters().overlay;
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; }));

  qv_capsule_update(R"({"id":5,"revision":1,"family":"recovery","body":"hello there","english":true,"replace":false,)"
                    R"("primaryEnabled":false,"error":false,"busy":0,"visible":true})");
  auto& capsule = presenters().capsule;
  ASSERT_TRUE(pump_until([&] { return placed(capsule.window_widget()).viewable; })) << "the capsule is mapped";
  EXPECT_TRUE(pump_until([&] { return !placed(overlay.window_widget()).viewable; })) << "the overlay steps aside";
  pump_for(200ms);

  const Placed p = placed(capsule.window_widget());
  EXPECT_TRUE(p.override_redirect);
  const auto frame = capsule.root_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(p.x, frame->x);
  EXPECT_EQ(p.y, frame->y);
  EXPECT_EQ(p.width, frame->width);
  EXPECT_EQ(p.height, frame->height);
  // Centred, 14 above the bottom of the work area.
  EXPECT_EQ(p.x, (1280 - p.width) / 2);
  EXPECT_EQ(p.y + p.height, 800 - 14);
  expect_focus_kept("with the capsule shown");

  const CapsuleButton* copy = nullptr;
  for (const auto& b : capsule.model().buttons())
    if (b.action == kCapsuleCopy) copy = &b;
  ASSERT_NE(copy, nullptr);
  click(p.x + static_cast<int>(copy->rect.x + copy->rect.width / 2), p.y + static_cast<int>(copy->rect.y + 14));
  EXPECT_TRUE(pump_until([&] {
    std::lock_guard lock(reports.mutex);
    return !reports.actions.empty();
  }));
  {
    std::lock_guard lock(reports.mutex);
    ASSERT_EQ(reports.actions.size(), 1u);
    EXPECT_EQ(reports.actions[0], (std::array<std::uint64_t, 3>{5, 1, 1}));
  }
  pump_for(200ms);
  expect_focus_kept("after clicking Copy");

  qv_capsule_hide();
  EXPECT_TRUE(pump_until([&] { return !placed(capsule.window_widget()).viewable; }));
  EXPECT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; })) << "the overlay returns";
  expect_focus_kept("after hiding the capsule");
}

TEST_F(PresentationOnX11, DraggingTheIdleOverlayReportsItsPlaceInWorkAreaCoordinates) {
  qv_configure_overlay(R"({"showIdleAnchor":true,"overlayShortcut":"Ctrl"})");
  qv_overlay_state(0, 1);
  auto& overlay = presenters().overlay;
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; }));
  const Placed anchor = placed(overlay.window_widget());
  // The 40 × 12 anchor, centred, 16 above the bottom.
  EXPECT_EQ(anchor.width, 40);
  EXPECT_EQ(anchor.height, 12);
  EXPECT_EQ(anchor.x, 620);
  EXPECT_EQ(anchor.y, 800 - 16 - 12);

  // Hovering widens it to the pill; then it is dragged 100 to the left and 50 up.
  XTestFakeMotionEvent(driver, -1, 640, anchor.y + 6, CurrentTime);
  XFlush(driver);
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).width == 88; })) << "the hover widens it";
  const Placed pill = placed(overlay.window_widget());
  XTestFakeButtonEvent(driver, 1, True, CurrentTime);
  XFlush(driver);
  pump_for(50ms);
  for (int step = 1; step <= 10; ++step) {
    XTestFakeMotionEvent(driver, -1, 640 - 10 * step, anchor.y + 6 - 5 * step, CurrentTime);
    XFlush(driver);
    pump_for(20ms);
  }
  XTestFakeButtonEvent(driver, 1, False, CurrentTime);
  XFlush(driver);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(reports.mutex);
    return !reports.positions.empty();
  }));
  const auto screen = overlay.presentation_screen();
  ASSERT_TRUE(screen);
  {
    std::lock_guard lock(reports.mutex);
    // x: the pill's centre less 20 from the work area's left; y: its bottom above the work area's.
    EXPECT_EQ(reports.positions[0],
              (std::array<std::int64_t, 3>{static_cast<std::int64_t>(screen->number), 640 - 100 - 20, 16 + 50}));
  }
  const Placed moved = placed(overlay.window_widget());
  EXPECT_EQ(moved.x, pill.x - 100);
  EXPECT_EQ(moved.y, pill.y - 50);
  expect_focus_kept("after the drag");
}

TEST_F(PresentationOnX11, TheTargetElementsFrameChoosesTheDisplay) {
  AxRef element(focused_element());
  ASSERT_TRUE(element);
  const auto frame = element->screen_frame();
  ASSERT_TRUE(frame) << "the entry's position and size are readable";
  EXPECT_GT(frame->width, 0);
  EXPECT_GT(frame->height, 0);
  EXPECT_GE(frame->x, 0);
  EXPECT_LT(frame->x + frame->width, 1280 + 1);

  qv_overlay_target(nullptr, element.get());  // retains the handle until it is used
  qv_overlay_target(nullptr, nullptr);        // the pointer's display
  qv_overlay_state(1, 2);
  auto& overlay = presenters().overlay;
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; }));
  const auto screen = overlay.presentation_screen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(overlay.model().presentation_display(), screen->number);
  EXPECT_NE(screen->number, 0u);
  expect_focus_kept("with the dots showing");
}

TEST_F(PresentationOnX11, ATerminalPillHidesItselfAndReportsTheTimeOut) {
  bool suppressed = false;
  CapsuleWindow capsule(
      Clock::system(), observed, [this] { return presenters().overlay.presentation_screen(); },
      // Long enough that a loaded machine still sees the pill before it times out.
      [&](bool s) { suppressed = s; }, CapsuleTimings{3000ms, 10000ms, 16ms});
  capsule.update(R"({"id":9,"revision":1,"family":"terminal","english":true,"visible":true})");
  ASSERT_TRUE(pump_until([&] { return placed(capsule.window_widget()).viewable; }));
  EXPECT_TRUE(suppressed);
  const Placed p = placed(capsule.window_widget());
  EXPECT_EQ(p.height, 36);
  EXPECT_GE(p.width, 104);
  EXPECT_LE(p.width, 240);
  EXPECT_TRUE(pump_until([&] { return !placed(capsule.window_widget()).viewable; })) << "the pill times out";
  EXPECT_FALSE(suppressed);
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.actions, (std::vector<std::array<std::uint64_t, 3>>{{9, 1, 4}}));
}

TEST_F(PresentationOnX11, TheTickHidesItselfAfterItsTime) {
  // Long enough that a loaded machine still sees the tick before it hides: the first showing of a
  // window can take longer than the product's time on a busy sanitizer build.
  OverlayWindow overlay(Clock::system(), observed, OverlayTimings{.succeeded = 3000ms});
  overlay.apply_state(6, 4);
  ASSERT_TRUE(pump_until([&] { return placed(overlay.window_widget()).viewable; }));
  EXPECT_TRUE(pump_until([&] { return !placed(overlay.window_widget()).viewable; })) << "back to idle, hidden";
  EXPECT_EQ(overlay.model().state(), 0);
}

// The choosers are driven from inside this process, as the user would: a dialog runs its own loop on
// this thread, so a timer on that loop finds the open dialog, checks it, chooses and confirms.
GtkFileChooser* open_chooser() {
  GtkFileChooser* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_FILE_CHOOSER(w->data);
  g_list_free(windows);
  return found;
}

bool filter_passes(GtkFileFilter* filter, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename();
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
  info.filename = path.c_str();
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

// Calls a picker on another thread (it waits for this thread's loop) while `step` drives the dialog;
// `step` answers true once it has answered the dialog, false to be called again on the next tick.
class PickerRun {
 public:
  PickerRun(std::function<char*()> pick, std::function<bool(GtkFileChooser*)> step) : step_(std::move(step)) {
    source_ = g_timeout_add(
        20,
        +[](gpointer self) -> gboolean {
          auto* me = static_cast<PickerRun*>(self);
          GtkFileChooser* chooser = open_chooser();
          if (chooser == nullptr || me->answered_) return G_SOURCE_CONTINUE;
          me->answered_ = me->step_(chooser);
          return G_SOURCE_CONTINUE;
        },
        this);
    caller_ = std::thread([this, pick = std::move(pick)] {
      answer_ = pick();
      returned_ = true;
    });
  }
  ~PickerRun() {
    // A dialog the step never answered is cancelled, so that the caller returns.
    pump_until(
        [&] {
          if (GtkFileChooser* chooser = open_chooser(); chooser && !returned_)
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
          return returned_.load();
        },
        std::chrono::seconds(30));
    g_source_remove(source_);
    if (caller_.joinable()) caller_.join();
    if (answer_) qv_free_bytes(answer_);
  }

  // Waits for the picker's answer; nothing when it answered null or did not return.
  std::optional<nlohmann::json> answer() {
    if (!pump_until([&] { return returned_.load(); }, std::chrono::seconds(30))) return std::nullopt;
    if (answer_ == nullptr) return std::nullopt;
    return nlohmann::json::parse(answer_.load());
  }

 private:
  std::function<bool(GtkFileChooser*)> step_;
  bool answered_ = false;
  guint source_ = 0;
  std::atomic<char*> answer_{nullptr};
  std::atomic<bool> returned_{false};
  std::thread caller_;
};

TEST_F(PresentationOnX11, TheAudioPickerOffersAudioFilesAndAnswersTheChosenPaths) {
  const std::filesystem::path dir = session->runtime_dir() + "/media";
  std::filesystem::create_directories(dir);
  for (const char* name : {"one.wav", "two.MP3", "notes.txt"}) std::ofstream(dir / name) << "x";

  bool checked = false;
  int ticks = 0;
  PickerRun run(qv_pick_audio_files, [&](GtkFileChooser* chooser) {
    if (!checked) {
      checked = true;
      EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
      GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
      EXPECT_NE(filter, nullptr);
      if (filter) {
        for (const char* name : {"/a/b.wav", "/a/b.MP3", "/a/b.m4a", "/a/b.Aac"})
          EXPECT_TRUE(filter_passes(filter, name)) << name;
        for (const char* name : {"/a/b.txt", "/a/b.wav.txt", "/a/b.flac"})
          EXPECT_FALSE(filter_passes(filter, name)) << name;
      }
      gtk_file_chooser_set_current_folder(chooser, dir.c_str());
    }
    // The folder loads asynchronously: select everything the filter shows until both files are there.
    gtk_file_chooser_select_all(chooser);
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    const guint n = g_slist_length(names);
    g_slist_free_full(names, g_free);
    if (n != 2 && ++ticks < 500) return false;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    return true;
  });
  const auto answer = run.answer();
  ASSERT_TRUE(answer);
  auto chosen = answer->get<std::vector<std::string>>();
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::string>{(dir / "one.wav").string(), (dir / "two.MP3").string()}));
}

TEST_F(PresentationOnX11, CancelledPickersAnswerAnEmptyListAndTheCancelledStatus) {
  const auto cancel = [](GtkFileChooser* chooser) {
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    return true;
  };
  {
    PickerRun run(qv_pick_audio_files, cancel);
    EXPECT_EQ(run.answer(), nlohmann::json::array());
  }
  {
    std::string title;
    PickerRun run([] { return qv_save_import_template_path("Save template", "terms.xlsx", "xlsx"); },
                  [&](GtkFileChooser* chooser) {
                    title = gtk_window_get_title(GTK_WINDOW(chooser));
                    return cancel(chooser);
                  });
    EXPECT_EQ(run.answer(), nlohmann::json({{"status", "cancelled"}}));
    EXPECT_EQ(title, "Save template");
  }
}

TEST_F(PresentationOnX11, TheSavePickerAnswersTheFolderAndNameChosen) {
  const std::filesystem::path dir = session->runtime_dir() + "/out";
  std::filesystem::create_directories(dir);
  std::string name;
  int ticks = 0;
  PickerRun run([] { return qv_save_import_template_path("Save template", "terms.xlsx", "xlsx"); },
                [&](GtkFileChooser* chooser) {
                  if (ticks++ == 0) {
                    char* current = gtk_file_chooser_get_current_name(chooser);
                    name = current ? current : "";
                    g_free(current);
                    gtk_file_chooser_set_current_folder(chooser, dir.c_str());
                    return false;
                  }
                  char* folder = gtk_file_chooser_get_current_folder(chooser);
                  const bool there = folder && dir == folder;
                  g_free(folder);
                  if (!there && ticks < 500) return false;
                  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                  return true;
                });
  EXPECT_EQ(run.answer(), nlohmann::json({{"status", "selected"}, {"path", (dir / "terms.xlsx").string()}}));
  EXPECT_EQ(name, "terms.xlsx");
}

}  // namespace
}  // namespace quorvel::native
