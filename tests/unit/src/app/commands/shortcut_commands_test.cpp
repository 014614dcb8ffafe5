/*
 * Runs the shortcut capture and launch-at-login commands against the fake application and checks
 * answers, stored settings and emitted events. A capture blocks its caller, so it runs on a second
 * thread: the test waits for the ready event, feeds keys or a cancel into the shared shortcut
 * manager, then takes the answer from the future. Keys sent before the ready event could arrive
 * while no capture is open. The login tests bind either a scripted service or a real autostart
 * item in a test folder, then go through the commands by name.
 */
#include "src/app/commands/shortcut_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "src/app/commands/settings_commands.hpp"
#include "src/platform/login_item.hpp"
#include "src/platform/native_services.hpp"
#include "src/settings/store.hpp"
#include "tests/support/app_fakes.hpp"

namespace quorvel::shortcut_commands {
namespace {

using namespace std::chrono_literals;
using settings::DictationSettings;
using shortcuts::ShortcutBinding;
using shortcuts::ShortcutTarget;

// Upper case on purpose: the ready event must repeat this text unchanged, and the cancel test uses
// its lower-case spelling as a different id.
constexpr const char* kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
// Long enough never to end a capture that a test is still driving, also on busy cores.
constexpr CaptureDurations kPatient{std::chrono::milliseconds(120'000)};

class CaptureTest : public testing::AppTest {
 public:
  // Runs the capture command on its own thread, as the blocking pool would.
  std::future<json::Ordered> start(const std::string& session = kSession,
                                   ShortcutTarget target = ShortcutTarget::Dictation,
                                   CaptureDurations durations = kPatient) {
    // The lambda copies the session because the default argument is a temporary that is gone once
    // start returns. A future from std::async also waits in its destructor, so a test that drops
    // it stays until the capture ends.
    return std::async(std::launch::async,
                      [this, session, target, durations] { return capture_shortcut(app, session, target, durations); });
  }
  // Waits for the next ready event (the command has released its locks and the capture is open).
  void wait_until_open() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // only ends a test that would hang
    while (std::chrono::steady_clock::now() < give_up) {
      // Compares with the events already consumed, so the event of an earlier capture cannot
      // satisfy this wait. With one consumed, it takes a second payload to return.
      if (events->payloads(kCaptureReadyEvent).size() > opened) {
        ++opened;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    // FAIL leaves only this helper; the calling test continues with its next statement.
    FAIL() << "the capture never opened";
  }
  // Each tuple is key code, pressed, and the modifier mask as it stands after that event. The lock
  // is taken anew for each event, so the capturing thread can get in between them.
  void keys(const std::vector<std::tuple<std::uint16_t, bool, std::uint16_t>>& events_in_order) {
    for (const auto& [code, pressed, modifiers] : events_in_order) {
      MutexLock lock(app.shortcut_mutex);
      app.shortcuts.event(code, pressed, modifiers, false);
    }
  }
  // Runs the capture on the test's own thread with a 1 ms wait. A refusal to open is thrown as a
  // Failure, whereas a capture that did open returns an answer, even for a timeout; that answer is
  // dropped here.
  std::string opening_error(const std::string& session = kSession) {
    try {
      capture_shortcut(app, session, ShortcutTarget::Dictation, {1ms});
    } catch (const Failure& failure) { return failure.code(); }
    return "opened";
  }
  DictationSettings stored() { return settings::dictation_settings(app.store); }

  // Ready events already accounted for. A test that lets a capture open without wait_until_open
  // has to raise this itself before the next wait.
  std::size_t opened = 0;
};

// A cancel is not an error: the code stays null and only the flag tells it from a saved binding.
const json::Ordered kCancelled = json::Ordered::parse(R"({"settings":null,"errorCode":null,"cancelled":true})");

json::Ordered failed(std::string_view code) {
  return json::Ordered{{"settings", nullptr}, {"errorCode", code}, {"cancelled", false}};
}

TEST_F(CaptureTest, ACapturedBindingReplacesTheTargetsBindingsAndIsSavedAndApplied) {
  auto answer = start();
  wait_until_open();
  EXPECT_EQ(events->payloads(kCaptureReadyEvent),
            std::vector<std::string>{std::string(R"({"sessionId":")") + kSession + "\"}"});
  // Key 61 sets mask 0x08 and key 49 is pressed under it, so the binding becomes {49, 0x08}: the
  // modifier counts through the mask, not as a key of its own.
  keys({{61, true, 0x08}, {49, true, 0x08}, {49, false, 0x08}, {61, false, 0}});
  const json::Ordered result = answer.get();

  DictationSettings expected;
  // The replaced binding leaves the front of the default list and the new one joins at the end, so
  // the comparison also fixes the order.
  expected.shortcuts.erase(expected.shortcuts.begin());
  expected.shortcuts.push_back({49, 0x08, ShortcutTarget::Dictation});
  expected.revision = 1;
  EXPECT_EQ(json::write(result),
            R"({"settings":)" + settings::to_text(expected) + R"(,"errorCode":null,"cancelled":false})");
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(events->payloads(settings_commands::kSettingsChangedEvent).size(), 1u);
  EXPECT_EQ(app.session_state.snapshot.fallback_hotkey, "右⌥ + Space");
  // The running manager must hold the new bindings as well as the store, and reading it needs its
  // mutex.
  MutexLock lock(app.shortcut_mutex);
  EXPECT_FALSE(app.shortcuts.capture_registered());
  EXPECT_EQ(app.shortcuts.bindings(), expected.shortcuts);
}

TEST_F(CaptureTest, TheWaitEndsByTimeoutCancelOrEscape) {
  EXPECT_EQ(start(kSession, ShortcutTarget::Dictation, {5ms}).get(), failed("HOTKEY_CAPTURE_TIMEOUT"));
  // The timed-out capture sent a ready event that nobody waited for. Without this line the next
  // wait would return on that old event, and the cancel could come before the new capture is open.
  opened = 1;
  {
    MutexLock lock(app.shortcut_mutex);
    EXPECT_FALSE(app.shortcuts.capture_registered());
  }

  auto cancelled = start();
  wait_until_open();
  cancel_shortcut_capture(app, "6f9619ff-8b86-d011-b42d-00c04fc964ff");  // another id text: nothing happens
  // Still pending after 20 ms means the other spelling did not end the capture.
  EXPECT_EQ(cancelled.wait_for(20ms), std::future_status::timeout);
  cancel_shortcut_capture(app, kSession);
  EXPECT_EQ(cancelled.get(), kCancelled);

  auto escaped = start();
  wait_until_open();
  keys({{53, true, 0}, {53, false, 0}});
  EXPECT_EQ(escaped.get(), kCancelled);
  EXPECT_EQ(stored(), DictationSettings{});
  EXPECT_TRUE(events->payloads(settings_commands::kSettingsChangedEvent).empty());
}

TEST_F(CaptureTest, TheManagersAndTheSavesCodesEndUpInTheAnswer) {
  struct Case {
    ShortcutTarget target;
    std::vector<std::tuple<std::uint16_t, bool, std::uint16_t>> keys;
    const char* code;
  };
  // The masks build up and fall back: key 59 gives 1, key 58 adds 4, so key 19 arrives with 5, and
  // the releases step down to 1 and 0.
  const Case cases[] = {
      // Control+Option+2 is the translate binding.
      {ShortcutTarget::Polish,
       {{59, true, 1}, {58, true, 5}, {19, true, 5}, {19, false, 5}, {58, false, 1}, {59, false, 0}},
       "SHORTCUT_CONFLICT"},
      {ShortcutTarget::Polish,
       {{55, true, 0x40}, {12, true, 0x40}, {12, false, 0x40}, {55, false, 0}},
       "RESERVED_SHORTCUT"},
  };
  for (const auto& c : cases) {
    // The second round opens only if the refused binding of the first also ended its capture.
    auto answer = start(kSession, c.target);
    wait_until_open();
    keys(c.keys);
    EXPECT_EQ(answer.get(), failed(c.code)) << c.code;
    EXPECT_EQ(stored(), DictationSettings{}) << c.code;
  }
}

TEST_F(CaptureTest, ASecondCaptureIsRefusedWhileTheFirstContinues) {
  auto first = start();
  wait_until_open();
  // The id is valid and differs from the first one, so the refusal comes from the open capture and
  // not from the id check.
  EXPECT_EQ(opening_error("00000000-0000-4000-8000-000000000001"), "HOTKEY_CAPTURE_IN_PROGRESS");
  keys({{96, true, 0}, {96, false, 0}});
  EXPECT_EQ(first.get()["errorCode"], nullptr);
}

// Each condition is set alone and restored before the next, so every refusal has a single cause.
// Dictation, file tasks and an update being installed share one code.
TEST_F(CaptureTest, OpeningChecksTheIdTheMomentAndThePermissions) {
  EXPECT_EQ(opening_error("not-a-uuid"), "HOTKEY_CAPTURE_SESSION_INVALID");
  controller->running = true;
  EXPECT_EQ(opening_error(), "SESSION_BUSY");
  controller->running = false;
  file_tasks->running = true;
  EXPECT_EQ(opening_error(), "SESSION_BUSY");
  file_tasks->running = false;
  app.update_installing = true;
  EXPECT_EQ(opening_error(), "SESSION_BUSY");
  app.update_installing = false;
  permissions->accessibility_granted = false;
  EXPECT_EQ(opening_error(), "ACCESSIBILITY_REQUIRED");
  EXPECT_FALSE(broadcast->snapshots.back().accessibility);  // refreshed and broadcast all the same
  permissions->accessibility_granted = true;
  permissions->listener_effective = false;
  EXPECT_EQ(opening_error(), "SHORTCUT_LISTENER_UNAVAILABLE");
  permissions->listener_effective = true;
  EXPECT_EQ(opening_error(), "opened");  // and timed out at once
  EXPECT_TRUE(events->payloads(settings_commands::kSettingsChangedEvent).empty());
}

TEST_F(CaptureTest, TheCommandsDecodeTheirArguments) {
  commands::CommandRegistry quick;
  // A registry of its own lets the capture time out after 1 ms instead of waiting for keys that
  // never come.
  register_shortcut_commands(quick, {1ms});
  const auto run = [&](std::string_view name, const json::Ordered& args) {
    return commands::Invoker(quick, &app).invoke(name, json::write(args));
  };
  // A timeout is a successful call whose value carries the code; a target that cannot be decoded
  // fails the call itself.
  const auto timed_out = run("capture_shortcut", {{"sessionId", kSession}, {"target", "voiceAssistant"}});
  ASSERT_TRUE(timed_out.ok);
  EXPECT_EQ(timed_out.value, failed("HOTKEY_CAPTURE_TIMEOUT"));
  const auto bad_target = run("capture_shortcut", {{"sessionId", kSession}, {"target", "paste"}});
  EXPECT_FALSE(bad_target.ok);
  EXPECT_NE(json::write(bad_target.value).find("invalid args `target`"), std::string::npos);
  // Cancelling checks neither the id's form nor whether a capture is open.
  const auto cancel = run("cancel_shortcut_capture", {{"sessionId", "anything"}});
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, nullptr);
}

// A login service whose states and answers a test sets.
class FakeLoginService final : public platform::LoginService {
 public:
  int status() override { return state; }
  bool request(bool enabled) override {
    ++requests;
    // A refused request leaves the state alone. A granted one moves to state_after_register, which
    // lets a test grant a request that still does not end up enabled.
    if (succeeds) state = enabled ? state_after_register : platform::LoginService::kNotRegistered;
    return succeeds;
  }
  int state = platform::LoginService::kNotRegistered;
  int state_after_register = platform::LoginService::kEnabled;
  bool succeeds = true;
  int requests = 0;
};

class LaunchAtLoginTest : public testing::AppTest {
 public:
  // Hands `service` to the native layer the way the start-up does, for the rest of the test.
  void bind(std::shared_ptr<platform::LoginService> service) {
    binding.reset();
    binding.emplace(std::move(service));
  }
  // Writes only the value, so success reads as null and a failure as its quoted code.
  std::string set(bool enabled) { return json::write(call("set_launch_at_login", {{"enabled", enabled}}).value); }
  std::string get() { return json::write(call("get_launch_at_login").value); }

  // Optional so that a test can bind its service after the fixture is built; the binding then
  // lasts until the fixture goes.
  std::optional<platform::NativeLoginBinding> binding;
};

TEST_F(LaunchAtLoginTest, TheChangeMustHoldAndApprovalIsReported) {
  auto service = std::make_shared<FakeLoginService>();
  bind(service);
  EXPECT_EQ(set(false), "null");  // not registered: the system is not asked
  EXPECT_EQ(service->requests, 0);

  service->state_after_register = platform::LoginService::kRequiresApproval;
  EXPECT_EQ(set(true), R"("LAUNCH_AT_LOGIN_APPROVAL_REQUIRED")");
  EXPECT_EQ(get(), "false");

  // Back to unregistered, so that the refused request starts from a clear state and not from the
  // pending approval.
  service->state = platform::LoginService::kNotRegistered;
  service->state_after_register = platform::LoginService::kEnabled;
  service->succeeds = false;
  EXPECT_EQ(set(true), R"("LAUNCH_AT_LOGIN_UPDATE_FAILED")");
  service->succeeds = true;
  // The request is granted here, yet the change fails: the command judges by the state afterwards
  // and not by the request's return value alone.
  service->state_after_register = 7;  // a state that is neither
  EXPECT_EQ(set(true), R"("LAUNCH_AT_LOGIN_UPDATE_FAILED")");
  service->state_after_register = platform::LoginService::kEnabled;
  EXPECT_EQ(set(true), "null");
  EXPECT_EQ(get(), "true");
  // Already enabled, so asking for the same again must not reach the service.
  const int asked = service->requests;
  EXPECT_EQ(set(true), "null");
  EXPECT_EQ(service->requests, asked);
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(LaunchAtLoginTest, TheAutostartEntryIsWrittenAndRemoved) {
  const auto autostart = dirs().autostart;
  // The path holds a space, a dollar sign and a percent sign, which the Exec line must quote,
  // escape with a backslash and double, in that order. It is only written, never run.
  auto item = std::make_shared<platform::LoginItem>(autostart, "/opt/Quorvel $HOME/bin/quorvel%1");
  bind(item);
  EXPECT_EQ(get(), "false");
  EXPECT_EQ(set(true), "null");
  EXPECT_EQ(get(), "true");
  const std::string entry = read_file(autostart / platform::kAutostartEntryName);
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/Quorvel \\$HOME/bin/quorvel%%1\"\n"), std::string::npos) << entry;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(autostart), {}), 1);  // no temporary left

  std::ofstream(autostart / platform::kAutostartEntryName, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(get(), "false");  // the user switched it off: it counts as not registered
  EXPECT_EQ(set(true), "null");
  // Switching on again writes the whole entry anew, so the appended Hidden line is gone and the
  // text equals the first one.
  EXPECT_EQ(read_file(autostart / platform::kAutostartEntryName), entry);
  EXPECT_EQ(set(false), "null");
  EXPECT_FALSE(std::filesystem::exists(autostart / platform::kAutostartEntryName));
  // Removing an entry that is already absent counts as success.
  EXPECT_EQ(set(false), "null");
}

TEST_F(LaunchAtLoginTest, AnAutostartFolderThatCannotBeWrittenFailsTheChange) {
  // A regular file in the parent's place makes creating the folder fail even for a user whom
  // permission bits would not stop.
  const auto blocked = home.path() / "blocked";
  std::ofstream(blocked) << "a file where the folder should be";
  bind(std::make_shared<platform::LoginItem>(blocked / "autostart", "/usr/bin/quorvel"));
  EXPECT_EQ(set(true), R"("LAUNCH_AT_LOGIN_UPDATE_FAILED")");
  EXPECT_EQ(get(), "false");
}

}  // namespace
}  // namespace quorvel::shortcut_commands
