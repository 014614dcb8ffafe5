// Every command of the page against a real application (its store in a temporary folder, the
// simulated desktop, a service nobody answers), through the dispatcher the window shells call:
// given no arguments, arguments of the wrong type, null, huge strings, text that is not JSON (bytes
// that are not UTF-8, a lone surrogate) or arguments that are not an object, each call is answered
// exactly once, with a value, a code, or the shell's own text; nothing crashes and nothing hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/startup.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/command_table.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBooleanKeys[] = {"billingConfirmed", "fullReprocessConfirmed", "enabled"};
constexpr std::string_view kNumberKeys[] = {"session", "version", "expectedSession", "guideId", "offset", "limit"};

bool one_of(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A value no command takes for `key`.
json::Value wrong_type(std::string_view key) {
  if (one_of(key, kBooleanKeys)) return "yes";
  if (one_of(key, kNumberKeys)) return json::Value::array({1});
  return 7;
}

std::vector<std::string_view> keys_of(const CommandRow& row) {
  std::vector<std::string_view> keys(row.required.begin(), row.required.end());
  keys.insert(keys.end(), row.optional.begin(), row.optional.end());
  return keys;
}

std::string object_with(const CommandRow& row, const std::function<json::Value(std::string_view)>& value) {
  json::Value args = json::Value::object();
  for (const auto key : keys_of(row)) args[std::string(key)] = value(key);
  return json::write(args);
}

// Arguments as raw text: every key (or "text" for a command without any) holding `raw` as its JSON.
std::string raw_with(const CommandRow& row, const std::string& raw) {
  auto keys = keys_of(row);
  if (keys.empty()) keys.push_back("text");
  std::string text = "{";
  for (const auto key : keys) text += (text.size() > 1 ? "," : "") + ("\"" + std::string(key) + "\":") + raw;
  return text + "}";
}

struct Variant {
  std::string label;
  std::function<std::string(const CommandRow&)> args;
};

std::vector<Variant> variants() {
  const std::string huge(1 << 20, 'q');
  return {
      {"no arguments", [](const CommandRow&) { return std::string("{}"); }},
      {"wrong types", [](const CommandRow& row) { return object_with(row, wrong_type); }},
      {"null everywhere", [](const CommandRow& row) { return object_with(row, [](auto) { return nullptr; }); }},
      {"huge strings", [huge](const CommandRow& row) { return object_with(row, [&](auto) { return huge; }); }},
      {"bytes that are not UTF-8", [](const CommandRow& row) { return raw_with(row, "\"a\xff\xfe\xc0\""); }},
      {"a lone surrogate", [](const CommandRow& row) { return raw_with(row, R"("\ud800")"); }},
      {"deep nesting", [](const CommandRow& row) { return raw_with(row, std::string(5000, '[')); }},
      {"not an object", [](const CommandRow&) { return std::string("[\"x\"]"); }},
      {"not JSON", [](const CommandRow&) { return std::string("{\"text\":"); }},
  };
}

// How an error may read: a code (with an inner code where that is the answer), the shell's text, or
// the bootstrap's object.
bool acceptable_error(const CommandRow& row, const json::Ordered& value) {
  if (row.name == "get_desktop_bootstrap" && value.is_object())
    return value.size() == 2 && value.contains("code") && value.contains("httpStatus");
  if (!value.is_string()) return false;
  static const std::regex code("[A-Z][A-Z0-9_]*(: [A-Z][A-Z0-9_]*)?");
  const std::string text = value.get<std::string>();
  return std::regex_match(text, code) || text.starts_with("invalid args ");
}

bool revealed(void*, const char*) { return true; }
bool opened(void*, const char*) { return true; }

class CommandProperties : public ::testing::Test {
 protected:
  CommandProperties() {
    bind_keychain(std::make_shared<platform::MemoryKeychain>());
    // Nothing is opened on this machine: the opener only says yes.
    static constexpr qv_opener_service kQuiet{nullptr, opened, revealed};
    qv_install_opener_service(&kQuiet);
    const platform::AppDirs dirs{scratch.path() / "data", scratch.path() / "cache", scratch.path() / "logs",
                                 scratch.path() / "autostart"};
    GatewayConfig service;
    service.origin = "http://127.0.0.1:9";  // refused at once
    app = open_application(dirs, runtime.executor(), std::nullopt, std::move(service));
    dispatcher.emplace(registry, *app, runtime.executor());
  }
  ~CommandProperties() override {
    dispatcher.reset();
    app.reset();
    runtime.shutdown();
    qv_install_opener_service(nullptr);
    bind_keychain(nullptr);
  }

  // The one answer of a call; a second answer or none within the time-out fails the test.
  commands::Answer call(std::string_view name, const std::string& args) {
    auto answered = std::make_shared<std::promise<commands::Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    dispatcher->dispatch(name, args, [answered, count](commands::Answer answer) {
      if (count->fetch_add(1) == 0) answered->set_value(std::move(answer));
      else ADD_FAILURE() << "answered twice";
    });
    auto future = answered->get_future();
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer " << args.substr(0, 80);
      std::_Exit(1);  // the call is stuck: waiting for it would hang the run
    }
    return future.get();
  }

  TempDir scratch;
  native::ScopedSimDesktop desktop;
  runtime::Runtime runtime;
  const commands::CommandRegistry registry = commands::application_commands();
  std::unique_ptr<AppContext> app;
  std::optional<CommandDispatcher> dispatcher;
};

TEST_F(CommandProperties, EveryCommandAnswersEveryShapeOfArgumentsOnce) {
  for (const auto& row : command_table()) {
    const std::string prefix = row.required.empty() ? std::string()
                                                    : "invalid args `" + std::string(row.required.front()) +
                                                          "` for command `" + std::string(row.name) + "`: ";
    for (const auto& variant : variants()) {
      const std::string args = variant.args(row);
      const commands::Answer answer = call(row.name, args);
      const std::string where = std::string(row.name) + " with " + variant.label;
      EXPECT_NO_THROW(json::write(answer.value)) << where;
      if (!answer.ok) EXPECT_TRUE(acceptable_error(row, answer.value)) << where << ": " << answer.value.dump();
      if (prefix.empty()) continue;
      const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : std::string();
      if (variant.label == "no arguments" || variant.label == "not an object")
        EXPECT_EQ(text, prefix + "command " + std::string(row.name) + " missing required key " +
                            std::string(row.required.front()))
            << where;
      if (variant.label == "wrong types" || variant.label == "null everywhere")
        EXPECT_TRUE(text.starts_with(prefix + "invalid type: ")) << where << ": " << text;
    }
  }
}

// Every command is built: none answers the placeholder code, whatever arguments of the right type
// it gets.
TEST_F(CommandProperties, NoCommandIsAPlaceholder) {
  std::set<std::string_view> answered;
  for (const auto& row : command_table()) {
    // Arguments of the right type where a command needs them: its own code, never the scaffolding's.
    json::Value args = json::Value::object();
    for (const auto key : row.required)
      args[std::string(key)] = one_of(key, kBooleanKeys)  ? json::Value(false)
                               : one_of(key, kNumberKeys) ? json::Value(1)
                                                          : json::Value("x");
    const commands::Answer answer = call(row.name, json::write(args));
    if (!answer.ok && answer.value == "FEATURE_UNAVAILABLE") answered.insert(row.name);
  }
  EXPECT_TRUE(answered.empty()) << *answered.begin();
}

// An optional argument reads the same absent and null; one of the wrong type is still refused.
TEST_F(CommandProperties, AnOptionalArgumentAbsentOrNullIsTheSame) {
  const struct {
    std::string_view name;
    json::Value base;
    std::string_view key;
  } cases[] = {
      {"stop_recording", json::Value::object(), "expectedSession"},
      {"run_history_action",
       {{"id", "6f1c0d54-8f0e-4d0e-9b1a-3a1c2b3d4e5f"}, {"operation", "optimize"}},
       "billingConfirmed"},
  };
  for (const auto& c : cases) {
    json::Value with_null = c.base;
    with_null[std::string(c.key)] = nullptr;
    json::Value wrong = c.base;
    wrong[std::string(c.key)] = "no";
    const commands::Answer absent = call(c.name, json::write(c.base));
    const commands::Answer null = call(c.name, json::write(with_null));
    EXPECT_EQ(absent.ok, null.ok) << c.name;
    EXPECT_EQ(absent.value, null.value) << c.name;
    const commands::Answer refused = call(c.name, json::write(wrong));
    EXPECT_FALSE(refused.ok) << c.name;
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `" + std::string(c.key) + "` for command `" +
                                                             std::string(c.name) + "`: invalid type: "))
        << refused.value.dump();
  }
}

}  // namespace
}  // namespace quorvel::testing
