// The provider commands through quorvel-invoke: the program's own start-up in a real process, its
// providers on the loopback TLS fakes (trusted through the test tool's extra authority) and its
// provider time limits scaled down. No key may show in an answer or on standard error.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel {
namespace {

constexpr const char* kSpeechId = "5a1f0c2e-8d4b-4e6a-9c3f-1b2d3e4f5a6b";
constexpr const char* kSilentId = "3e2d1c0b-a9f8-4e7d-b6c5-a4b3c2d1e0f9";
constexpr const char* kKey = "sk-Quorvel-Secret-7731";
constexpr const char* kNewKey = "sk-Quorvel-Newer-0925";

nlohmann::json provider(std::string id, std::string protocol, std::string base_url, unsigned timeout) {
  return {{"id", std::move(id)},
          {"name", "Mine"},
          {"baseUrl", std::move(base_url)},
          {"model", "model-1"},
          {"timeoutSeconds", timeout},
          {"protocol", std::move(protocol)}};
}

// Runs SQL on the tool's database from outside, as another program could.
void execute(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000);
  char* message = nullptr;
  const int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(status, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

TEST(ProviderInvoke, SaveTestAndRollBackThroughTheProgramsStartUp) {
  testing::TempDir scratch;
  fakes::FakeService service;
  fakes::FakeOpenAiProvider openai{fakes::TestCa::shared().issue({"127.0.0.1"})};
  fakes::FakeDashscope dashscope{fakes::TestCa::shared().issue({"127.0.0.1"})};
  openai.set_key(kKey);
  dashscope.set_behaviour({.send_started = false});
  const auto ca_file = scratch.path() / "ca.pem";
  std::ofstream(ca_file) << fakes::TestCa::shared().certificate_pem();
  const auto data = scratch.path() / "data";
  const auto errors = scratch.path() / "stderr.txt";
  std::string error_text;
  {
    testing::LineTool tool({QUORVEL_INVOKE_SERVICE,
                            {"--data-dir", data.string(), "--keychain", "memory"},
                            {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(),
                             "QUORVEL_INVOKE_EXTRA_CA=" + ca_file.string(), "QUORVEL_INVOKE_PROVIDER_SECOND_MS=250"},
                            {"DISPLAY"},
                            {}},
                           errors);
    const auto speech = provider(kSpeechId, "openAiTranscriptions", openai.origin() + "/v1", 120);
    const auto save = [&](const nlohmann::json& record, std::optional<std::string> key) {
      nlohmann::json args{{"kind", "speech"}, {"provider", record}};
      if (key) args["apiKey"] = *key;
      return tool.ask("save_custom_provider", args);
    };
    const auto test = [&](std::string_view id) {
      return tool.ask("test_custom_provider", {{"kind", "speech"}, {"id", id}});
    };

    // Saved with surrounding spaces, which are part of the key: the provider refuses it until the
    // key is saved as it accepts it.
    const auto saved = nlohmann::json::parse(save(speech, " " + std::string(kKey) + " "));
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["asrModel"], "custom:" + std::string(kSpeechId));
    EXPECT_EQ(saved["ok"]["speechProviders"][0]["hasApiKey"], true);
    EXPECT_EQ(test(kSpeechId), R"({"error":"PROVIDER_REQUEST_FAILED"})");
    EXPECT_EQ(save(speech, std::string(kKey) + "\n"), R"({"error":"PROVIDER_KEY_INVALID"})");
    ASSERT_TRUE(save(speech, kKey).starts_with(R"({"ok":)"));
    openai.script(fakes::Reply{.status = 200, .body = R"({"text":""})", .delay = std::chrono::milliseconds(120)});
    const auto elapsed = nlohmann::json::parse(test(kSpeechId));
    ASSERT_TRUE(elapsed["ok"].is_number_unsigned()) << elapsed.dump();
    EXPECT_GE(elapsed["ok"].get<std::uint64_t>(), 120u);

    // A redirect is answered as the provider's refusal, and not followed.
    const std::size_t before = openai.requests().size();
    openai.script(fakes::Reply{.status = 307, .body = "", .headers = {{"Location", "/v1/other"}}});
    EXPECT_EQ(test(kSpeechId), R"({"error":"PROVIDER_REQUEST_FAILED"})");
    EXPECT_EQ(openai.requests().size(), before + 1);

    // A DashScope server that never starts the task: one scaled second.
    ASSERT_TRUE(save(provider(kSilentId, "dashscopeRealtime", dashscope.url(), 1), kKey).starts_with(R"({"ok":)"));
    EXPECT_EQ(test(kSilentId), R"({"error":"PROVIDER_CONNECTION_TIMEOUT"})");

    // The store refuses the next settings write: the key item is put back as it was.
    const auto database = data / "quorvel.sqlite3";
    const std::string refuse =
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON local_settings BEGIN SELECT RAISE(ABORT,'refused'); END;"
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON local_settings BEGIN SELECT RAISE(ABORT,'refused'); END;";
    const std::string allow = "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;";
    execute(database, refuse);
    const std::string refused = save(speech, kNewKey);
    EXPECT_TRUE(refused.starts_with(R"({"error":")") && refused != R"({"error":"KEYCHAIN_ROLLBACK_FAILED"})")
        << refused;
    const std::string other = "9d8c7b6a-5f4e-4d3c-a2b1-c0d9e8f7a6b5";
    EXPECT_EQ(save(provider(other, "openAiTranscriptions", openai.origin(), 120), kNewKey), refused);
    execute(database, allow);
    EXPECT_TRUE(test(kSpeechId).starts_with(R"({"ok":)"));  // the provider still takes the old key
    EXPECT_EQ(save(provider(other, "openAiTranscriptions", openai.origin(), 120), std::nullopt),
              R"({"error":"PROVIDER_KEY_REQUIRED"})");  // the new item went again
    error_text = "";
    for (const auto& answer : tool.answers()) error_text += answer + "\n";
  }
  std::ifstream stderr_file(errors);
  error_text.append(std::istreambuf_iterator<char>(stderr_file), {});
  std::error_code none;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "logs", none)) {
    std::ifstream log(entry.path());
    error_text.append(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_EQ(error_text.find("sk-Quorvel"), std::string::npos) << error_text;
}

}  // namespace
}  // namespace quorvel
