// The permission commands on the simulated desktop, through the native layer's probes as the program
// uses them: what each command answers and stores for the desktop's states, the source tables, and
// which requests prompt.
#include "src/app/commands/permission_commands.hpp"

#include <gtest/gtest.h>

#include "native/context/capture_desktop.hpp"
#include "native/desktop/sim_capture_desktop.hpp"
#include "native/qv.h"
#include "src/app/permissions.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel {
namespace {

using native::MicrophoneAuthorization;
using native::PrivacyPane;

class PermissionCommandsTest : public testing::AppTest {
 public:
  // Replaces the base fixture's permissions with the native ones, so the commands read the
  // simulated desktop through the real probes.
  PermissionCommandsTest() { app.permissions = system_permissions::native_permissions(); }

  // Returns the refusal code. A value that is not a string comes back as its JSON text, so a
  // failed comparison shows what was really answered.
  std::string code_of(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
    const commands::Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " answered " << json::write(answer.value);
    return answer.value.is_string() ? answer.value.get<std::string>() : json::write(answer.value);
  }

  json::Ordered value_of(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
    const commands::Answer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << " failed with " << json::write(answer.value);
    return answer.value;
  }

  static json::Ordered source(std::string_view name) {
    json::Ordered args = json::Ordered::object();
    args["source"] = std::string(name);
    return args;
  }

  // Declared before desktop, which is built from it. The pointer is shared so that tests can still
  // change screen capture while the desktop is in place.
  std::shared_ptr<native::SimCaptureDesktop> capture = std::make_shared<native::SimCaptureDesktop>();
  native::ScopedSimDesktop desktop{capture};
};

TEST_F(PermissionCommandsTest, CheckStoresWhatTheDesktopAllows) {
  struct Case {
    const char* name;
    bool trusted;
    bool listen;
    MicrophoneAuthorization microphone;
    bool tap;
    const char* microphone_text;
  };
  // Denied and Restricted both read as denied, and NotDetermined reads as unknown. The restricted
  // row also allows listening with no tap running, which shows that access alone does not make
  // input monitoring effective.
  const Case cases[] = {
      {"nothing granted", false, false, MicrophoneAuthorization::NotDetermined, false, "unknown"},
      {"accessibility only", true, false, MicrophoneAuthorization::Denied, false, "denied"},
      {"restricted microphone", true, true, MicrophoneAuthorization::Restricted, false, "denied"},
      {"everything, tap running", true, true, MicrophoneAuthorization::Authorized, true, "granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each row keeps grants and a started tap from carrying over into the next.
    native::ScopedSimDesktop fresh;
    fresh->set_accessibility_trusted(c.trusted);
    fresh->set_listen_event_access(c.listen);
    fresh->set_microphone_authorization(c.microphone);
    if (c.tap) ASSERT_TRUE(qv_start_fn_monitor());
    // The recorder belongs to the fixture and keeps growing over the rows, so the check compares
    // the difference and not the size.
    const std::size_t broadcasts = broadcast->snapshots.size();
    const json::Ordered state = value_of("check_system_permissions");
    EXPECT_EQ(state["accessibility"], c.trusted);
    EXPECT_EQ(state["inputMonitoring"], c.listen);
    EXPECT_EQ(state["inputMonitoringEffective"], c.tap);
    EXPECT_EQ(state["microphone"], c.microphone_text);
    EXPECT_EQ(broadcast->snapshots.size(), broadcasts + 1) << "the check broadcasts once";
    // The microphone state also reads back through the snapshot command after the check.
    EXPECT_EQ(value_of("get_mac_snapshot")["microphone"], c.microphone_text);
  }
}

TEST_F(PermissionCommandsTest, CheckStartsTheTapOnlyWhenASessionCouldStart) {
  // The fake replaces the native permissions for this test, and the returned pointer gives access
  // to the calls it records.
  auto* fake = install(app.permissions, std::make_unique<testing::FakePermissions>());
  controller->running = true;
  static_cast<void>(value_of("check_system_permissions"));
  controller->running = false;
  static_cast<void>(value_of("check_system_permissions"));
  // The first check ran during a session and was not allowed to start the tap; the second ran
  // after it and was.
  EXPECT_EQ(fake->tap_start_allowed, (std::vector<bool>{false, true}));
}

TEST_F(PermissionCommandsTest, SnapshotRefreshesThePreflightValuesAndBroadcastsNothing) {
  {
    // The inner block lets go of the session mutex before the command runs. The values set here
    // are deliberately out of step with the desktop, so the test can tell which fields are
    // refreshed and which are kept.
    MutexLock lock(app.session_state.mutex);
    app.session_state.snapshot.input_monitoring_effective = true;
    app.session_state.snapshot.input_monitoring_restart_suggested = true;
    app.session_state.snapshot.error_code = "RESULT_STALE";
    // Account fields left from an earlier sign-in, which the refresh has to replace.
    app.session_state.snapshot.account_signed_in = true;
    app.session_state.snapshot.account_display_name = "gone";
  }
  desktop->set_accessibility_trusted(true);
  desktop->set_microphone_authorization(MicrophoneAuthorization::Authorized);
  const json::Ordered state = value_of("get_mac_snapshot");
  EXPECT_EQ(state["accessibility"], true);
  // Listening was not granted on this desktop, so this field is false while the effective one
  // keeps its seeded true.
  EXPECT_EQ(state["inputMonitoring"], false);
  EXPECT_EQ(state["microphone"], "granted");
  EXPECT_EQ(state["inputMonitoringEffective"], true) << "only the full check writes the tap's fields";
  EXPECT_EQ(state["inputMonitoringRestartSuggested"], true);
  EXPECT_EQ(state["errorCode"], "RESULT_STALE");
  EXPECT_EQ(state["accountSignedIn"], false) << "nobody is signed in";
  EXPECT_TRUE(state["accountDisplayName"].is_null());
  EXPECT_TRUE(broadcast->snapshots.empty());
}

TEST_F(PermissionCommandsTest, ContextPermissionSources) {
  // The prompt will grant access when it is shown. Until then accessibility stays off, which the
  // screenRecording row relies on.
  desktop->script_accessibility_prompt(true);
  capture->set_screen_capture_allowed(true);
  struct Case {
    const char* source;
    const char* code;  // null: answered
    // The count runs on across rows, so their order matters: accessibility comes last, and moving
    // it up would change what the later rows expect.
    int prompts;       // accessibility prompts so far
  };
  // Source names are case-sensitive, so ScreenRecording is refused while screenRecording is
  // answered.
  const Case cases[] = {
      {"microphone", "CONTEXT_PERMISSION_INVALID", 0},
      {"inputMonitoring", "CONTEXT_PERMISSION_INVALID", 0},
      {"ScreenRecording", "CONTEXT_PERMISSION_INVALID", 0},
      {"screenRecording", nullptr, 0},
      {"accessibility", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    if (c.code) {
      EXPECT_EQ(code_of("request_context_permission", source(c.source)), c.code);
    } else {
      const json::Ordered answer = value_of("request_context_permission", source(c.source));
      // Accessibility can become true here only through the prompt, so a prompt count above zero
      // is also the expected value.
      EXPECT_EQ(json::write(answer),
                json::write(json::Ordered{{"accessibility", c.prompts > 0}, {"screenRecording", true}}));
    }
    // Checked for refused sources too, so an invalid name must not prompt.
    EXPECT_EQ(desktop->accessibility_prompts(), c.prompts);
  }
  // Screen capture is read afresh on each request, so withdrawing it shows in the next answer.
  capture->set_screen_capture_allowed(false);
  EXPECT_EQ(value_of("get_context_permissions")["screenRecording"], false);
}

TEST_F(PermissionCommandsTest, SettingsSources) {
  EXPECT_TRUE(value_of("open_permission_settings", source("inputMonitoring")).is_null());
  EXPECT_TRUE(value_of("open_permission_settings", source("accessibility")).is_null());
  EXPECT_TRUE(value_of("open_permission_settings", source("microphone")).is_null());
  // This command accepts a different set from the context one: screenRecording is invalid here,
  // while microphone and inputMonitoring are valid.
  EXPECT_EQ(code_of("open_permission_settings", source("screenRecording")), "PERMISSION_SOURCE_INVALID");
  EXPECT_EQ(code_of("open_permission_settings", source("Microphone")), "PERMISSION_SOURCE_INVALID");
  // Three panes in the order asked; the two refused sources opened nothing.
  EXPECT_EQ(desktop->opened_panes(), (std::vector<PrivacyPane>{PrivacyPane::InputMonitoring, PrivacyPane::Accessibility,
                                                               PrivacyPane::Microphone}));
  desktop->refuse_settings(true);
  EXPECT_EQ(code_of("open_permission_settings", source("microphone")), "PERMISSION_SETTINGS_OPEN_FAILED");
}

TEST_F(PermissionCommandsTest, RequestInputMonitoring) {
  struct Case {
    const char* name;
    bool trusted;
    bool listen;
    bool tap;
    bool session_running;
    // Three states in one field: empty means no prompt may appear, true means the prompt grants
    // and false means it refuses.
    std::optional<bool> prompt_grants;  // none: no prompt expected
    bool settings_open;
    const char* code;  // null: the Snapshot
    std::optional<PrivacyPane> opened;
  };
  // The rows follow the decisions in turn. Missing accessibility refuses even when listening is
  // allowed. During a session a running tap is simply answered, while a tap that is down gives
  // SESSION_BUSY without prompting. Outside a session, existing access needs no prompt. A refused
  // prompt leads to the settings pane, and a pane that cannot be opened changes the code.
  const Case cases[] = {
      {"accessibility missing", false, true, false, false, std::nullopt, true, "ACCESSIBILITY_REQUIRED", {}},
      {"tap running during a session", true, true, true, true, std::nullopt, true, nullptr, {}},
      {"tap down during a session", true, false, false, true, std::nullopt, true, "SESSION_BUSY", {}},
      {"granted, tap down", true, true, false, false, std::nullopt, true, nullptr, {}},
      {"prompt grants", true, false, false, false, true, true, nullptr, {}},
      {"prompt refused", true, false, false, false, false, true, "INPUT_MONITORING_NOT_GRANTED",
       PrivacyPane::InputMonitoring},
      {"no settings", true, false, false, false, false, false, "PERMISSION_SETTINGS_OPEN_FAILED", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prompt counts and opened panes start from zero in each row, so they can be compared as
    // absolute values below.
    native::ScopedSimDesktop fresh;
    fresh->set_accessibility_trusted(c.trusted);
    fresh->set_listen_event_access(c.listen);
    if (c.prompt_grants) fresh->script_listen_event_prompt(*c.prompt_grants);
    fresh->refuse_settings(!c.settings_open);
    if (c.tap) ASSERT_TRUE(qv_start_fn_monitor());
    controller->running = c.session_running;
    if (c.code) {
      EXPECT_EQ(code_of("request_input_monitoring"), c.code);
    } else {
      EXPECT_TRUE(value_of("request_input_monitoring").is_object());
    }
    // Tests whether the optional holds a value, not what the value is. The refused row holds false
    // and still expects one prompt.
    EXPECT_EQ(fresh->listen_event_prompts(), c.prompt_grants ? 1 : 0);
    // The row without settings expects an empty list, because the refused attempt records no pane.
    EXPECT_EQ(fresh->opened_panes(), c.opened ? std::vector<PrivacyPane>{*c.opened} : std::vector<PrivacyPane>{});
  }
}

TEST_F(PermissionCommandsTest, RequestsAnswerTheRefreshedSnapshot) {
  desktop->script_accessibility_prompt(true);
  const json::Ordered trusted = value_of("request_accessibility");
  EXPECT_EQ(trusted["accessibility"], true);
  EXPECT_EQ(desktop->accessibility_prompts(), 1);
  const json::Ordered asked = value_of("request_microphone");
  // Asking does not wait for the user, so the snapshot in the answer still carries the state from
  // before the reply.
  EXPECT_EQ(asked["microphone"], "unknown") << "the answer comes later";
  EXPECT_TRUE(desktop->answer_microphone(true)) << "the microphone was asked for";
  // One broadcast for each of the two requests; the microphone's reply has added none at this
  // point.
  EXPECT_EQ(broadcast->snapshots.size(), 2u);
}

}  // namespace
}  // namespace quorvel
