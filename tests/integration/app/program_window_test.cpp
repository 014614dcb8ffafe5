// The program on a desktop: quorvel under Xvfb with openbox and a private session bus. The window
// "main" appears at its size with its minimum, closing it only hides it, the embedded page draws and
// its calls answer (a screenshot is kept in the build's ui-artifacts), a second quorvel hands its URL
// to the first (or shows the window) and ends, and the log holds only the program's own records.
// Signed in against the fake service, every screen of the page draws in the window without a page
// error or sideways overflow (each kept as a snapshot), and its actions reach the program.
#include <gtest/gtest.h>
// After gtest: X11 defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/program_session.hpp"
#include "tests/support/script_text.hpp"
#include "tests/support/wav_bytes.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class Display {
 public:
  explicit Display(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("no display");
  }
  ~Display() { XCloseDisplay(display_); }
  ::Display* get() const { return display_; }

  std::optional<unsigned long> pid_of(Window window) const {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left,
                           &data) != Success ||
        !data)
      return std::nullopt;
    const unsigned long pid = items ? *reinterpret_cast<unsigned long*>(data) : 0;
    XFree(data);
    return pid;
  }

  // The client window of process `pid` (a window with WM_NORMAL_HINTS), searched from the root.
  std::optional<Window> window_of(pid_t pid) const { return find(DefaultRootWindow(display_), pid); }

 private:
  std::optional<Window> find(Window window, pid_t pid) const {
    if (const auto owner = pid_of(window); owner && static_cast<pid_t>(*owner) == pid) {
      XSizeHints hints{};
      long supplied = 0;
      if (XGetWMNormalHints(display_, window, &hints, &supplied)) return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) found = find(children[i], pid);
    if (children) XFree(children);
    return found;
  }

  ::Display* display_;
};

bool viewable(const Display& display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display.get(), window, &attributes) && attributes.map_state == IsViewable;
}

void close_window(const Display& display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), window, False, NoEventMask, &event);
  XFlush(display.get());
}

TEST(ProgramWindow, TheMainWindowHasItsSizeAndClosingItOnlyHidesIt) {
  ProgramSession session;
  const pid_t program = session.start({});
  const Display display(session.desktop().display());
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = display.window_of(program);
    return window && viewable(display, *window);
  })) << session.log_text();

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display.get(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1080);
  EXPECT_EQ(attributes.height, 720);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display.get(), *window, &hints, &supplied));
  EXPECT_TRUE(supplied & PMinSize);
  EXPECT_EQ(hints.min_width, 860);
  EXPECT_EQ(hints.min_height, 620);

  // Centred on the 1280x800 screen.
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display.get(), *window, DefaultRootWindow(display.get()), 0, 0, &x, &y, &child);
  EXPECT_NEAR(x + 540, 640, 40);
  EXPECT_NEAR(y + 360, 400, 60);

  close_window(display, *window);
  EXPECT_TRUE(eventually([&] { return !viewable(display, *window); }));
  EXPECT_EQ(::kill(program, 0), 0) << "closing the window ended the program";

  // Starting quorvel again shows the running one's window and ends at once.
  EXPECT_EQ(session.run({}), 0);
  EXPECT_TRUE(eventually([&] { return viewable(display, *window); }));

  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
}

// The window's pixels as 0xRRGGBB, row by row.
std::vector<std::uint32_t> capture(const Display& display, Window window, int& width, int& height) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display.get(), window, &attributes)) return {};
  width = attributes.width;
  height = attributes.height;
  XImage* image = XGetImage(display.get(), window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  XDestroyImage(image);
  return pixels;
}

// Kept under the build's ui-artifacts folder for a person to look at.
void save_png(const std::vector<std::uint32_t>& pixels, int width, int height, const std::string& name) {
  std::vector<guchar> rgb;
  rgb.reserve(pixels.size() * 3);
  for (const std::uint32_t p : pixels) {
    rgb.push_back(static_cast<guchar>(p >> 16));
    rgb.push_back(static_cast<guchar>(p >> 8));
    rgb.push_back(static_cast<guchar>(p));
  }
  std::filesystem::create_directories(QUORVEL_UI_ARTIFACTS);
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
  gdk_pixbuf_save(image, (std::string(QUORVEL_UI_ARTIFACTS) + "/" + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(image);
}

TEST(ProgramWindow, ThePageDrawsFromTheEmbeddedTableAndItsCallsAnswer) {
  ProgramSession session;
  const pid_t program = session.start({});
  // The page's script ran under its policy and reached the shell: the first of its start-up calls
  // was answered (by an error code where its subsystem is still to come).
  ASSERT_TRUE(session.wait_for_log("first_command_answered command=")) << session.log_text();
  const std::regex startup_call(R"(first_command_answered command=(get_onboarding_state|check_system_permissions|)"
                                R"(get_client_capabilities|get_mac_snapshot|get_launch_at_login) ok=(true|false))");
  EXPECT_TRUE(std::regex_search(session.log_text(), startup_call)) << session.log_text();

  // Its style sheet drew the sign-in gate: the page's background colour fills most of the window.
  // (Served as "text/css; charset=utf-8" it used to be refused by WebKit, and the page drew unstyled.)
  const Display display(session.desktop().display());
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] { return (window = display.window_of(program)).has_value(); }));
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  const auto page_background = [&] {
    pixels = capture(display, *window, width, height);
    return std::count(pixels.begin(), pixels.end(), 0xf5f3eeu);
  };
  EXPECT_TRUE(eventually([&] { return page_background() > static_cast<long>(pixels.size() / 4); }))
      << page_background() << " of " << pixels.size() << " pixels in the page's background";
  save_png(pixels, width, height, "gtk-window-gate.png");
  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
}

TEST(ProgramWindow, ASecondInstanceForwardsItsUrlAndTheLogKeepsOnlyOwnRecords) {
  ProgramSession session;
  const pid_t program = session.start({});
  ASSERT_TRUE(session.wait_for_log("application_ready")) << session.log_text();

  const std::string url = "com.halvenmoor.quorvel.macos.auth://apple/callback?code=secret-code-123";
  EXPECT_EQ(session.run({url}), 0);
  EXPECT_TRUE(session.wait_for_log("urls_opened count=1")) << session.log_text();

  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
  const std::string log = session.log_text();
  EXPECT_NE(log.find("application_exit"), std::string::npos);
  EXPECT_LE(log.size(), 40000u);
  EXPECT_EQ(log.find("secret-code-123"), std::string::npos);  // an opened URL's content is never logged
  std::istringstream lines(log);
  const std::regex own(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[quorvel\]\[(trace|debug|info|warning|error|critical)\] [a-z_0-9]+( .*)?$)");
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, own)) << line;
}

// `seconds` of a tone at 16 kHz mono, as a recording a person picks to transcribe.
void write_recording(const std::filesystem::path& path, int seconds) {
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < 16'000 * seconds; ++i)
    put16(pcm, static_cast<std::uint16_t>(
                   static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * i / 16'000))));
  const std::vector<std::uint8_t> wav = wav_file(1, 1, 16'000, 16, pcm);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
}

// The screens' own test: quorvel-program-service in its GTK window against the fake service, the
// stand-in user signed in and the guide done, with tests/integration/app/window_screens.js run in
// the page and the page's DOM check of ui/tools/overflow-check.js handed to it.
TEST(ProgramWindowScreens, EveryScreenDrawsSignedInAndItsActionsReachTheProgram) {
  ProgramSession session;
  int service_pipe[2];
  ASSERT_EQ(::pipe2(service_pipe, O_CLOEXEC), 0);
  const pid_t service = ProgramSession::spawn({QUORVEL_FAKE_SERVICE, "--stand-in"}, service_pipe[1]);
  ::close(service_pipe[1]);
  const int service_out = ::dup(service_pipe[0]);  // kept open while the service runs
  session.adopt_output(service_pipe[0]);
  const std::string origin = session.line();
  const std::string account = session.line();
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  ASSERT_TRUE(account.starts_with("account-session ")) << account;

  const std::filesystem::path first = session.home() / "first.wav";
  const std::filesystem::path second = session.home() / "second.wav";
  write_recording(first, 2);
  write_recording(second, 3);
  const std::string source = QUORVEL_SOURCE_DIR;
  const std::string options = "{\"overflowProblems\": " + read_page_script(source + "/ui/tools/overflow-check.js") +
                              ",\n\"recordings\": " + json::Value::array({first.string(), second.string()}).dump() +
                              "}";
  const std::vector<std::pair<const char*, std::string>> environment{
      {"QUORVEL_PROGRAM_SERVICE_ORIGIN", origin},
      {"QUORVEL_DEV_ACCOUNT_SESSION", account.substr(std::string("account-session ").size())},
      {"QUORVEL_PROGRAM_ONBOARDED", "1"},
      {"QUORVEL_PROGRAM_PAGE_SCRIPT", source + "/tests/integration/app/window_screens.js"},
      {"QUORVEL_PROGRAM_PAGE_OPTIONS", options},
      {"QUORVEL_PAGE_SNAPSHOTS", QUORVEL_UI_ARTIFACTS},
      {"BROWSER", "true"}};
  for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);
  int program_pipe[2];
  ASSERT_EQ(::pipe2(program_pipe, O_CLOEXEC), 0);
  const pid_t program = ProgramSession::spawn({QUORVEL_PROGRAM_SERVICE}, program_pipe[1]);
  ::close(program_pipe[1]);
  for (const auto& [name, value] : environment) ::unsetenv(name);
  session.adopt_output(program_pipe[0]);

  std::string line;
  std::vector<std::string> snapshots;
  for (int i = 0; i < 100 && !line.starts_with("result ") && !line.starts_with("error "); ++i) {
    line = session.line(std::chrono::seconds(180));
    if (line.starts_with("snapshot ")) snapshots.push_back(line.substr(9));
  }
  ASSERT_TRUE(line.starts_with("result ")) << line << "\n" << session.log_text();
  const json::Value seen = json::parse(line.substr(7));
  SCOPED_TRACE(seen.dump());

  EXPECT_EQ(seen.at("problems"), json::Value::array());
  const std::vector<std::string> screens{"home",
                                         "text",
                                         "settings",
                                         "settings-system",
                                         "models",
                                         "account",
                                         "vocabulary",
                                         "vocabulary-added",
                                         "snippets",
                                         "styles",
                                         "history",
                                         "history-files",
                                         "history-files-completed"};
  for (const std::string& screen : screens) {
    EXPECT_EQ(seen.at("overflow").at(screen), json::Value::array()) << screen;
    const std::filesystem::path kept = std::filesystem::path(QUORVEL_UI_ARTIFACTS) / ("gtk-window-" + screen + ".png");
    EXPECT_TRUE(std::filesystem::is_regular_file(kept) && std::filesystem::file_size(kept) > 0) << kept;
  }
  EXPECT_EQ(snapshots.size(), screens.size());

  const json::Value& history = seen.at("historySaving");
  EXPECT_EQ(history.at("before"), true);
  EXPECT_EQ(history.at("stored"), (json::Value{{"ok", false}})) << "the switch in Settings reached the store";
  EXPECT_EQ(history.at("restored"), (json::Value{{"ok", true}}));
  EXPECT_EQ(seen.at("vocabulary").at("shown"), "quor vel → Quorvel");
  EXPECT_EQ(seen.at("vocabulary").at("stored"), json::Value::array({"Quorvel"}));
  EXPECT_EQ(seen.at("submitted"), (json::Value{{"ok", nullptr}}));
  EXPECT_NE(std::find(seen.at("tasks").begin(), seen.at("tasks").end(), json::Value("completed")),
            seen.at("tasks").end());

  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
  ::kill(service, SIGTERM);
  ProgramSession::wait_exit(service);
  ::close(service_out);
}

}  // namespace
}  // namespace quorvel::testing
