/*
 * Exercises the delivery trace and the start-up target probe through their qv_ entry points, with
 * a simulated desktop in place of the real one and captured stderr as the main evidence. A typical
 * test sets the environment switches, installs a desktop, puts an Editor in front and starts the
 * capture before calling anything that may print. The trace tests then freeze the focused field,
 * bind a task number to it and log stages under that number. Trace records live as long as the
 * element references do, so those tests close an inner scope, or release by hand, before they
 * check that the registry is empty.
 */
#include "native/insertion/delivery_trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native/desktop/sim_desktop.hpp"
#include "native/input/native_input.hpp"
#include "native/qv.h"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/stderr_capture.hpp"

namespace quorvel::native {
namespace {

constexpr std::int32_t kTraceApp = 42;

// Sets environment variables for one test and puts the previous values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned. A variable that did not exist is saved as
    // nullopt, which keeps it distinct from one that was set to an empty value.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // Restoring backwards matters when one name is set twice, as the probe tests do: the second
    // entry holds the first test value, the first entry holds the original, and the original has
    // to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using testing::StderrCapture;

// The JSON objects of the delivery trace lines among `lines`.
std::vector<nlohmann::json> trace_objects(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  const std::string prefix = "[quorvel-p0] delivery=";
  // Lines with another prefix are skipped. A matching line whose rest is not valid JSON makes
  // parse throw, which fails the calling test.
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  return out;
}

// An editor in front whose field holds "abc" with the caret at its end.
struct Editor {
  // The window is added before the field because the field refers to it by id. TextRange{3, 0} is
  // an empty selection at offset 3, just after "abc". The clipboard text is a marker: later tests
  // look for it in the log and check that it returns after a paste.
  explicit Editor(SimDesktop& desktop) {
    desktop.set_accessibility_trusted(true);
    desktop.set_frontmost(SimApplication::named(kTraceApp, "org.example.editor"));
    window = desktop.add_element(SimElement::of(kTraceApp, "AXWindow"));
    SimElement text_field = SimElement::of(kTraceApp, "AXTextField", TextRange{3, 0}, window);
    text_field.value = u"abc";
    field = desktop.add_element(text_field);
    desktop.set_application_focus(kTraceApp, field, window);
    desktop.copy(ClipboardItems{ClipboardItem{{SimDesktop::kPlainText, "private clipboard words"}}});
  }
  int window = 0;
  int field = 0;
};

// Owns the element and window references of one frozen target and gives both back at scope end.
// The base is zeroed first and the capture result is dropped, so tests check target.element before
// using it. Don't copy it: both copies would release the same references.
struct Captured : qv_frozen_target {
  Captured() : qv_frozen_target{} { (void)qv_capture_recording_target(this); }
  ~Captured() {
    qv_release_target(element);
    qv_release_target(window);
  }
};

// The switch is compared as a whole string, so "1 " and " 1" with a stray space stay off just like
// "true". While it is off, capturing, binding, staging and retaining must neither create a record
// nor print a line.
TEST(DeliveryTrace, OnlyExactlyOneSwitchesDiagnosticsOn) {
  for (const char* value : {"true", "1 ", "0", "", " 1"}) {
    ScopedEnvironment environment;
    environment.set("QUORVEL_P0_DIAGNOSTICS", value);
    ScopedSimDesktop desktop;
    Editor editor(*desktop);
    StderrCapture capture;
    {
      Captured target;
      ASSERT_TRUE(target.element);
      qv_delivery_trace_bind(5, kTraceApp, target.element);
      qv_delivery_trace_stage(5, "recordingStop");
      // This extra reference is paired with the release below, leaving the one from the capture
      // for the destructor of Captured.
      qv_retain_target(target.element);
      EXPECT_EQ(installed_input()->trace().records(), 0u) << value;
      qv_release_target(target.element);
    }
    EXPECT_TRUE(capture.lines().empty()) << value;
  }
}

// Binding task 9 accounts for the first two lines, frozenTarget and recordingStart; the two stages
// and the UI event add one each, which makes five. The three calls with task 0 must add nothing,
// or the count and the indexes below shift.
TEST(DeliveryTrace, BindPrintsTheFrozenTargetAndTheStagesFollowTheRecord) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_P0_DIAGNOSTICS", "1");
  ScopedSimDesktop desktop;
  Editor editor(*desktop);
  StderrCapture capture;
  {
    Captured target;
    ASSERT_TRUE(target.element);
    // A control number above zero shows that the capture itself registered the element, before any
    // bind.
    const std::uint64_t control = installed_input()->trace().control(static_cast<AxElement*>(target.element));
    EXPECT_GT(control, 0u);
    qv_delivery_trace_bind(0, kTraceApp, target.element);  // task 0: nothing
    qv_delivery_trace_bind(9, kTraceApp, target.element);
    qv_delivery_trace_stage(9, "beforeDelivery");
    qv_delivery_trace_stage(9, "afterDelivery");
    qv_delivery_trace_stage(0, "beforeDelivery");
    qv_delivery_trace_ui(9, "beforeCapsuleShow");
    qv_delivery_trace_ui(0, "beforeCapsuleShow");
  }
  EXPECT_EQ(installed_input()->trace().records(), 0u) << "the record goes with the last reference";
  const auto lines = capture.lines();
  for (const auto& line : lines) {
    // Sorted keys: the text is exactly what a sorted writer gives.
    const auto object = nlohmann::json::parse(line.substr(line.find('=') + 1));
    EXPECT_EQ(line, "[quorvel-p0] delivery=" + object.dump());
  }
  const auto objects = trace_objects(lines);
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0]["phase"], "frozenTarget");
  EXPECT_EQ(objects[0]["id"], 9);
  EXPECT_EQ(objects[0]["captured"], (nlohmann::json{{"rangeAvailable", true}, {"windowOnly", false}}));
  EXPECT_EQ(objects[1]["phase"], "recordingStart");
  EXPECT_EQ(objects[2]["phase"], "beforeDelivery");
  // The editor is still in front with the same field focused, so beforeDelivery reports a match on
  // application, control and window. The afterDelivery and capsule lines are compared as whole
  // objects and may carry nothing beyond id and phase.
  EXPECT_EQ(objects[2]["frontIsTarget"], 1);
  EXPECT_EQ(objects[2]["sameControl"], 1);
  EXPECT_EQ(objects[2]["sameWindow"], 1);
  EXPECT_EQ(objects[2]["targetApp"], "org.example.editor");
  EXPECT_EQ(objects[2]["current"]["role"], "textField");
  EXPECT_EQ(objects[3], (nlohmann::json{{"id", 9}, {"phase", "afterDelivery"}}));
  EXPECT_EQ(objects[4], (nlohmann::json{{"id", 9}, {"phase", "beforeCapsuleShow"}}));
}

// The registry holds up to 128 records. Passes 0 to 127 grow it from 1 to 128; pass 128 finds it
// full, empties it and stores its own record, leaving 1. Control numbers keep counting through the
// clearing, so the last is still one more than its predecessor.
TEST(DeliveryTrace, TheRegistryIsEmptiedBeforeItsHundredAndTwentyNinthRecord) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_P0_DIAGNOSTICS", "1");
  ScopedSimDesktop desktop;
  Editor editor(*desktop);
  NativeInput* input = installed_input();
  // Keeping every reference until the end stops an element from going away mid-loop and taking its
  // record along, which would spoil the counts.
  std::vector<AxRef> elements;
  std::uint64_t last = 0;
  for (int i = 0; i < 129; ++i) {
    const int id = desktop->add_element(SimElement::of(kTraceApp, "AXTextField", TextRange{0, 0}, editor.window));
    desktop->set_application_focus(kTraceApp, id, editor.window);
    AxRef application = desktop->application_element(kTraceApp, std::chrono::milliseconds(80));
    elements.emplace_back(application->focused_ui_element());
    input->trace().capture(*input, kTraceApp, elements.back().get(), true);
    if (i < 128) EXPECT_EQ(installed_input()->trace().records(), static_cast<std::size_t>(i + 1));
    const std::uint64_t control = installed_input()->trace().control(elements.back().get());
    if (last) EXPECT_EQ(control, last + 1);
    last = control;
  }
  EXPECT_EQ(installed_input()->trace().records(), 1u);
  // Of these 129 elements only the last still has a record, so releasing one whose record was
  // already cleared has to be tolerated.
  for (auto& element : elements) input->trace().released(element.get());
  EXPECT_EQ(installed_input()->trace().records(), 0u);
}

TEST(DeliveryTrace, APasteLogsItsStagesAndNeverTheTextOrTheClipboard) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_P0_DIAGNOSTICS", "1");
  ScopedSimDesktop desktop;
  Editor editor(*desktop);
  StderrCapture capture;
  {
    Captured target;
    ASSERT_TRUE(target.element);
    qv_delivery_trace_bind(11, kTraceApp, target.element);
    QVDeliveryObservation* observation = nullptr;
    ASSERT_EQ(qv_insert_frozen_target(target.pid, target.element, target.window, target.epoch, target.location,
                                      target.length, "dictated secret words", true, &observation),
              2);
    EXPECT_EQ(qv_observe_insertion(observation, 11), 3);
    qv_wait_insertion_slot();
  }
  desktop->settle_pastes();
  const auto lines = capture.lines();
  // The privacy check covers every captured line, not just the ones that parse as trace objects.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("dictated"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("private clipboard"), std::string::npos) << line;
  }
  std::vector<std::string> phases;
  nlohmann::json final_line;
  for (const auto& object : trace_objects(lines)) {
    phases.push_back(object["phase"]);
    if (object["phase"] == "confirmationFinal") final_line = object;
  }
  // The target may read the clipboard before the dispatch has written its own line: the request
  // comes between the prepared clipboard and the confirmation, on either side of the dispatch.
  const auto requested = std::find(phases.begin(), phases.end(), "clipboardDataRequested");
  ASSERT_NE(requested, phases.end());
  // The position is taken before the erase, which invalidates the iterator. Indexes 0 to 2 are
  // frozenTarget, recordingStart and clipboardPrepared, so the request sits at 3 if it precedes
  // pasteDispatched and at 4 if it follows. Only one request is removed; a second would make the
  // list comparison fail.
  const auto requested_at = requested - phases.begin();
  phases.erase(requested);
  EXPECT_EQ(phases, (std::vector<std::string>{"frozenTarget", "recordingStart", "clipboardPrepared", "pasteDispatched",
                                              "confirmationFinal", "clipboardLeaseEnd"}));
  EXPECT_TRUE(requested_at == 3 || requested_at == 4) << requested_at;
  ASSERT_TRUE(final_line.is_object());
  // The exact key count makes a newly added field fail here, so its content gets considered before
  // it reaches the log. The text shows up only as its length: 8 + 1 + 6 + 1 + 5 = 21 characters.
  EXPECT_EQ(final_line.size(), 22u);
  EXPECT_EQ(final_line["evidence"], "confirmed");
  EXPECT_EQ(final_line["reason"], "verified_range_edit");
  EXPECT_EQ(final_line["routeReason"], "valid");
  EXPECT_EQ(final_line["containsText"], false);
  EXPECT_EQ(final_line["insertLength"], 21);
  EXPECT_EQ(final_line["id"], 11);
  EXPECT_TRUE(final_line["reads"].contains("observe.AXSelectedTextRange"));
}

// ---- the start-up target probe ------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;
  std::vector<std::string> lines;
  std::u16string value_after = u"abc";
};

TEST(TargetProbe, Lines) {
  const std::string pid = std::to_string(kTraceApp);
  // The process and application mismatches expect a single line, so those checks come before the
  // trust and capture output. The location must parse to its end, hence "3x" is refused. In the
  // last case offset 3 is the end of "abc", so the inserted text follows it directly.
  const ProbeCase cases[] = {
      {"capture only",
       {},
       {"axTrusted=1",
        "capture=1 positioned=1 secure=0 role=textField selectedStatus=0 "
        "selectedWritable=1 valueStatus=0 valueWritable=1 elapsedMs=0"}},
      {"another process in front", {{"QUORVEL_TARGET_FIXTURE_PID", "7"}}, {"expectedProcess=0"}},
      {"another application in front",
       {{"QUORVEL_TARGET_PROBE_APP_ID", "org.example.other"}},
       {"expectedApplication=0"}},
      {"a fixture location that does not parse",
       {{"QUORVEL_TARGET_FIXTURE", "1"},
        {"QUORVEL_TARGET_FIXTURE_INITIAL", "abc"},
        {"QUORVEL_TARGET_PROBE_APP_ID", "org.example.editor"},
        {"QUORVEL_TARGET_FIXTURE_LOCATION", "3x"}},
       {"axTrusted=1", "", "fixtureEligible=0 dispatch=0"}},
      {"an initial value without an application id does not match",
       {{"QUORVEL_TARGET_FIXTURE", "1"}, {"QUORVEL_TARGET_FIXTURE_INITIAL", "abc"}},
       {"axTrusted=1", "", "fixtureEligible=0 dispatch=0"}},
      {"the fixture text is inserted and proven",
       {{"QUORVEL_TARGET_FIXTURE", "1"},
        {"QUORVEL_TARGET_FIXTURE_INITIAL", "abc"},
        {"QUORVEL_TARGET_PROBE_APP_ID", "org.example.editor"},
        {"QUORVEL_TARGET_FIXTURE_LOCATION", "3"}},
       {"axTrusted=1", "", "fixtureEligible=1 dispatch=3"},
       u"abc阔维 P0 交付验证"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment environment;
    environment.set("QUORVEL_TARGET_PROBE_ONLY", "1");
    // Values inherited from the shell would change the outcome, so all are cleared before the case
    // sets its own. With diagnostics off no trace lines mix in, and the exact line count below
    // holds.
    for (const char* name : {"QUORVEL_TARGET_FIXTURE_PID", "QUORVEL_TARGET_PROBE_APP_ID", "QUORVEL_TARGET_FIXTURE",
                             "QUORVEL_TARGET_FIXTURE_INITIAL", "QUORVEL_TARGET_FIXTURE_LOCATION",
                             "QUORVEL_TARGET_FIXTURE_TEXT", "QUORVEL_P0_DIAGNOSTICS"})
      environment.set(name, nullptr);
    for (const auto& [name, value] : c.variables) environment.set(name, value);
    ScopedSimDesktop desktop;
    Editor editor(*desktop);
    StderrCapture capture;
    // True is expected even for a mismatch or a refused fixture: the result says that the probe
    // was switched on, not that it succeeded.
    EXPECT_TRUE(qv_target_probe()) << c.name;
    desktop->settle_pastes();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].empty()) {
        EXPECT_EQ(lines[i].rfind("[quorvel-p0] target capture=1 ", 0), 0u) << c.name << ": " << lines[i];
        continue;
      }
      std::string line = lines[i];
      // The elapsed time varies from run to run. It is the last field, so cutting there and
      // writing 0 loses nothing else.
      if (const auto at = line.find("elapsedMs="); at != std::string::npos) line = line.substr(0, at) + "elapsedMs=0";
      EXPECT_EQ(line, "[quorvel-p0] target " + c.lines[i]) << c.name;
    }
    std::u16string value;
    desktop->update_element(editor.field, [&](SimElement& f) { value = *f.value; });
    EXPECT_TRUE(value == c.value_after) << c.name;
    // Only a case that changes the field has used the clipboard, so only there is its return worth
    // checking.
    if (c.value_after != u"abc")
      EXPECT_EQ(desktop->clipboard_text(), "private clipboard words") << c.name << ": the clipboard is back";
  }
}

// Both "true" and an unset variable leave the probe off: it returns false and prints nothing, not
// even the trust line.
TEST(TargetProbe, WithoutTheSwitchStartUpContinues) {
  ScopedEnvironment environment;
  environment.set("QUORVEL_TARGET_PROBE_ONLY", "true");
  StderrCapture capture;
  {
    ScopedSimDesktop desktop;
    EXPECT_FALSE(qv_target_probe());
  }
  environment.set("QUORVEL_TARGET_PROBE_ONLY", nullptr);
  {
    ScopedSimDesktop desktop;
    EXPECT_FALSE(qv_target_probe());
  }
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quorvel::native
