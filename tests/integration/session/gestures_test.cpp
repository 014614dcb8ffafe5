// The hold key's gestures through the native input path into the real session: a tap uses no
// session id, a hold of 180 ms starts one session and its release stops it, a second press without a
// release arms nothing, the hot key takes a pending arm over (the later release does not stop it), and
// Escape cancels a committed hold's recording.
#include <gtest/gtest.h>

#include "native/qv.h"
#include "src/app/dictation.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class Gestures : public SessionTest {
 public:
  Gestures() : SessionTest(session::SessionTimings{}, true), router(session_input_routes(*app)) {}
  ~Gestures() override { router.settle(); }

  void key(std::uint32_t kind) { router.fn_event(kind, std::nullopt, 0, 0, shortcuts::kNoOnboardingStage); }
  std::uint64_t task() { return snapshot().task_version; }

  native::ScopedSimDesktop desktop;
  shortcuts::InputRouter router;
};

TEST_F(Gestures, ATapUsesNoSessionId) {
  key(QV_INPUT_FN_PRESSED);
  EXPECT_EQ(stage(), session::kArming);
  key(QV_INPUT_FN_RELEASED);
  router.settle();  // the hold thread's start finds its arm stale
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_EQ(task(), 0u);
  EXPECT_EQ(native->commits, 0);
}

TEST_F(Gestures, AHoldStartsOneSessionAndItsReleaseStopsIt) {
  key(QV_INPUT_FN_PRESSED);
  key(QV_INPUT_FN_PRESSED);  // a second press without a release arms nothing
  ASSERT_TRUE(wait_stage(session::kRecording));
  EXPECT_EQ(task(), 1u);
  EXPECT_EQ(native->commits, 1) << "the hold's release is swallowed";
  EXPECT_TRUE(read([](session::Controller& c, const session::Snapshot&) { return c.hold_session == 1u; }));
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 3;
  }));
  key(QV_INPUT_FN_RELEASED);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  router.settle();
  EXPECT_EQ(service.streams().size(), 1u) << "one session, one stream";
}

TEST_F(Gestures, TheHotKeyTakesTheArmOverAndTheReleaseDoesNotStopIt) {
  key(QV_INPUT_FN_PRESSED);
  key(QV_INPUT_FALLBACK_HOTKEY);
  EXPECT_EQ(stage(), session::kRecording);
  const std::uint64_t id = task();
  key(QV_INPUT_FN_RELEASED);
  router.settle();
  EXPECT_EQ(stage(), session::kRecording);
  EXPECT_EQ(task(), id) << "the hold thread started nothing";
  EXPECT_EQ(native->commits, 0);
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 3;
  }));
  key(QV_INPUT_FALLBACK_HOTKEY);  // the next press stops it
  ASSERT_TRUE(wait_stage(session::kCompleted));
}

TEST_F(Gestures, EscapeCancelsTheRecordingOfACommittedHold) {
  key(QV_INPUT_FN_PRESSED);
  ASSERT_TRUE(wait_stage(session::kRecording));
  EXPECT_TRUE(router.recording_escape());
  router.settle();
  ASSERT_TRUE(settle());
  const auto after = snapshot();
  EXPECT_EQ(after.stage, session::kIdle);
  EXPECT_EQ(after.error_code, "RECORDING_CANCELLED");
  EXPECT_FALSE(router.recording_escape()) << "nothing records any more";
}

}  // namespace
}  // namespace quorvel::testing
