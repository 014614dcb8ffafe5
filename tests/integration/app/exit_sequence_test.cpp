// The application's exit on the real desktop while a dictation waits for the text model: the steps
// run in their order, the exit returns although the service still holds the request, the entry of
// the dictation is kept as interrupted, the session is idle with its clean-up counter back at zero,
// and the sequence runs again (an exit after the exit request) and completes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/run_events.hpp"
#include "src/history/storage.hpp"
#include "tests/support/desktop_dictation.hpp"

namespace quorvel::testing {
namespace {

// The text model's answer waits until the test lets it go.
struct TextHold {
  std::mutex mutex;
  std::condition_variable opened;
  bool held = true;
  bool asked = false;
  void wait() {
    std::unique_lock lock(mutex);
    asked = true;
    opened.wait(lock, [&] { return !held; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    opened.notify_all();
  }
  bool was_asked() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

TEST(ApplicationExitSequence, AQuitDuringADictationEndsAndKeepsItsEntryInterrupted) {
  DesktopDictation desktop(true);
  auto hold = std::make_shared<TextHold>();
  desktop.service().set_text_model([hold](const fakes::TextCall& call) -> std::optional<std::string> {
    hold->wait();
    return fakes::raw_transcript_of(call.text);
  });
  desktop.start_fixture();
  desktop.speak_and_release(spoken_digits());
  ASSERT_TRUE(DesktopDictation::wait_for([&] { return hold->was_asked(); })) << desktop.describe();

  std::vector<std::string> order;
  RunEventSteps steps;
  steps.cancel_wechat_login = [&] { order.push_back("cancel_wechat_login"); };
  steps.close_payment = [&] { order.push_back("close_payment"); };
  steps.stop_file_worker = [&] { order.push_back("stop_file_worker"); };
  auto first = std::async(std::launch::async, [&] { run_exit_sequence(desktop.app(), steps); });
  // Each step waits a few seconds at most; this is only the guard against an exit that never ends.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the exit did not end";
  EXPECT_EQ(order, (std::vector<std::string>{"cancel_wechat_login", "close_payment", "stop_file_worker"}));

  const auto records = history::list_history(desktop.app().store);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].status, "interrupted");
  EXPECT_EQ(desktop.snapshot().stage, session::kIdle);
  EXPECT_FALSE(desktop.snapshot().result_needs_attention);

  hold->open();
  EXPECT_TRUE(DesktopDictation::wait_for([&] {
    session::SessionLock lock(desktop.app().dictation->session_mutex());
    return desktop.app().dictation->controller(lock).cleanup_pending == 0;
  })) << "the clean-up counter is balanced once the held request ended";

  order.clear();
  auto second = std::async(std::launch::async, [&] { run_exit_sequence(desktop.app(), steps); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the second exit did not end";
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(history::list_history(desktop.app().store)[0].status, "interrupted") << "the later answer changes nothing";
  session::SessionLock lock(desktop.app().dictation->session_mutex());
  EXPECT_EQ(desktop.app().dictation->controller(lock).cleanup_pending, 0u);
}

}  // namespace
}  // namespace quorvel::testing
