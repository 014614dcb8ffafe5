// The dispatcher through the page bridge of both window shells, as the page reaches it: the real
// program's WebShell driven by headless Chromium, and GtkShell's WebKitGTK view under Xvfb (the
// program's own start-up and run with a harness that runs the page script in the view). The same
// cases in both: an unknown name, undecodable arguments, a lone surrogate in a text, an optional
// argument absent and null, a sync, an async and a blocking command, the overlay's preview, the
// events of three saves in order, and calls in flight at once (for WebShell also from two pages).
// In GtkShell also a retained recording, read, played and seeked in as the page does it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/program_session.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wav_bytes.hpp"
// X11 after the rest: its macros (None, Bool) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel::testing {
namespace {

const std::string kScenarios = std::string(QUORVEL_SOURCE_DIR) + "/tests/integration/app/bridge_scenarios.js";

json::Value reply_ok(const json::Value& value) { return json::Value{{"ok", value}}; }
json::Value reply_err(const json::Value& value) { return json::Value{{"err", value}}; }

// What the page saw in mode "main", the same through either shell.
void expect_dispatcher_cases(const json::Value& seen) {
  EXPECT_EQ(seen.at("unknown"), reply_err("Command copy_results not found"));
  EXPECT_EQ(seen.at("otherCase"), reply_err("Command Copy_result not found"));
  EXPECT_EQ(seen.at("missingKey"),
            reply_err("invalid args `text` for command `copy_result`: command copy_result missing required key text"));
  EXPECT_EQ(seen.at("wrongType"),
            reply_err("invalid args `text` for command `copy_result`: invalid type: integer, expected a string"));
  EXPECT_EQ(seen.at("loneSurrogate"), reply_ok(nullptr));
  EXPECT_EQ(seen.at("extraKey"), reply_ok(nullptr));
  EXPECT_EQ(seen.at("optionalAbsent"), seen.at("optionalNull"));
  EXPECT_EQ(seen.at("optionalWrong"), reply_err("invalid args `expectedSession` for command `stop_recording`: invalid "
                                                "type: string, expected an unsigned integer"));
  EXPECT_EQ(seen.at("sync"), reply_ok(true));
  EXPECT_EQ(seen.at("async"), reply_err("PROVIDER_NOT_FOUND"));
  EXPECT_EQ(seen.at("asyncBlocking").at("ok").at("state"), "notInstalled");
  EXPECT_EQ(seen.at("appInfo").at("ok").at("name"), "阔维");
  EXPECT_EQ(seen.at("appInfo").at("ok").at("version"), "1.0.4");
  EXPECT_EQ(seen.at("preview"), reply_ok(nullptr));

  const json::Value& events = seen.at("events");
  const json::Value& saved = events.at("saved");
  ASSERT_EQ(saved.size(), 3u) << events.dump();
  EXPECT_TRUE(saved[0].is_number_unsigned() && saved[0] < saved[1] && saved[1] < saved[2]) << events.dump();
  EXPECT_EQ(events.at("heard"), saved) << "each save's event, once and in the order of the saves";

  const json::Value& in_flight = seen.at("inFlight");
  ASSERT_FALSE(in_flight.contains("refused")) << in_flight.dump();
  EXPECT_EQ(in_flight.at("meanwhile"), reply_ok(true));
  EXPECT_EQ(in_flight.at("answeredBeforeCancel"), false) << "the capture was still in flight";
  EXPECT_EQ(in_flight.at("cancelled"), reply_ok(nullptr));
  EXPECT_EQ(in_flight.at("capture"),
            reply_ok(json::Value{{"settings", nullptr}, {"errorCode", nullptr}, {"cancelled", true}}));
}

// Whether a window named `name` is mapped on the display, among the root's children (where the
// overlay's override-redirect window lives).
bool mapped_window(const std::string& display, const std::string& name) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* title = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(x, children[i], &title) && title) {
        found =
            name == title && XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable;
        XFree(title);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(x);
  return found;
}

// The desktop session's clipboard text, read as another program reads it.
std::string clipboard() {
  TempDir scratch;
  const ToolRun read = run_tool({"xclip", {"-o", "-selection", "clipboard"}, {}, {}, ""}, scratch.path());
  std::string text;
  for (std::size_t i = 0; i < read.lines.size(); ++i) text += (i ? "\n" : "") + read.lines[i];
  return text;
}

TEST(ShellBridge, WebShellInChromium) {
  ProgramSession session;
  const pid_t program = session.start({"--web-shell"});
  const std::string line = session.line();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})")))
      << line << "\n"
      << session.log_text();
  TempDir scratch;
  const ToolRun pages = run_tool(
      {QUORVEL_NODE,
       {std::string(QUORVEL_SOURCE_DIR) + "/tests/integration/app/bridge_pages.mjs", QUORVEL_UI_DIR, match[0], "main"},
       {},
       {},
       ""},
      scratch.path());
  ASSERT_EQ(pages.exit_code, 0) << session.log_text();
  ASSERT_FALSE(pages.lines.empty());
  const json::Value seen = json::parse(pages.lines.back());
  expect_dispatcher_cases(seen);
  EXPECT_EQ(clipboard(), "  dictated text  ") << "copy_result copies the text untrimmed";

  const json::Value& two = seen.at("twoPages");
  EXPECT_EQ(two.at("cancel").at("meanwhile"), reply_ok(true));
  EXPECT_EQ(two.at("cancel").at("cancelled"), reply_ok(nullptr));
  EXPECT_EQ(two.at("capture").at("capture"),
            reply_ok(json::Value{{"settings", nullptr}, {"errorCode", nullptr}, {"cancelled", true}}))
      << "the capture's answer reached the page that asked for it";

  ::kill(program, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
}

TEST(ShellBridge, GtkShellUnderXvfb) {
  ProgramSession session;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t probe =
      ProgramSession::spawn({QUORVEL_BRIDGE_PROBE, "--script", kScenarios, R"({"mode":"main"})"}, out[1]);
  ::close(out[1]);
  session.adopt_output(out[0]);
  std::string line;
  for (int i = 0; i < 50 && !line.starts_with("result ") && !line.starts_with("error "); ++i)
    line = session.line(std::chrono::seconds(120));
  ASSERT_TRUE(line.starts_with("result ")) << line << "\n" << session.log_text();
  expect_dispatcher_cases(json::parse(line.substr(7)));
  EXPECT_EQ(clipboard(), "  dictated text  ") << "copy_result copies the text untrimmed";
  EXPECT_TRUE(mapped_window(session.desktop().display(), "quorvel-overlay")) << "the placement preview shows";
  // The screen as it is now, kept for a person to look at.
  std::filesystem::create_directories(QUORVEL_UI_ARTIFACTS);
  TempDir scratch;
  run_tool({"ffmpeg",
            {"-loglevel", "error", "-y", "-f", "x11grab", "-i", session.desktop().display(), "-frames:v", "1",
             std::string(QUORVEL_UI_ARTIFACTS) + "/shell-bridge-gtk.png"},
            {},
            {},
            ""},
           scratch.path());

  ::kill(probe, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(probe), 0);
}

// A click of the first mouse button at (x, y) of the display's screen, as a person makes it.
void click(const std::string& display, int x, int y) {
  Display* x11 = XOpenDisplay(display.c_str());
  ASSERT_NE(x11, nullptr);
  XTestFakeMotionEvent(x11, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x11, 1, True, CurrentTime);
  XTestFakeButtonEvent(x11, 1, False, CurrentTime);
  XSync(x11, False);
  XCloseDisplay(x11);
}

// WebKitGTK's player loads no custom scheme: the page reads a recording through the asset scheme
// into a Blob. Here the policy lets it, the scheme answers the page's origin in 4 MiB ranges, and
// the Blob plays, pauses and plays on from where it was seeked to, on a sound server of the test's.
TEST(ShellBridge, GtkShellPlaysARetainedRecordingAndSeeksInIt) {
  ProgramSession session;
  TempDir scratch;
  PulseServer pulse(scratch.path() / "pulse");
  // 150 s of a tone, 16 kHz mono as the dictation keeps it: two ranges of the scheme.
  constexpr int kRate = 16'000;
  constexpr int kSeconds = 150;
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < kRate * kSeconds; ++i)
    put16(pcm, static_cast<std::uint16_t>(
                   static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * i / kRate))));
  const std::vector<std::uint8_t> wav = wav_file(1, 1, kRate, 16, pcm);
  const std::filesystem::path recording = scratch.path() / "recording.wav";
  std::ofstream(recording, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  ::setenv("QUORVEL_PROBE_RECORDING", recording.c_str(), 1);
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t probe =
      ProgramSession::spawn({QUORVEL_BRIDGE_PROBE, "--script", kScenarios, R"({"mode":"recording"})"}, out[1]);
  ::close(out[1]);
  ::unsetenv("QUORVEL_PROBE_RECORDING");
  ::unsetenv("PULSE_SERVER");
  session.adopt_output(out[0]);
  std::string line;
  for (int i = 0; i < 50 && line != "ready" && !line.starts_with("error "); ++i)
    line = session.line(std::chrono::seconds(120));
  ASSERT_EQ(line, "ready") << session.log_text();
  // A click WebKit takes as the user's: on the window once it is in front.
  ASSERT_TRUE(eventually([&] { return session.desktop().active_process() == probe; }));
  click(session.desktop().display(), 640, 400);  // inside the centred window
  for (int i = 0; i < 50 && !line.starts_with("result ") && !line.starts_with("error "); ++i)
    line = session.line(std::chrono::seconds(120));
  ASSERT_TRUE(line.starts_with("result ")) << line << "\n" << session.log_text();
  const json::Value seen = json::parse(line.substr(7));
  SCOPED_TRACE(seen.dump());

  const std::string size = std::to_string(wav.size());
  const json::Value ranges = seen.at("ranges");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (json::Value{{"status", 206}, {"range", "bytes 0-4194303/" + size}}));
  EXPECT_EQ(ranges[1],
            (json::Value{{"status", 206}, {"range", "bytes 4194304-" + std::to_string(wav.size() - 1) + "/" + size}}));
  EXPECT_EQ(seen.at("type"), "audio/wav");
  EXPECT_EQ(seen.at("size"), wav.size());
  ASSERT_EQ(seen.at("media"), "loaded");
  EXPECT_NEAR(seen.at("duration").get<double>(), kSeconds, 0.1);
  EXPECT_NEAR(seen.at("seekedTo").get<double>(), kSeconds / 2.0, 0.5);
  EXPECT_GT(seen.at("playedOn").get<double>(), seen.at("seekedTo").get<double>()) << "it plays on from there";
  // WebKitGTK draws a native menu in the theme's height unless the page draws its own.
  EXPECT_EQ(seen.at("heights").at("select"), seen.at("heights").at("input"));

  ::kill(probe, SIGTERM);
  EXPECT_EQ(ProgramSession::wait_exit(probe), 0);
}

}  // namespace
}  // namespace quorvel::testing
