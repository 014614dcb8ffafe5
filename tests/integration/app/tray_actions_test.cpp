// The tray's capture as the shell hands it over: its work runs on the blocking pool, a failure lands
// in the Snapshot, and the continuation the shell brings the window forward with is called only once
// the work has ended (the window in front earlier would be what the capture finds there).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "src/app/app_context.hpp"
#include "src/app/tray_actions.hpp"
#include "tests/support/app_fixture.hpp"

namespace quorvel::testing {
namespace {

class TrayActions : public AppStoreTest {};

TEST_F(TrayActions, TheCaptureCallsItsContinuationOnceItsWorkHasEnded) {
  AppContext app(app_parts());  // no dictation session: the capture fails
  std::promise<std::optional<std::string>> seen;
  tray_capture(app, [&] {
    MutexLock lock(app.session_state.mutex);
    seen.set_value(app.session_state.snapshot.error_code);
  });
  std::future<std::optional<std::string>> future = seen.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "SESSION_UNAVAILABLE") << "the failure is in the Snapshot by then";
}

}  // namespace
}  // namespace quorvel::testing
