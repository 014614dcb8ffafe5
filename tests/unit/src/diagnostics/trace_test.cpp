// The phase traces: which events print, what each line says, the table's bound, and the switch
// fixed at the first task event while delivery lines read it every time.
#include "src/diagnostics/trace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/stderr_capture.hpp"

namespace quorvel::testing {
namespace {

using diagnostics::TaskPhase;
namespace outcome = diagnostics::outcome;

// Shared by the tests and never set back, which does no harm because the trace lines hold
// differences between two readings. Time moves only through advance().
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point now() { return fake_now; }

class PhaseTrace : public ::testing::Test {
 protected:
  // The variable is set and the trace state reset before any event, because the first task event
  // after a reset fixes the switch for those that follow.
  PhaseTrace() {
    ::setenv("QUORVEL_P0_DIAGNOSTICS", "1", 1);
    diagnostics::testing::reset(&now);
  }
  ~PhaseTrace() override {
    ::unsetenv("QUORVEL_P0_DIAGNOSTICS");
    // Leaves no open phase, fixed switch or fake clock behind for the next test.
    diagnostics::testing::reset();
  }
  void advance(int ms) { fake_now += std::chrono::milliseconds(ms); }

  // Captures stderr only while the body runs and reads the lines before the capture is destroyed.
  template <class F>
  std::vector<std::string> printed(F body) {
    StderrCapture captured;
    body();
    return captured.lines();
  }
};

// Keys stand in alphabetical order, as the trace prints them, and elapsedMs and id are bare
// numbers.
std::string line(int elapsed, int id, const char* result, const char* phase) {
  return "[quorvel-p0] task={\"elapsedMs\":" + std::to_string(elapsed) + ",\"id\":" + std::to_string(id) +
         ",\"outcome\":\"" + result + "\",\"phase\":\"" + phase + "\"}";
}

TEST_F(PhaseTrace, AStartAndItsEndPrintTheElapsedTimeWithSortedKeys) {
  const auto lines = printed([&] {
    diagnostics::task_event(7, TaskPhase::Capture, outcome::kStart);
    advance(250);
    diagnostics::task_event(7, TaskPhase::Capture, outcome::kComplete);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{line(0, 7, "start", "capture"), line(250, 7, "complete", "capture")}));
}

TEST_F(PhaseTrace, AnEndWithoutAStartPrintsNothingButATerminalPrintsItself) {
  const auto lines = printed([&] {
    // No start is open for this phase, so there is no time to report and no line. The terminal
    // event below needs no start and prints 0 ms.
    diagnostics::task_event(7, TaskPhase::Asr, outcome::kComplete);
    diagnostics::task_event(7, TaskPhase::UiTerminal, outcome::kComplete);
    diagnostics::task_event(0, TaskPhase::UiTerminal, outcome::kComplete);  // task 0 never prints
  });
  EXPECT_EQ(lines, std::vector<std::string>{line(0, 7, "complete", "uiTerminal")});
}

// At the first terminal event asr has been open for 10 + 5 = 15 ms and delivery for 5 ms. Both are
// closed with the terminal's outcome, in the order they were started, before the terminal prints
// its own line.
TEST_F(PhaseTrace, ATerminalFlushesTheOpenPhasesOnceAndAgainAfterAnotherTask) {
  const auto lines = printed([&] {
    diagnostics::task_event(7, TaskPhase::Asr, outcome::kStart);
    advance(10);
    diagnostics::task_event(7, TaskPhase::Delivery, outcome::kStart);
    advance(5);
    diagnostics::task_event(7, TaskPhase::UiTerminal, 5);  // any outcome from 4 up reads "cancelled"
    // Prints nothing, as task 7 was the last to end. Once task 8 has ended in between, task 7
    // prints again, so only the latest ended task is remembered.
    diagnostics::task_event(7, TaskPhase::UiTerminal, outcome::kComplete);
    diagnostics::task_event(8, TaskPhase::UiTerminal, outcome::kFailed);
    diagnostics::task_event(7, TaskPhase::UiTerminal, outcome::kUnconfirmed);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{line(0, 7, "start", "asr"), line(0, 7, "start", "delivery"),
                                             line(15, 7, "cancelled", "asr"), line(5, 7, "cancelled", "delivery"),
                                             line(0, 7, "cancelled", "uiTerminal"), line(0, 8, "failed", "uiTerminal"),
                                             line(0, 7, "unconfirmed", "uiTerminal")}));
}

TEST_F(PhaseTrace, ASecondStartRestartsTheTimer) {
  const auto lines = printed([&] {
    diagnostics::task_event(3, TaskPhase::Upload, outcome::kStart);
    advance(100);
    // Replaces the first start, so the end reports 40 ms and not 140.
    diagnostics::task_event(3, TaskPhase::Upload, outcome::kStart);
    advance(40);
    diagnostics::task_event(3, TaskPhase::Upload, outcome::kComplete);
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], line(40, 3, "complete", "upload"));
}

TEST_F(PhaseTrace, TheStartThatFindsAFullTableEmptiesIt) {
  std::vector<std::string> lines;
  {
    // Swallows the 128 start lines, which would otherwise clutter the test output.
    StderrCapture quiet;
    for (std::uint64_t task = 1; task <= 128; ++task) diagnostics::task_event(task, TaskPhase::Asr, outcome::kStart);
  }
  lines = printed([&] {
    diagnostics::task_event(500, TaskPhase::Asr, outcome::kStart);   // finds 128 open: empties the table
    diagnostics::task_event(1, TaskPhase::Asr, outcome::kComplete);  // dropped: prints nothing
    // Still has its start, because the table is emptied before the new start is entered, not
    // after.
    diagnostics::task_event(500, TaskPhase::Asr, outcome::kComplete);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{line(0, 500, "start", "asr"), line(0, 500, "complete", "asr")}));
}

TEST_F(PhaseTrace, TheSwitchIsFixedAtTheFirstTaskEventButDeliveryLinesReadItEachTime) {
  // The constructor had switched tracing on; resetting and clearing the variable lets the next
  // task event find it off.
  diagnostics::testing::reset(&now);
  ::unsetenv("QUORVEL_P0_DIAGNOSTICS");
  const auto lines = printed([&] {
    diagnostics::task_event(9, TaskPhase::Trigger, outcome::kStart);  // fixes the switch off
    ::setenv("QUORVEL_P0_DIAGNOSTICS", "1", 1);
    // The variable is on again, yet nothing prints, since the start above has already settled the
    // switch.
    diagnostics::task_event(9, TaskPhase::Trigger, outcome::kComplete);
    // The last argument picks the phase: false prints "dispatched", true prints "final". A missing
    // method, as in the next call, prints "none".
    diagnostics::delivery_decision(9, true, diagnostics::DeliveryMethod::PasteboardVerified,
                                   diagnostics::DeliveryEvidence::Confirmed, false);
    diagnostics::delivery_decision(9, false, std::nullopt, diagnostics::DeliveryEvidence::NotAttempted, true);
    ::setenv("QUORVEL_P0_DIAGNOSTICS", "1 ", 1);
    // Prints nothing, because the value must be exactly "1" and a trailing space already counts as
    // off.
    diagnostics::delivery_decision(9, false, std::nullopt, diagnostics::DeliveryEvidence::Failed, true);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[quorvel-p0] deliveryDecision={\"attempted\":true,\"evidence\":\"confirmed\",\"id\":9,"
                       "\"method\":\"pasteboardVerified\",\"overlay\":6,\"phase\":\"dispatched\"}",
                       "[quorvel-p0] deliveryDecision={\"attempted\":false,\"evidence\":\"notAttempted\",\"id\":9,"
                       "\"method\":\"none\",\"overlay\":9,\"phase\":\"final\"}"}));
}

}  // namespace
}  // namespace quorvel::testing
