// The delivery trace of a dictation (QUORVEL_P0_DIAGNOSTICS=1): the recording start binds the session
// to its frozen target, so that the stage lines after it name the target application.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include "native/desktop/sim_desktop.hpp"
#include "src/diagnostics/trace.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/stderr_capture.hpp"

namespace quorvel::testing {
namespace {

// Runs whole dictations against a simulated desktop with tracing switched on and reads the trace
// back from captured standard error. The fixture builds the target: a frontmost application with
// this process id, its window and a focused, empty text field. Each test starts the capture before
// it records, lets the dictation settle, then picks out the lines with its own session id. One
// test follows the delivery lines, the other the task lines, which have a different prefix.
constexpr std::int32_t kTracedEditor = 42;

// The delivery trace objects in `lines` of standard error.
std::vector<nlohmann::json> traces_in(const std::vector<std::string>& lines) {
  // A line counts only if it begins with the prefix. The rest is parsed as JSON, and malformed
  // JSON throws, which fails the test.
  const std::string prefix = "[quorvel-p0] delivery=";
  std::vector<nlohmann::json> out;
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  return out;
}

class DeliveryTraceSession : public SessionTest {
 public:
  // Tracing is on before a test body records. The window is added before the field, which takes
  // the window's id, and both exist before the focus is set.
  DeliveryTraceSession() {
    ::setenv("QUORVEL_P0_DIAGNOSTICS", "1", 1);
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(native::SimApplication::named(kTracedEditor, "org.example.editor"));
    const int window = desktop->add_element(native::SimElement::of(kTracedEditor, "AXWindow"));
    native::SimElement field = native::SimElement::of(kTracedEditor, "AXTextField", native::TextRange{0, 0}, window);
    field.value = u"";
    desktop->set_application_focus(kTracedEditor, desktop->add_element(field), window);
  }
  // Unset again so that later tests in the same process do not inherit the setting.
  ~DeliveryTraceSession() override { ::unsetenv("QUORVEL_P0_DIAGNOSTICS"); }

  native::ScopedSimDesktop desktop;
};

TEST_F(DeliveryTraceSession, TheStageLinesOfADictationNameItsFrozenTarget) {
  StderrCapture capture;
  session::StartArgs args;
  args.source = session::TargetSource::CaptureNow;
  const std::uint64_t id = record(std::move(args), 3);
  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.stage == session::kCompleted || s.stage == session::kError;
  }));
  // The session and the pending pastes settle before the capture is read, so that lines written
  // after the final stage are in it too.
  ASSERT_TRUE(settle());
  desktop->settle_pastes();

  const auto traces = traces_in(capture.lines());
  // Gives the first trace with both this phase and this session id. A pid missing from that line
  // reads as 0 in the checks below and so fails against 42.
  const auto line = [&](std::string_view phase) -> std::optional<nlohmann::json> {
    for (const auto& trace : traces)
      if (trace.value("phase", "") == phase && trace.value("id", std::uint64_t{0}) == id) return trace;
    return std::nullopt;
  };
  const auto bound = line("frozenTarget");
  ASSERT_TRUE(bound) << "the recording start binds the session to its target";
  EXPECT_EQ(bound->value("pid", 0), kTracedEditor);
  for (const char* phase : {"recordingStart", "recordingStop", "beforeDelivery"}) {
    SCOPED_TRACE(phase);
    const auto stage = line(phase);
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->value("pid", 0), kTracedEditor);
    EXPECT_EQ(stage->value("targetAlive", 0), 1);
  }
}

// The phase lines of one dictation through the service: every phase starts and ends, the
// recognition stream's phases among them, each line once and in the order the dictation runs.
TEST_F(DeliveryTraceSession, ADictationTracesItsPhasesWithTheRecognitionStreamsAmongThem) {
  diagnostics::testing::reset();
  StderrCapture capture;
  session::StartArgs args;
  args.source = session::TargetSource::CaptureNow;
  const std::uint64_t id = record(std::move(args), 3);
  dictation().finalize_recording(id, std::nullopt);
  ASSERT_TRUE(
      wait_until([](session::Controller&, const session::Snapshot& s) { return s.stage == session::kCompleted; }));
  ASSERT_TRUE(settle());
  desktop->settle_pastes();

  const std::string prefix = "[quorvel-p0] task=";
  std::vector<std::string> events;
  for (const auto& line : capture.lines()) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto trace = nlohmann::json::parse(line.substr(prefix.size()));
    if (trace.value("id", std::uint64_t{0}) != id) continue;
    events.push_back(trace.value("phase", "") + ":" + trace.value("outcome", ""));
  }
  // Returns the event's position and checks that it occurs exactly once. A missing event is
  // reported without stopping the test and gives the position past the end, such as 12 for 12
  // events.
  const auto at = [&](const std::string& event) {
    const auto found = std::find(events.begin(), events.end(), event);
    EXPECT_NE(found, events.end()) << event;
    EXPECT_EQ(std::count(events.begin(), events.end(), event), 1) << event;
    return found - events.begin();
  };
  // Phases may overlap, so selected pairs are compared and not one full sequence: upload must
  // start after asr:complete and end after capture:complete, but upload:start is not compared with
  // capture:complete.
  EXPECT_LT(at("trigger:start"), at("trigger:complete"));
  EXPECT_LT(at("captureStart:complete"), at("capture:start"));
  EXPECT_LT(at("asr:start"), at("asr:complete"));
  EXPECT_LT(at("asr:complete"), at("upload:start"));
  EXPECT_LT(at("capture:start"), at("capture:complete"));
  EXPECT_LT(at("capture:complete"), at("upload:complete"));
  EXPECT_LT(at("asrFinalize:start"), at("asrFinalize:complete"));
  EXPECT_LT(at("asrFinalize:complete"), at("textProcessing:start"));
  EXPECT_LT(at("reference:start"), at("reference:complete"));
  EXPECT_LT(at("textProcessing:complete"), at("delivery:start"));
  diagnostics::testing::reset();
}

}  // namespace
}  // namespace quorvel::testing
