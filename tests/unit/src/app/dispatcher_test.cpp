#include "src/app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "src/app/app_context.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"

namespace quorvel {
namespace {

using commands::Answer;
using commands::Call;

// Answers as they arrive, with the thread each came from.
class Replies {
 public:
  CommandDispatcher::Reply reply() {
    return [this](Answer answer) {
      std::lock_guard lock(mutex_);
      texts_.push_back(testing::answer_text(answer));
      threads_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::thread::id thread(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return threads_.at(i);
  }
  bool wait_for(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (texts().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::thread::id> threads_;
};

class Dispatcher : public testing::AppStoreTest {
 protected:
  Dispatcher() : app(app_parts()) {
    registry.add_sync("echo_text", [](const Call& call) -> json::Ordered { return call.arg<std::string>("text"); });
    registry.add_sync("no_keys", [](const Call&) -> json::Ordered { return "ran"; });
    registry.add_sync("release", [this](const Call&) -> json::Ordered {
      released.notify_one();
      return nullptr;
    });
    registry.add_async("held", [this](const Call& call) -> boost::asio::awaitable<json::Ordered> {
      const auto tag = call.arg<std::string>("tag");
      co_await released.wait();
      co_return tag;
    });
    registry.add_blocking("blocking_echo",
                          [](const Call& call) -> json::Ordered { return call.arg<std::int64_t>("n"); });
  }

  AppContext app;
  runtime::Runtime runtime;
  runtime::Notify released;
  commands::CommandRegistry registry;
};

TEST_F(Dispatcher, SyncCallsAnswerOnTheCallingThreadBeforeDispatchReturns) {
  CommandDispatcher dispatcher(registry, app, runtime.executor());
  Replies replies;
  dispatcher.dispatch("echo_text", R"({"text":" a "})", replies.reply());
  dispatcher.dispatch("echo_text", "{}", replies.reply());
  dispatcher.dispatch("copy_results", "{}", replies.reply());
  ASSERT_EQ(replies.texts().size(), 3u);
  EXPECT_EQ(replies.texts()[0], R"(ok " a ")");
  EXPECT_EQ(replies.texts()[1],
            R"(error "invalid args `text` for command `echo_text`: command echo_text missing required key text")");
  EXPECT_EQ(replies.texts()[2], R"(error "Command copy_results not found")");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(replies.thread(i), std::this_thread::get_id());
}

// Arguments that are not an object carry no key: a command that reads none runs, the others miss
// their first key. Text that is not JSON at all is refused by the shell's own text.
TEST_F(Dispatcher, ArgumentsThatAreNotAnObjectCarryNoKey) {
  CommandDispatcher dispatcher(registry, app, runtime.executor());
  Replies replies;
  for (const char* args : {"null", "[1]", "7", ""}) dispatcher.dispatch("no_keys", args, replies.reply());
  dispatcher.dispatch("echo_text", "[\"text\"]", replies.reply());
  dispatcher.dispatch("echo_text", R"({"text":"\ud800"})", replies.reply());  // a lone surrogate reads as U+FFFD
  dispatcher.dispatch("echo_text", R"({"text":)", replies.reply());
  const auto texts = replies.texts();
  ASSERT_EQ(texts.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(texts[i], R"(ok "ran")") << i;
  EXPECT_EQ(texts[4],
            R"(error "invalid args `text` for command `echo_text`: command echo_text missing required key text")");
  EXPECT_EQ(texts[5], "ok \"\xef\xbf\xbd\"");
  EXPECT_TRUE(texts[6].starts_with(R"(error "invalid args for command `echo_text`: )")) << texts[6];
}

// A name that is not UTF-8 is answered with its bytes replaced, so that the answer can be sent.
TEST_F(Dispatcher, AnUnknownNameThatIsNotUtf8IsAnsweredAsText) {
  CommandDispatcher dispatcher(registry, app, runtime.executor());
  Replies replies;
  dispatcher.dispatch("bad\xff\xfe", "{}", replies.reply());
  ASSERT_EQ(replies.texts().size(), 1u);
  EXPECT_EQ(replies.texts()[0], "error \"Command bad\xef\xbf\xbd\xef\xbf\xbd not found\"");
}

// An async call returns at once; its task decodes the arguments and answers from the runtime, in
// whatever order the tasks end, while later calls are served.
TEST_F(Dispatcher, AsyncCallsAreDetachedTasksThatDecodeAndAnswerThemselves) {
  CommandDispatcher dispatcher(registry, app, runtime.executor());
  Replies replies;
  dispatcher.dispatch("held", R"({"tag":"first"})", replies.reply());
  dispatcher.dispatch("held", R"({"tag":5})", replies.reply());  // answered by its task, not held
  dispatcher.dispatch("held", "not json", replies.reply());
  ASSERT_TRUE(replies.wait_for(2));
  dispatcher.dispatch("blocking_echo", R"({"n":3})", replies.reply());
  ASSERT_TRUE(replies.wait_for(3));
  EXPECT_EQ(replies.texts().size(), 3u) << "the first call is still held";
  EXPECT_EQ(replies.texts()[2], "ok 3");
  dispatcher.dispatch("release", "{}", replies.reply());
  ASSERT_TRUE(replies.wait_for(5));
  const auto texts = replies.texts();
  // The release and the task it wakes answer in either order; the task from the runtime's thread.
  const auto first = std::find(texts.begin() + 3, texts.end(), R"(ok "first")");
  ASSERT_NE(first, texts.end());
  EXPECT_NE(replies.thread(static_cast<std::size_t>(first - texts.begin())), std::this_thread::get_id());
  EXPECT_NE(std::find(texts.begin() + 3, texts.end(), "ok null"), texts.end());
  const std::vector<std::string> early(texts.begin(), texts.begin() + 2);
  EXPECT_TRUE(std::find(early.begin(), early.end(),
                        R"(error "invalid args `tag` for command `held`: invalid type: integer, expected a string")") !=
              early.end());
  EXPECT_TRUE(std::any_of(early.begin(), early.end(), [](const std::string& text) {
    return text.starts_with(R"(error "invalid args for command `held`: )");
  }));
}

}  // namespace
}  // namespace quorvel
