/*
 * Drives the command dispatcher with a small registry of three commands, one of each kind. Request
 * lines and single calls go through an Invoker, which finds the command, runs it and turns its
 * result or its Failure into one answer. Events take another path: EventLines writes them to the
 * same OutputLines as the answers, and that shared object keeps concurrent lines apart. The
 * expected strings are the exact text of the protocol, including its error codes.
 */
#include "src/app/invoke.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "base/failure.hpp"

namespace quorvel::commands {
namespace {

// The commands read nothing but their arguments, so the tests can give the Invoker a null
// application context.
CommandRegistry registry() {
  CommandRegistry r;
  // The value passes through json::Value, which keeps object keys sorted: {"b":1,"a":[true,null]}
  // comes back with "a" first.
  r.add_sync("echo", [](const Call& call) -> json::Ordered { return call.arg<json::Value>("value"); });
  r.add_blocking("fail", [](const Call&) -> json::Ordered { throw Failure("SESSION_BUSY"); });
  r.add_async("twice", [](const Call& call) -> boost::asio::awaitable<json::Ordered> {
    co_return 2 * call.arg<std::int64_t>("n");
  });
  return r;
}

TEST(Invoke, OneAnswerLinePerRequestLine) {
  const CommandRegistry r = registry();
  Invoker invoker(r, nullptr);
  const struct {
    std::string_view request;
    std::string_view answer;
  } cases[] = {
      {R"({"command":"echo","args":{"value":{"b":1,"a":[true,null]}}})", R"({"ok":{"a":[true,null],"b":1}})"},
      {R"({"command":"echo","args":{"value":1,"value":2}})", R"({"ok":2})"},  // the last repeated key wins
      {R"({"command":"fail","args":{}})", R"({"error":"SESSION_BUSY"})"},
      {R"({"command":"fail"})", R"({"error":"SESSION_BUSY"})"},  // absent args read as an empty object
      {R"({"command":"twice","args":{"n":21}})", R"({"ok":42})"},
      {R"({"command":"nope","args":{}})", R"({"error":"Command nope not found"})"},
      {R"({"command":"echo","args":{}})",
       R"({"error":"invalid args `value` for command `echo`: command echo missing required key value"})"},
      {R"({"args":{}})", R"({"error":"INVOKE_REQUEST_INVALID"})"},
      {R"({"command":7})", R"({"error":"INVOKE_REQUEST_INVALID"})"},
      {"not json", R"({"error":"INVOKE_REQUEST_INVALID"})"},
      {"[]", R"({"error":"INVOKE_REQUEST_INVALID"})"},
  };
  // One Invoker serves all the cases, so a failed request must leave it able to answer the next
  // one.
  for (const auto& c : cases) EXPECT_EQ(invoker.answer_line(c.request), c.answer) << c.request;
}

TEST(Invoke, SingleCallByName) {
  const CommandRegistry r = registry();
  Invoker invoker(r, nullptr);
  const Answer ok = invoker.invoke("twice", R"({"n":2})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(json::write(ok.value), "4");
  // Arguments that do not parse give the same code as a bad request line. Here the value is the
  // bare JSON string, without the "error" wrapper that answer_line adds.
  EXPECT_EQ(json::write(invoker.invoke("twice", "{").value), R"("INVOKE_REQUEST_INVALID")");
}

// Events from several threads and answers interleave only as whole lines, each event in the form the
// web shell sends it to the page.
TEST(Invoke, EventsAndAnswersAreWholeLines) {
  std::ostringstream out;
  const auto lines = std::make_shared<OutputLines>(out);
  EventLines events(lines);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 0 plays the answering side and writes finished lines directly, while the other
        // three emit events through the same lines object.
        if (t == 0) lines->write(R"({"ok":null})");
        else events.emit("quorvel://settings-error", json::Ordered("T" + std::to_string(t) + "_" + std::to_string(i)));
      }
    });
  for (auto& thread : threads) thread.join();
  std::istringstream read(out.str());
  // Holds the next number expected from each thread. Entry 0 stays at zero, because thread 0 sends
  // answers without a number.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(read, line); ++count) {
    if (line == R"({"ok":null})") continue;
    const json::Value event = json::parse(line);
    ASSERT_EQ(event["event"], "quorvel://settings-error") << line;
    const std::string payload = event["payload"].get<std::string>();
    // The payload looks like "T2_17", so the thread is the single digit at index 1. This works for
    // thread numbers up to 9.
    const int thread = payload[1] - '0';
    EXPECT_EQ(payload, "T" + std::to_string(thread) + "_" + std::to_string(next[thread]++)) << "in order per thread";
  }
  EXPECT_EQ(count, kThreads * kEach);
  // The byte 0xff is never valid UTF-8, so the payload cannot be written as JSON and emit reports
  // that as a Failure.
  EXPECT_THROW(events.emit("quorvel://settings-error", json::Ordered("\xff")), Failure);
}

TEST(Invoke, TheListNamesEveryCommandWithItsKind) {
  EXPECT_EQ(command_list(registry()), "echo sync\nfail async-blocking\ntwice async\n");
}

}  // namespace
}  // namespace quorvel::commands
