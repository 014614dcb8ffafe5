#include "src/commands/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/failure.hpp"
#include "src/app/invoke.hpp"
#include "src/runtime/runtime.hpp"

namespace quorvel::commands {
namespace {

struct Pair {
  std::string name;
  std::int32_t count = 0;
};

}  // namespace
}  // namespace quorvel::commands

template <>
struct quorvel::json::Record<quorvel::commands::Pair> {
  static constexpr auto fields = std::make_tuple(field("name", &quorvel::commands::Pair::name),
                                                 field("count", &quorvel::commands::Pair::count));
};

namespace quorvel::commands {
namespace {

CommandRegistry sample_registry() {
  CommandRegistry registry;
  registry.add_sync("copy_result", [](const Call& call) -> json::Ordered {
    const auto text = call.arg<std::string>("text");
    if (text.empty()) throw Failure("EMPTY_RESULT");
    return nullptr;
  });
  registry.add_sync("echo_pair", [](const Call& call) -> json::Ordered {
    return json::encode(call.arg<Pair>("pairArg"));
  });
  registry.add_sync("maybe", [](const Call& call) -> json::Ordered {
    const auto mode = call.optional_arg<std::string>("mode");
    return mode ? json::Ordered(*mode) : json::Ordered(nullptr);
  });
  registry.add_blocking("fail_detail", [](const Call&) -> json::Ordered {
    throw Failure("LOCAL_VOCABULARY_INVALID", "IMPORT_INVALID_CORRECTION");
  });
  registry.add_blocking("where", [](const Call&) -> json::Ordered { return runtime::on_runtime_worker(); });
  registry.add_sync("fail_object", [](const Call&) -> json::Ordered {
    throw CommandError(json::Ordered{{"code", "X"}, {"httpStatus", 503}});
  });
  registry.add_sync("fail_other", [](const Call&) -> json::Ordered { throw std::runtime_error("boom"); });
  registry.add_async("later", [](const Call& call) -> boost::asio::awaitable<json::Ordered> {
    const auto n = call.arg<std::int32_t>("n");
    if (n < 0) throw Failure("NEGATIVE");
    co_return n * 2;
  });
  return registry;
}

Answer call(const CommandRegistry& registry, std::string_view name, std::string_view args) {
  Invoker invoker(registry, nullptr);
  return invoker.invoke(name, args);
}

struct CallCase {
  std::string_view name;
  std::string_view args;
  bool ok;
  std::string_view answer;  // the answer value as compact JSON
};
constexpr CallCase kCallCases[] = {
    {"copy_result", R"({"text":"hi"})", true, "null"},
    {"copy_result", R"({"text":"hi","extra":1})", true, "null"},  // keys a command does not read are ignored
    {"copy_result", R"({"text":""})", false, R"("EMPTY_RESULT")"},
    {"copy_result", "{}", false,
     R"("invalid args `text` for command `copy_result`: command copy_result missing required key text")"},
    {"copy_result", R"({"text":null})", false,
     R"("invalid args `text` for command `copy_result`: invalid type: null, expected a string")"},
    {"copy_result", R"({"text":5})", false,
     R"("invalid args `text` for command `copy_result`: invalid type: integer, expected a string")"},
    {"Copy_result", "{}", false, R"("Command Copy_result not found")"},
    {"copy_results", "{}", false, R"("Command copy_results not found")"},
    {"echo_pair", R"({"pairArg":{"count":2,"name":"a"}})", true, R"({"name":"a","count":2})"},
    {"echo_pair", R"({"pairArg":["a",2]})", true, R"({"name":"a","count":2})"},
    {"echo_pair", R"({"pairArg":{"name":"a","name":"b","count":1}})", true, R"({"name":"b","count":1})"},
    {"echo_pair", R"({"pairArg":{"name":"a"}})", false,
     R"("invalid args `pairArg` for command `echo_pair`: missing field `count`")"},
    {"maybe", "{}", true, "null"},
    {"maybe", R"({"mode":null})", true, "null"},
    {"maybe", R"({"mode":"x"})", true, R"("x")"},
    {"maybe", R"({"mode":1})", false, R"("invalid args `mode` for command `maybe`: invalid type: integer, expected a string")"},
    {"fail_detail", "{}", false, R"("LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION")"},
    {"fail_object", "{}", false, R"({"code":"X","httpStatus":503})"},
    {"fail_other", "{}", false, R"("INTERNAL")"},
    {"where", "{}", true, "false"},  // blocking work runs on the pool, not on a runtime worker
    {"later", R"({"n":21})", true, "42"},
    {"later", R"({"n":-1})", false, R"("NEGATIVE")"},
    {"later", R"({})", false, R"("invalid args `n` for command `later`: command later missing required key n")"},
};

TEST(CommandRegistry, AnswersEveryCallWithAValueOrAnError) {
  const CommandRegistry registry = sample_registry();
  for (const auto& c : kCallCases) {
    const Answer answer = call(registry, c.name, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(json::write(answer.value), c.answer) << c.name << " " << c.args;
  }
}

TEST(CommandRegistry, KindsAndOrderAreKept) {
  const CommandRegistry registry = sample_registry();
  EXPECT_EQ(registry.find("copy_result")->kind, HandlerKind::Sync);
  EXPECT_EQ(registry.find("fail_detail")->kind, HandlerKind::AsyncBlocking);
  EXPECT_EQ(registry.find("later")->kind, HandlerKind::Async);
  EXPECT_EQ(registry.commands().front().name, "copy_result");
}

TEST(CommandRegistry, ANameIsRegisteredOnce) {
  CommandRegistry registry = sample_registry();
  EXPECT_THROW(registry.add_sync("maybe", [](const Call&) -> json::Ordered { return nullptr; }), std::logic_error);
}

TEST(CommandRegistry, CommandsWithoutStateRefuseToReachIt) {
  CommandRegistry registry;
  registry.add_sync("needs_state", [](const Call& call) -> json::Ordered {
    call.app();
    return nullptr;
  });
  EXPECT_EQ(json::write(call(registry, "needs_state", "{}").value), R"("INTERNAL")");
}

}  // namespace
}  // namespace quorvel::commands
