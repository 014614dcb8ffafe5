// Closing a window: "main" is only hidden, after leaving an active input guide (announced once) and
// cancelling the sign-in and the payment; "wechat-login" cancels the sign-in and closes; any other
// window closes untouched. A failing step does not keep the next ones from running.
#include "src/app/run_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/app_fakes.hpp"

namespace quorvel {
namespace {

// Replaces the steps with recorders that add to one shared list, so a test compares both which
// steps ran and in what order.
class WindowCloseTest : public testing::AppTest {
 public:
  WindowCloseTest() {
    steps.cancel_wechat_login = [this] { done.push_back("cancel_wechat_login"); };
    steps.close_payment = [this] { done.push_back("close_payment"); };
    steps.leave_guide = [this](std::uint64_t guide) { done.push_back("leave_guide " + std::to_string(guide)); };
  }

  void set_guide(std::optional<std::uint64_t> guide) {
    MutexLock lock(app.session_state.mutex);
    // The old guide is cleared first, so passing nullopt leaves none behind. The snapshot is
    // changed only under the session state's mutex.
    app.session_state.snapshot.onboarding_input.reset();
    if (guide) app.session_state.snapshot.onboarding_input = session::GuideInput{*guide, "fn"};
  }

  // Counts over the whole life of the fixture, since emitted events pile up. Tests that run
  // several cases compare the count before and after.
  std::size_t closed_events() const {
    std::size_t count = 0;
    for (const auto& [name, payload] : events->emitted()) count += name == kGuideClosedEvent;
    return count;
  }

  RunEventSteps steps;
  std::vector<std::string> done;
};

// Labels are compared with case, so "Main" is an ordinary window. Closing "wechat-login" leaves an
// active guide alone, with neither a leave step nor an event.
TEST_F(WindowCloseTest, WindowsByLabel) {
  struct Case {
    const char* label;
    bool guide;
    CloseAnswer answer;
    std::vector<std::string> done;
    std::size_t closed_events;
  };
  const Case cases[] = {
      {"main", false, CloseAnswer::Hide, {"cancel_wechat_login", "close_payment"}, 0},
      {"main", true, CloseAnswer::Hide, {"leave_guide 7", "cancel_wechat_login", "close_payment"}, 1},
      {"wechat-login", true, CloseAnswer::Close, {"cancel_wechat_login"}, 0},
      {"Main", true, CloseAnswer::Close, {}, 0},
      {"settings", false, CloseAnswer::Close, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.guide ? " with a guide" : ""));
    done.clear();
    // The guide is set again for each case, so the result does not depend on whether the close
    // before it cleared the guide.
    set_guide(c.guide ? std::optional<std::uint64_t>(7) : std::nullopt);
    const std::size_t before = closed_events();
    EXPECT_EQ(window_close_requested(app, c.label, steps), c.answer);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(closed_events() - before, c.closed_events);
  }
}

TEST_F(WindowCloseTest, AFailingStepLeavesTheOthersToRun) {
  set_guide(3);
  // Two things fail here, sending the guide event and cancelling the sign-in. The payment must
  // still be closed and the window still hidden.
  events->fails = true;
  steps.cancel_wechat_login = [this] {
    done.push_back("cancel_wechat_login");
    throw Failure("ACCOUNT_BUSY");
  };
  EXPECT_EQ(window_close_requested(app, "main", steps), CloseAnswer::Hide);
  EXPECT_EQ(done, (std::vector<std::string>{"leave_guide 3", "cancel_wechat_login", "close_payment"}));
}

// The sequence runs twice and performs all three steps both times: it does not remember an earlier
// run, so each step has to tolerate being repeated.
TEST_F(WindowCloseTest, TheExitRunsItsStepsInOrderWithoutASession) {
  steps.stop_file_worker = [this] { done.push_back("stop_file_worker"); };
  run_exit_sequence(app, steps);
  run_exit_sequence(app, steps);
  EXPECT_EQ(done, (std::vector<std::string>{"cancel_wechat_login", "close_payment", "stop_file_worker",
                                            "cancel_wechat_login", "close_payment", "stop_file_worker"}));
}

}  // namespace
}  // namespace quorvel
