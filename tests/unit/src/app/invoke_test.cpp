#include "src/app/invoke.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel::commands {
namespace {

CommandRegistry registry() {
  CommandRegistry r;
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
  for (const auto& c : cases) EXPECT_EQ(invoker.answer_line(c.request), c.answer) << c.request;
}

TEST(Invoke, SingleCallByName) {
  const CommandRegistry r = registry();
  Invoker invoker(r, nullptr);
  const Answer ok = invoker.invoke("twice", R"({"n":2})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(json::write(ok.value), "4");
  EXPECT_EQ(json::write(invoker.invoke("twice", "{").value), R"("INVOKE_REQUEST_INVALID")");
}

}  // namespace
}  // namespace quorvel::commands
