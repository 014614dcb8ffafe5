// The history actions through quorvel-invoke: the program's own start-up in a real process on a
// store written beforehand, a user signed in at the fake service, the service's text endpoint and
// then a text provider of the user's own (the fake's chat endpoint) with its key in the keychain.
// Runs inside the private Secret Service of with_secret_service.sh (the SecretService* filter), so
// that the records written here, and edited here while an action runs, open in the tool too.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "src/history/record.hpp"
#include "src/history/storage.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/keychain.hpp"
#include "src/settings/store.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/model_gate.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHistoryProviderKey = "sk-Quorvel-History-4418";
constexpr const char* kTextId = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr std::string_view kSpoken = "please send the quarterly numbers to finance";

class SecretServiceHistoryActions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    testing::bind_keychain(std::shared_ptr<platform::Keychain>(platform::make_secret_service_keychain()));
    service.set_text_model([gate = gate](const fakes::TextCall& call) -> std::optional<std::string> {
      gate->pass();
      if (call.provider || call.max_tokens == 0)
        return nlohmann::json{{"kind", "EDIT"}, {"text", "short answer"}}.dump();
      return testing::transcript_as_sentence(call);
    });
    service.set_provider_key(kHistoryProviderKey);
  }
  void TearDown() override {
    gate->open();
    testing::bind_keychain(nullptr);
  }

  fs::path data() const { return scratch.path() / "data"; }
  platform::AppDirs dirs() const { return {data(), data() / "cache", data() / "logs", data() / "autostart"}; }
  // The tool's store, opened beside the tool as another process would.
  template <class F>
  void with_store(F work) {
    CredentialCache credentials;
    const storage::LocalStore store = storage::LocalStore::open(dirs(), credentials);
    work(store);
  }

  history::HistoryRecord dictation(std::int64_t created_at) {
    settings::DictationSettings defaults;
    history::HistoryRecord record = history::HistoryRecord::capture(
        std::string(kSpoken), "old text", defaults,
        murmelin_core::StyleSelection{murmelin_core::StyleCategory::Work, murmelin_core::StyleVariant::Natural},
        history::SessionOutcome{std::nullopt, std::nullopt, std::string("LONG_TEXT_PROCESSING_FAILED")});
    record.created_at = created_at;
    record.last_attempt = history::HistoryAttempt{"optimize", "AI_TIMEOUT"};
    return record;
  }

  std::unique_ptr<testing::LineTool> start_tool() {
    return std::make_unique<testing::LineTool>(
        testing::ToolCall{QUORVEL_INVOKE_SERVICE,
                          {"--data-dir", data().string(), "--keychain", "secret-service"},
                          {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
                           "QUORVEL_INVOKE_ACCOUNT_SESSION=" + service.create_account_session()},
                          {"DISPLAY"},
                          {}},
        errors());
  }
  fs::path errors() const { return scratch.path() / "stderr.txt"; }

  // Polls the tool's Snapshot until its stage is `stage` (generously).
  static nlohmann::json wait_stage(testing::LineTool& tool, std::string_view stage) {
    nlohmann::json snapshot;
    for (int i = 0; i < 3000; ++i) {
      snapshot = nlohmann::json::parse(tool.ask("get_mac_snapshot"))["ok"];
      if (snapshot["stage"] == stage) return snapshot;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "stage " << stage << " not reached: " << snapshot.dump();
    return snapshot;
  }
  // Runs an action, again while the last session's clean-up still holds the controller.
  static nlohmann::json run(testing::LineTool& tool, const std::string& id, std::string_view operation) {
    nlohmann::json answer;
    for (int i = 0; i < 3000; ++i) {
      answer = nlohmann::json::parse(tool.ask("run_history_action", {{"id", id}, {"operation", operation}}));
      if (answer != nlohmann::json{{"error", "SESSION_BUSY"}}) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer;
  }
  static nlohmann::json listed(testing::LineTool& tool, const std::string& id) {
    const nlohmann::json answer = nlohmann::json::parse(tool.ask("list_history"));
    for (const auto& record : answer["ok"])
      if (record["id"] == id) return record;
    return nullptr;
  }

  testing::TempDir scratch;
  fakes::FakeService service;
  std::shared_ptr<testing::ModelGate> gate = std::make_shared<testing::ModelGate>();
};

TEST_F(SecretServiceHistoryActions, OptimizeRegenerateEditAndCancelThroughTheProgram) {
  const history::HistoryRecord optimised = dictation(100);
  const history::HistoryRecord edited_meanwhile = dictation(200);
  const history::HistoryRecord cancelled = dictation(300);
  history::HistoryRecord asked = history::HistoryRecord::assist(
      "a long draft about numbers", std::string("first"), std::string("EDIT"), std::string("make it shorter"), false);
  asked.created_at = 400;
  with_store([&](const storage::LocalStore& store) {
    const auto locked = store.lock();
    for (const history::HistoryRecord* r :
         {&optimised, &edited_meanwhile, &cancelled, static_cast<const history::HistoryRecord*>(&asked)})
      ASSERT_TRUE(history::write_history_record(locked, *r));
  });

  std::string seen;
  {
    const auto tool = start_tool();

    // Optimize: the replacement's fields, exactly.
    const auto started = run(*tool, optimised.id, "optimize");
    ASSERT_TRUE(started["ok"].is_number_unsigned()) << started.dump();
    const auto done = wait_stage(*tool, "completed");
    const std::string text = "Please send the quarterly numbers to finance.";
    EXPECT_EQ(done["finalText"], text);
    const nlohmann::json after = listed(*tool, optimised.id);
    nlohmann::json expected = nlohmann::json::parse(history::to_text(optimised));
    expected["finalText"] = text;
    expected["preview"] = text;
    expected.erase("lastAttempt");
    expected["processingFailure"] = nullptr;
    expected["processingPath"] = "LLM";
    expected["guardVerdict"] = "PASSED";
    expected["processingModel"] = after["processingModel"];
    expected["policyVersion"] = after["policyVersion"];
    expected["styleResolution"] = {{"language", "en-US"},
                                   {"configured", {{"category", "work"}, {"variant", "natural"}}},
                                   {"effective", {{"category", "work"}, {"variant", "natural"}}}};
    EXPECT_EQ(after.dump(), expected.dump());
    EXPECT_TRUE(after["processingModel"].is_string());

    // An edit while the action runs: the edit stays and the session fails with the code.
    gate->close();
    ASSERT_TRUE(run(*tool, edited_meanwhile.id, "optimize")["ok"].is_number_unsigned());
    ASSERT_TRUE(gate->wait_reached());
    history::HistoryRecord edit = edited_meanwhile;
    edit.final_text = "edited by hand";
    with_store([&](const storage::LocalStore& store) { history::update_record(store.lock(), edit); });
    gate->open();
    EXPECT_EQ(wait_stage(*tool, "error")["errorCode"], "HISTORY_RESULT_CHANGED");
    EXPECT_EQ(listed(*tool, edited_meanwhile.id).dump(), nlohmann::json::parse(history::to_text(edit)).dump());

    // A cancel: back to idle, nothing written, no journal left.
    gate->close();
    const auto running = run(*tool, cancelled.id, "optimize");
    ASSERT_TRUE(running["ok"].is_number_unsigned());
    ASSERT_TRUE(gate->wait_reached());
    EXPECT_EQ(tool->ask("cancel_history_action", {{"session", running["ok"]}}), R"({"ok":null})");
    gate->open();
    wait_stage(*tool, "idle");
    EXPECT_EQ(listed(*tool, cancelled.id).dump(), nlohmann::json::parse(history::to_text(cancelled)).dump());

    // Regenerate through the user's own text provider, its key in the keychain.
    const nlohmann::json provider{{"id", kTextId},      {"name", "Mine"},        {"baseUrl", service.origin() + "/v1"},
                                  {"model", "model-1"}, {"timeoutSeconds", 120}, {"protocol", "openAiChat"}};
    const auto saved = nlohmann::json::parse(
        tool->ask("save_custom_provider", {{"kind", "text"}, {"provider", provider}, {"apiKey", kHistoryProviderKey}}));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    ASSERT_TRUE(run(*tool, asked.id, "regenerate")["ok"].is_number_unsigned());
    EXPECT_EQ(wait_stage(*tool, "completed")["finalText"], "short answer");
    history::HistoryRecord regenerated = asked;
    regenerated.final_text = "short answer";
    regenerated.preview = "short answer";
    EXPECT_EQ(listed(*tool, asked.id).dump(), nlohmann::json::parse(history::to_text(regenerated)).dump());
    bool through_provider = false;
    for (const auto& request : service.requests())
      through_provider = through_provider || (request.path == "/v1/chat/completions" &&
                                              request.body.find("make it shorter") != std::string::npos);
    EXPECT_TRUE(through_provider);

    for (const auto& answer : tool->answers()) seen += answer + "\n";
  }
  // The failed action's journal stays as a recovery; the completed and the cancelled ones went.
  with_store([&](const storage::LocalStore& store) {
    const auto journals = long_tasks::read_long_tasks(store);
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals[0].history_id, edited_meanwhile.id);
    EXPECT_EQ(journals[0].phase, "failed");
  });

  // No key and no dictated text on standard error or in the log file; answers carry no key.
  EXPECT_EQ(seen.find(kHistoryProviderKey), std::string::npos);
  std::string logged;
  std::ifstream stderr_file(errors());
  logged.append(std::istreambuf_iterator<char>(stderr_file), {});
  std::error_code none;
  for (const auto& entry : fs::recursive_directory_iterator(data() / "logs", none)) {
    std::ifstream log(entry.path());
    logged.append(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_EQ(logged.find(kHistoryProviderKey), std::string::npos) << logged;
  EXPECT_EQ(logged.find("quarterly"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("long draft"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quorvel
