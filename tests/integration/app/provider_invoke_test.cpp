// The provider commands through quorvel-invoke: the program's own start-up in a real process, its
// providers on the loopback TLS fakes (trusted through the test tool's extra authority) and its
// provider time limits scaled down. No key may show in an answer or on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel {
namespace {

constexpr const char* kSpeechId = "5a1f0c2e-8d4b-4e6a-9c3f-1b2d3e4f5a6b";
constexpr const char* kSilentId = "3e2d1c0b-a9f8-4e7d-b6c5-a4b3c2d1e0f9";
constexpr const char* kKey = "sk-Quorvel-Secret-7731";
constexpr const char* kNewKey = "sk-Quorvel-Newer-0925";

// quorvel-invoke-service in line mode: each request is sent as the test goes, each answer read back.
class LineTool {
 public:
  LineTool(const std::vector<std::string>& args, const std::vector<std::string>& environment,
           const std::filesystem::path& error_file) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> texts{QUORVEL_INVOKE_SERVICE};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("DISPLAY=")) variables.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }
  LineTool(const LineTool&) = delete;
  LineTool& operator=(const LineTool&) = delete;
  ~LineTool() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string ask(std::string_view command, const nlohmann::json& args) {
    const std::string text = nlohmann::json{{"command", command}, {"args", args}}.dump() + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the tool closed its input");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        answers.push_back(line);
        return line;
      }
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) != 1) throw std::runtime_error("no answer within 60 s");
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the tool ended without answering");
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> answers;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
};

const fakes::TestCa& ca() {
  static const fakes::TestCa authority = fakes::TestCa::create();
  return authority;
}

nlohmann::json provider(std::string id, std::string protocol, std::string base_url, unsigned timeout) {
  return {{"id", std::move(id)},       {"name", "Mine"},           {"baseUrl", std::move(base_url)},
          {"model", "model-1"},        {"timeoutSeconds", timeout}, {"protocol", std::move(protocol)}};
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
  fakes::FakeOpenAiProvider openai{ca().issue({"127.0.0.1"})};
  fakes::FakeDashscope dashscope{ca().issue({"127.0.0.1"})};
  openai.set_key(kKey);
  dashscope.set_behaviour({.send_started = false});
  const auto ca_file = scratch.path() / "ca.pem";
  std::ofstream(ca_file) << ca().certificate_pem();
  const auto data = scratch.path() / "data";
  const auto errors = scratch.path() / "stderr.txt";
  std::string error_text;
  {
    LineTool tool({"--data-dir", data.string()},
                  {"QUORVEL_INVOKE_SERVICE_ORIGIN=" + service.origin(), "QUORVEL_INVOKE_EXTRA_CA=" + ca_file.string(),
                   "QUORVEL_INVOKE_PROVIDER_SECOND_MS=250"},
                  errors);
    const auto speech = provider(kSpeechId, "openAiTranscriptions", openai.origin() + "/v1", 120);
    const auto save = [&](const nlohmann::json& record, std::optional<std::string> key) {
      nlohmann::json args{{"kind", "speech"}, {"provider", record}};
      if (key) args["apiKey"] = *key;
      return tool.ask("save_custom_provider", args);
    };
    const auto test = [&](std::string_view id) { return tool.ask("test_custom_provider", {{"kind", "speech"}, {"id", id}}); };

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
    EXPECT_TRUE(refused.starts_with(R"({"error":")") && refused != R"({"error":"KEYCHAIN_ROLLBACK_FAILED"})") << refused;
    const std::string other = "9d8c7b6a-5f4e-4d3c-a2b1-c0d9e8f7a6b5";
    EXPECT_EQ(save(provider(other, "openAiTranscriptions", openai.origin(), 120), kNewKey), refused);
    execute(database, allow);
    EXPECT_TRUE(test(kSpeechId).starts_with(R"({"ok":)"));  // the provider still takes the old key
    EXPECT_EQ(save(provider(other, "openAiTranscriptions", openai.origin(), 120), std::nullopt),
              R"({"error":"PROVIDER_KEY_REQUIRED"})");  // the new item went again
    error_text = "";
    for (const auto& answer : tool.answers) error_text += answer + "\n";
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
