// save_custom_provider and test_custom_provider in the application's context: a real store, the
// in-memory keychain (with injected failures) and the loopback TLS fakes of an OpenAI-compatible
// provider and a DashScope server. No key may show in an answer, an event or a log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/provider_commands.hpp"
#include "src/app/commands/settings_commands.hpp"
#include "src/providers/providers.hpp"
#include "src/settings/selection.hpp"
#include "src/settings/store.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Op;

// The ids are UUID texts in lower case, and a lookup matches them exactly: the same id in capitals
// is answered as not found further down.
constexpr const char* kSpeechId = "5a1f0c2e-8d4b-4e6a-9c3f-1b2d3e4f5a6b";
constexpr const char* kTextId = "0f9e8d7c-6b5a-4c3d-8e2f-1a2b3c4d5e6f";
// Both keys begin with the same ten characters, so one search for that prefix in TearDown also
// finds a shortened or half-masked key.
constexpr const char* kKey = "sk-Quorvel-Secret-7731";
constexpr const char* kOldKey = "sk-Quorvel-Older-4410";

// The keychain item's name is derived from the provider's kind and id, so the speech and the text
// provider of these tests have separate items.
std::string speech_item() { return settings::provider_key_item(settings::ProviderKind::Speech, kSpeechId); }
std::string text_item() { return settings::provider_key_item(settings::ProviderKind::Text, kTextId); }

// Builds a whole application context around the two loopback providers and calls commands by name,
// as the page does. Members are destroyed in reverse order, so the context goes before the servers
// it talks to and before the log capture. Each answer is kept, and TearDown searches everything a
// test made visible for keys.
class ProviderCommandsTest : public AppStoreTest {
 protected:
  LogCapture logs;  // first, so that it sees everything the context logs
  fakes::FakeOpenAiProvider openai{fakes::TestCa::shared().issue({"127.0.0.1"})};
  fakes::FakeDashscope dashscope{fakes::TestCa::shared().issue({"127.0.0.1"})};
  std::unique_ptr<AppContext> app;
  // Borrowed: the recorder belongs to app->events, so this pointer is good only while the context
  // holds that recorder.
  RecordingEvents* events = nullptr;
  commands::CommandRegistry registry = commands::application_commands();
  // Filled by call(); a command invoked any other way would escape the scan.
  std::vector<std::string> answers;  // every answer text, for the scan of keys

  // The gateway and the provider checks have to be placed in the parts before these are moved into
  // the context; the recorders and fakes replace members of the finished context afterwards.
  ProviderCommandsTest() {
    AppParts parts = app_parts();
    GatewayConfig config;
    // A loopback port where nobody is expected to listen, so nothing here depends on the account
    // service.
    config.origin = "http://127.0.0.1:9";
    // The fakes' certificates are issued by the test CA, so the gateway and the provider transport
    // are each given it as an extra root.
    config.extra_ca_pem = {fakes::TestCa::shared().certificate_pem()};
    parts.gateway.emplace(std::move(config), credentials, GatewayClient::load_credentials(*credentials),
                          std::make_shared<account::AccountRuntime>());
    // A provider's second of time limit in its test is 250 ms.
    parts.providers.emplace(providers::ProviderKeys(credentials),
                            providers::ProviderTransport{{fakes::TestCa::shared().certificate_pem()}},
                            providers::ProviderCheckTimings{250ms});
    app = std::make_unique<AppContext>(std::move(parts));
    events = AppTest::install(app->events, std::make_unique<RecordingEvents>());
    AppTest::install(app->tray, std::make_unique<RecordingTray>());
    AppTest::install(app->overlay, std::make_unique<RecordingOverlay>());
    AppTest::install(app->session_state.broadcast, std::make_unique<RecordingBroadcast>());
    AppTest::install(app->session_state.controller, std::make_unique<FakeController>());
    AppTest::install(app->file_tasks, std::make_unique<FakeFileTasks>());
    AppTest::install(app->permissions, std::make_unique<FakePermissions>());
    // From here on the fake accepts only this key; a test that changes it gets the provider's
    // refusal.
    openai.set_key(kKey);
  }

  // Runs after every test body, also one that stopped at a failed ASSERT, so each test here checks
  // for leaked keys without saying so.
  void TearDown() override {
    // Logs, answers and events are joined with line breaks between the answers and payloads, so
    // the end of one and the start of the next cannot form a false match.
    std::string seen = logs.text();
    for (const auto& text : answers) seen += text + "\n";
    for (const auto& [name, payload] : events->emitted()) seen += json::write(payload) + "\n";
    // The third needle is the keys' common prefix. It also covers the malformed keys of the
    // refused saves and the error message the DashScope fake sends back.
    for (const char* key : {kKey, kOldKey, "sk-Quorvel"}) EXPECT_EQ(seen.find(key), std::string::npos) << seen;
  }

  // "ok <value>" or "error <value>".
  std::string call(std::string_view name, const nlohmann::json& args) {
    // The arguments travel as JSON text, so the command's own decoding is part of what is tested.
    std::string text = testing::answer_text(commands::Invoker(registry, app.get()).invoke(name, args.dump()));
    answers.push_back(text);
    return text;
  }

  // Only what the tests vary is a parameter. The timeout is in the document's seconds, which the
  // fixture scales to 250 ms each: 1 gives a limit of 250 ms, the default 120 one of 30 s.
  static nlohmann::json provider(std::string id, std::string protocol, std::string base_url, unsigned timeout = 120) {
    return {{"id", std::move(id)},
            {"name", "Mine"},
            {"baseUrl", std::move(base_url)},
            {"model", "model-1"},
            {"timeoutSeconds", timeout},
            {"protocol", std::move(protocol)}};
  }
  // Every keychain write and deletion so far (the start-up writes its own items).
  int keychain_changes() const { return keychain->calls(Op::Set) + keychain->calls(Op::Remove); }

  // The base URL ends at /v1; the client appends the rest, giving /v1/audio/transcriptions.
  nlohmann::json transcriptions(unsigned timeout = 120) const {
    return provider(kSpeechId, "openAiTranscriptions", openai.origin() + "/v1", timeout);
  }
  nlohmann::json chat_provider() const { return provider(kTextId, "openAiChat", openai.origin() + "/v1"); }

  // Without a key the apiKey member is left out altogether, which is a different input from an
  // empty or blank string; both are tested.
  std::string save(std::string_view kind, const nlohmann::json& record, std::optional<std::string> key) {
    nlohmann::json args{{"kind", kind}, {"provider", record}};
    if (key) args["apiKey"] = *key;
    return call("save_custom_provider", args);
  }

  // Read from the store on each call, so a comparison sees what was really saved and not a copy
  // from before the command.
  settings::DictationSettings stored() const { return settings::dictation_settings(app->store); }

  // Stores a provider as a saved settings document would hold it, and its key when given.
  void store(std::string_view kind, const nlohmann::json& record, std::optional<std::string> key = kKey) {
    // Writes past the save command: no validation, no selection of the provider, no new revision
    // and no event. That is how tests get records in place that the command itself would refuse.
    settings::DictationSettings document = stored();
    // The record goes through text because it is an nlohmann value, while decode takes what
    // json::parse returns.
    auto value = json::decode<settings::Provider>(json::parse(record.dump()));
    // The record built by provider() carries no such flag, so it is set here to agree with the
    // keychain item written below.
    value.has_api_key = key.has_value();
    (kind == "text" ? document.text_providers : document.speech_providers).push_back(value);
    settings::save_dictation_settings(app->store, document);
    const std::string item = settings::provider_key_item(
        kind == "text" ? settings::ProviderKind::Text : settings::ProviderKind::Speech, value.id);
    // Any earlier item is removed first, so that a call without a key really leaves the provider
    // without one.
    app->credentials->remove(item);
    if (key) keychain->put_item(item, std::vector<std::uint8_t>(key->begin(), key->end()));
  }

  // Only kind and id are sent; the command has to find the URL, model, timeout and key in the
  // store and the keychain.
  std::string test(std::string_view kind, std::string_view id) {
    return call("test_custom_provider", {{"kind", kind}, {"id", id}});
  }

  // Looks into the in-memory keychain directly, so it still works while a failure is injected for
  // Op::Get. No item gives nullopt, which differs from an item with empty content.
  std::optional<std::string> item(const std::string& name) const {
    const auto bytes = keychain->item(name);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
};

// ---- save --------------------------------------------------------------------------------------

TEST_F(ProviderCommandsTest, SavingStoresTheKeyAsTypedAndSelectsTheProvider) {
  // Surrounding blanks and tabs are part of the key and must be stored unchanged. A trailing line
  // break, in contrast, is refused, as the cases of RefusedSavesWriteNothing show.
  const std::string answer = save("speech", transcriptions(), "  " + std::string(kKey) + "\t");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const auto document = stored();
  // An untouched document has revision 0, and each successful save adds one.
  EXPECT_EQ(document.revision, 1u);
  EXPECT_EQ(document.asr_model, settings::custom_model(kSpeechId));
  ASSERT_EQ(document.speech_providers.size(), 1u);
  EXPECT_TRUE(document.speech_providers[0].has_api_key);
  EXPECT_EQ(item(speech_item()), "  " + std::string(kKey) + "\t");
  // The answer is the stored document, and the page heard of it.
  EXPECT_EQ(nlohmann::json::parse(answer.substr(3)), nlohmann::json::parse(json::write(json::encode(document))));
  // Exactly one event for one save; a second would make the page take in the same document twice.
  ASSERT_EQ(events->payloads(settings_commands::kSettingsChangedEvent).size(), 1u);
}

// The second provider is saved in between so that the move is visible: the list goes from first,
// other to other, first.
TEST_F(ProviderCommandsTest, SavingAgainWithoutAKeyKeepsTheStoredOneAndMovesTheProviderLast) {
  ASSERT_TRUE(save("speech", transcriptions(), kKey).starts_with("ok "));
  const std::string other = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
  ASSERT_TRUE(save("speech", provider(other, "dashscopeRealtime", dashscope.url()), "other-key").starts_with("ok "));
  auto changed = transcriptions();
  changed["model"] = "model-2";
  // A missing key and one of white space alone both mean "keep the stored key". The blank one
  // holds a line break, so the test for blank must come before the test for forbidden characters,
  // or this save would be refused.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
    ASSERT_TRUE(save("speech", changed, blank).starts_with("ok "));
    const auto document = stored();
    ASSERT_EQ(document.speech_providers.size(), 2u);
    EXPECT_EQ(document.speech_providers[0].id, other);
    EXPECT_EQ(document.speech_providers[1].id, kSpeechId);
    EXPECT_EQ(document.speech_providers[1].model, "model-2");
    EXPECT_EQ(document.asr_model, settings::custom_model(kSpeechId));
    EXPECT_EQ(item(speech_item()), kKey);
  }
  // A text provider is selected as the text model, in its own list.
  ASSERT_TRUE(save("text", chat_provider(), kOldKey).starts_with("ok "));
  EXPECT_EQ(stored().text_model, settings::custom_model(kTextId));
  // Five successful saves: the first provider, the other one, the two without a key, and the text
  // provider.
  EXPECT_EQ(stored().revision, 5u);
  EXPECT_EQ(item(text_item()), kOldKey);
}

TEST_F(ProviderCommandsTest, RefusedSavesWriteNothing) {
  auto no_scheme = transcriptions();
  no_scheme["baseUrl"] = "example.com/v1";
  auto zero_timeout = transcriptions();
  zero_timeout["timeoutSeconds"] = 0;
  // One byte over the limit; the last line of this test saves a key of exactly the limit.
  const std::string long_key(provider_commands::kMaxKeyBytes + 1, 'k');
  struct Case {
    std::string kind;
    nlohmann::json record;
    std::optional<std::string> key;
    std::string answer;
  };
  // Each case spoils one thing in an otherwise acceptable save. The key with a NUL is built with
  // its length, 10 + 1 + 4 = 15 bytes, because a string made from the bare literal would end at
  // the NUL and leave an acceptable key. Blank keys answer "required" here, not "keep", since no
  // key is stored yet.
  const std::vector<Case> cases = {
      {"audio", transcriptions(), kKey, R"(error "PROVIDER_KIND_INVALID")"},
      {"text", transcriptions(), kKey, R"(error "PROVIDER_PROTOCOL_INVALID")"},
      {"speech", chat_provider(), kKey, R"(error "PROVIDER_PROTOCOL_INVALID")"},
      {"speech", no_scheme, kKey, R"(error "PROVIDER_URL_INVALID")"},
      {"speech", zero_timeout, kKey, R"(error "PROVIDER_CONFIG_INVALID")"},
      {"speech", transcriptions(), std::nullopt, R"(error "PROVIDER_KEY_REQUIRED")"},
      {"speech", transcriptions(), "   ", R"(error "PROVIDER_KEY_REQUIRED")"},
      {"speech", transcriptions(), std::string(kKey) + "\n", R"(error "PROVIDER_KEY_INVALID")"},
      {"speech", transcriptions(), "sk-Quorvel\rmore", R"(error "PROVIDER_KEY_INVALID")"},
      {"speech", transcriptions(), std::string("sk-Quorvel\0more", 15), R"(error "PROVIDER_KEY_INVALID")"},
      {"speech", transcriptions(), long_key, R"(error "PROVIDER_KEY_INVALID")"},
  };
  // Taken once before the loop: the start-up's own writes are left out, and a write by any refused
  // case shows.
  const int changes = keychain_changes();
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.kind, c.record, c.key), c.answer) << c.record.dump();
    EXPECT_EQ(stored().revision, 0u);
    EXPECT_TRUE(stored().speech_providers.empty());
    EXPECT_EQ(keychain_changes(), changes);
  }
  // Exactly the limit is a key.
  EXPECT_TRUE(save("speech", transcriptions(), std::string(provider_commands::kMaxKeyBytes, 'k')).starts_with("ok "));
}

// The key is written before the settings, so when that write fails no document may name a provider
// whose key was never stored.
TEST_F(ProviderCommandsTest, AFailedKeychainWriteLeavesTheSettingsAlone) {
  keychain->fail(Op::Set, platform::keychain_status::kAuthFailed);
  EXPECT_EQ(save("speech", transcriptions(), kKey), R"(error "KEYCHAIN_SAVE_FAILED")");
  EXPECT_EQ(stored().revision, 0u);
  EXPECT_EQ(item(speech_item()), std::nullopt);
}

// The save reads the old key before it changes anything, because it could not put back a key it
// had not read. When that read fails it stops, even if a new key was typed.
TEST_F(ProviderCommandsTest, AKeyThatCannotBeReadIsNeitherReplacedNorDeleted) {
  store("speech", transcriptions(), kOldKey);
  // An injected failure stays in force until it is replaced, so both saves of the loop meet it.
  keychain->fail(Op::Get, platform::keychain_status::kAuthFailed);
  // Counted after store(), which itself removes an item.
  const int changes = keychain_changes();
  for (const std::optional<std::string>& key : {std::optional<std::string>(kKey), std::optional<std::string>()}) {
    EXPECT_EQ(save("speech", transcriptions(), key), R"(error "KEYCHAIN_AUTH_FAILED")");
    EXPECT_EQ(item(speech_item()), kOldKey);
    EXPECT_EQ(keychain_changes(), changes);
  }
}

// A settings save that fails after the key was written: the stored document names the on-device
// model, which is not installed, so the save of the selected text provider is refused.
class FailingSettingsSave : public ProviderCommandsTest {
 protected:
  // The base constructor has finished, so the store is open. Saving the document directly avoids
  // the check for an installed model and leaves the revision at 0, which the tests below rely on.
  FailingSettingsSave() {
    settings::DictationSettings document = stored();
    document.asr_model = "localZipformer";
    settings::save_dictation_settings(app->store, document);
  }
};

TEST_F(FailingSettingsSave, TheKeyIsPutBackAsItWas) {
  // No key before: the new item goes again.
  EXPECT_EQ(save("text", chat_provider(), kKey), R"(error "LOCAL_MODEL_NOT_READY")");
  EXPECT_EQ(item(text_item()), std::nullopt);
  // The one deletion is the rollback's own: the new item was written, the settings were refused,
  // and the item was removed again.
  EXPECT_EQ(keychain->calls(Op::Remove), 1);
  // A key before: it is written back.
  keychain->put_item(text_item(), std::vector<std::uint8_t>(kOldKey, kOldKey + std::strlen(kOldKey)));
  // Here the save writes twice: first the new key, then, once the settings are refused, the old
  // one over it.
  EXPECT_EQ(save("text", chat_provider(), kKey), R"(error "LOCAL_MODEL_NOT_READY")");
  EXPECT_EQ(item(text_item()), kOldKey);
  EXPECT_TRUE(stored().text_providers.empty());
  EXPECT_EQ(stored().revision, 0u);
  // The keychain changed and changed back, but the document never did, so the page must hear
  // nothing.
  EXPECT_TRUE(events->payloads(settings_commands::kSettingsChangedEvent).empty());
}

// The in-memory keychain behind a counter: writes pass until the allowance is used up.
class RationedKeychain final : public platform::Keychain {
 public:
  // The inner keychain stays shared with the fixture, so tests can still inspect and fill it
  // through the keychain member.
  explicit RationedKeychain(std::shared_ptr<MemoryKeychain> inner) : inner_(std::move(inner)) {}
  platform::KeychainStatus set(std::string_view name, std::span<const std::uint8_t> data,
                               platform::Interaction mode) override {
    // fetch_sub returns the value from before the subtraction. With an allowance of 1 the first
    // write sees 1 and passes, the second sees 0 and is refused, and so are all after it until
    // allow_writes sets a new count.
    if (writes_left_.fetch_sub(1) <= 0) return platform::keychain_status::kNotAvailable;
    return inner_->set(name, data, mode);
  }
  // Reads and deletions are not rationed; only the order "one write passes, the next fails" is
  // needed, which an injected Op::Set failure cannot give because it already stops the first
  // write.
  platform::KeychainRead get(std::string_view name, platform::Interaction mode) override {
    return inner_->get(name, mode);
  }
  platform::KeychainStatus remove(std::string_view name) override { return inner_->remove(name); }
  void allow_writes(int count) { writes_left_ = count; }

 private:
  std::shared_ptr<MemoryKeychain> inner_;
  // Large enough that writes made before a test calls allow_writes go through.
  std::atomic<int> writes_left_ = 1'000;
};

// When the rollback itself fails, its own code replaces the reason the settings were refused,
// since the keychain no longer holds what it held before the save.
TEST_F(FailingSettingsSave, AKeyThatCannotBePutBackIsReported) {
  // No key before, and the new item cannot be deleted again.
  keychain->fail(Op::Remove, platform::keychain_status::kNotAvailable);
  EXPECT_EQ(save("text", chat_provider(), kKey), R"(error "KEYCHAIN_ROLLBACK_FAILED")");
  // Clears the injected failure; the leftover item of the first half could not be removed
  // otherwise.
  keychain->fail(Op::Remove, std::nullopt);

  // A key before: the new key is written, the old one cannot be written back.
  app->credentials->remove(text_item());
  keychain->put_item(text_item(), std::vector<std::uint8_t>(kOldKey, kOldKey + std::strlen(kOldKey)));
  const auto rationed = std::make_shared<RationedKeychain>(keychain);
  bind_keychain(rationed);
  // Set after binding, so that the single write is left for the save: the new key takes it, and
  // writing the old one back is refused.
  rationed->allow_writes(1);
  EXPECT_EQ(save("text", chat_provider(), kKey), R"(error "KEYCHAIN_ROLLBACK_FAILED")");
  // Whatever became of the key, the refused document must not have been stored.
  EXPECT_TRUE(stored().text_providers.empty());
  EXPECT_EQ(stored().revision, 0u);
}

// ---- test --------------------------------------------------------------------------------------

TEST_F(ProviderCommandsTest, TestingAnswersTheElapsedMillisecondsOfOneRequest) {
  store("speech", transcriptions());
  // Silence gives an empty transcript, and that counts as success. The delay provides a known
  // lower bound for the measured time.
  openai.script(Reply{.status = 200, .body = R"({"text":""})", .delay = 150ms});
  const std::string answer = test("speech", kSpeechId);
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // Skips the three characters of "ok " to reach the number.
  EXPECT_GE(std::stoull(answer.substr(3)), 150u);
  // The upper bound also catches a wrong unit: 150 ms reported in microseconds would be 150,000.
  EXPECT_LT(std::stoull(answer.substr(3)), 60'000u);

  const auto requests = openai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  const auto parts = fakes::form_parts(requests[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "model-1");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "connection-test.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  // The uploaded file must match the generated silence byte for byte; a string holds it because
  // the form part's data is one.
  const auto wav = providers::silent_wav();
  EXPECT_EQ(parts[1].data, std::string(wav.begin(), wav.end()));
}

TEST_F(ProviderCommandsTest, TheTranscriptionTestAnswersCodesOnly) {
  store("speech", transcriptions());
  // Success is given only as "ok", because the milliseconds after it vary. A reply passes only if
  // it is a JSON object whose text is a string; a good status with anything else is an invalid
  // response, while another status is a failed request whatever its body says.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::json(200, R"({"text":"hello"})"), "ok"},
      {Reply::json(500, R"({"error":"boom"})"), R"(error "PROVIDER_REQUEST_FAILED")"},
      {Reply{.status = 302, .body = "", .headers = {{"Location", "/v1/elsewhere"}}},
       R"(error "PROVIDER_REQUEST_FAILED")"},
      {Reply::json(200, "<html>not json</html>"), R"(error "PROVIDER_RESPONSE_INVALID")"},
      {Reply::json(200, R"({"transcript":"hi"})"), R"(error "PROVIDER_RESPONSE_INVALID")"},
      {Reply::json(200, R"({"text":7})"), R"(error "PROVIDER_RESPONSE_INVALID")"},
      {Reply::json(200, R"(["text"])"), R"(error "PROVIDER_RESPONSE_INVALID")"},
      {Reply::reset(), R"(error "PROVIDER_CONNECTION_FAILED")"},
  };
  for (const auto& [reply, expected] : cases) {
    const std::size_t before = openai.requests().size();
    openai.script(reply);
    const std::string answer = test("speech", kSpeechId);
    // Compares as many characters as expected has. Error texts include the closing quote, so a
    // longer code with the same beginning does not pass.
    EXPECT_EQ(answer.substr(0, expected.size()), expected) << answer;
    // One request each: a redirect is not followed.
    EXPECT_EQ(openai.requests().size(), before + 1);
  }
  // A key the provider refuses.
  openai.set_key("another");
  // No reply is scripted here: the fake itself turns the key down, and the answer is the same as
  // for any other refused request.
  EXPECT_EQ(test("speech", kSpeechId), R"(error "PROVIDER_REQUEST_FAILED")");
  // A provider that never answers, past its one (scaled) second.
  const std::string impatient = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
  store("speech", provider(impatient, "openAiTranscriptions", openai.origin() + "/v1", 1));
  // Over HTTP a timeout answers the general connection code; the DashScope test has a code of its
  // own for it.
  openai.script(Reply::stall());
  EXPECT_EQ(test("speech", impatient), R"(error "PROVIDER_CONNECTION_FAILED")");
}

// Covers both users of the chat protocol: the text provider, then the multimodal speech provider,
// whose request carries audio. Both sort their failures in the same way.
TEST_F(ProviderCommandsTest, TheChatTestsSendTheirFixedRequests) {
  store("text", chat_provider());
  EXPECT_TRUE(test("text", kTextId).starts_with("ok ")) << answers.back();
  const auto sent = openai.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "Reply with OK.");
  EXPECT_EQ(body["messages"][1]["content"], "Connection test");
  EXPECT_EQ(body["model"], "model-1");
  openai.script(Reply::json(200, "not json"));
  EXPECT_EQ(test("text", kTextId), R"(error "PROVIDER_RESPONSE_INVALID")");
  openai.script(Reply::json(429, "{}"));
  EXPECT_EQ(test("text", kTextId), R"(error "PROVIDER_REQUEST_FAILED")");
  openai.script(Reply::reset());
  EXPECT_EQ(test("text", kTextId), R"(error "PROVIDER_CONNECTION_FAILED")");

  // The multimodal record is stored in the speech list, so the text provider above stays as it is.
  store("speech", provider(kSpeechId, "openAiMultimodalChat", openai.origin() + "/v1"));
  EXPECT_TRUE(test("speech", kSpeechId).starts_with("ok ")) << answers.back();
  // The requests pile up over the test, so the newest is the one just sent. The user message's
  // content is a list here, with the audio as its second part, where the text test sends a plain
  // string.
  const auto audio = nlohmann::json::parse(openai.requests().back().body);
  EXPECT_EQ(audio["messages"][1]["content"][1]["type"], "input_audio");
  openai.script(Reply::json(200, "{{{"));
  EXPECT_EQ(test("speech", kSpeechId), R"(error "PROVIDER_RESPONSE_INVALID")");
  openai.script(Reply::json(503, "{}"));
  EXPECT_EQ(test("speech", kSpeechId), R"(error "PROVIDER_REQUEST_FAILED")");
}

TEST_F(ProviderCommandsTest, TheDashscopeTestStartsAndFinishesATaskWithoutAudio) {
  store("speech", provider(kSpeechId, "dashscopeRealtime", dashscope.url()));
  ASSERT_TRUE(test("speech", kSpeechId).starts_with("ok ")) << answers.back();
  auto tasks = dashscope.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].authorization, "Bearer " + std::string(kKey));
  EXPECT_EQ(tasks[0].audio_frames, 0u);
  // Nothing but the start and the finish may be sent; a task without audio frames is enough to try
  // the key and the model.
  ASSERT_EQ(tasks[0].text_frames.size(), 2u);
  const auto start = nlohmann::json::parse(tasks[0].text_frames[0]);
  const auto finish = nlohmann::json::parse(tasks[0].text_frames[1]);
  EXPECT_EQ(start["header"]["action"], "run-task");
  EXPECT_EQ(start["payload"]["model"], "model-1");
  EXPECT_EQ(finish["header"]["action"], "finish-task");
  // The finish has to name the task that was started. An id of 36 characters is a UUID written
  // with its hyphens, 32 digits and 4 separators.
  EXPECT_EQ(finish["header"]["task_id"], start["header"]["task_id"]);
  EXPECT_EQ(start["header"]["task_id"].get<std::string>().size(), 36u);

  // The server's message contains the keys' prefix, so passing it on in an answer, an event or a
  // log line fails the test in TearDown.
  const std::string failed = R"({"header":{"event":"task-failed","error_message":"sk-Quorvel nope"},"payload":{}})";
  // A failed task is a refused request, text that is not JSON an invalid response, and a
  // connection closed before the start a failed connection. A result event that comes before the
  // start is skipped, and a server that pings or closes at the finish still passes.
  const std::vector<std::pair<fakes::DashscopeBehaviour, std::string>> cases = {
      {{.send_started = false, .before_started = failed}, R"(error "PROVIDER_REQUEST_FAILED")"},
      {{.before_started = "not json at all"}, R"(error "PROVIDER_RESPONSE_INVALID")"},
      {{.before_started = R"({"header":{"event":"result-generated"}})"}, "ok"},
      {{.send_started = false, .close_before_started = true}, R"(error "PROVIDER_CONNECTION_FAILED")"},
      {{.ping = true, .close_on_finish = true}, "ok"},
  };
  for (const auto& [behaviour, expected] : cases) {
    dashscope.set_behaviour(behaviour);
    const std::string answer = test("speech", kSpeechId);
    EXPECT_EQ(answer.substr(0, expected.size()), expected) << answer;
  }

  // A server that accepts the task and never starts it, past the provider's one (scaled) second.
  const std::string impatient = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
  // Added beside the first provider; the limit of 1 becomes 250 ms.
  store("speech", provider(impatient, "dashscopeRealtime", dashscope.url(), 1));
  dashscope.set_behaviour({.send_started = false});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test("speech", impatient), R"(error "PROVIDER_CONNECTION_TIMEOUT")");
  // Shows that the limit was really waited out and the code did not come from an earlier failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// The order of the checks shows in the codes: the kind, then the record, then the key. The unknown
// ids answer "not found" although no key is stored either.
TEST_F(ProviderCommandsTest, TestsOfWhatIsNotSavedAnswerTheirCodes) {
  EXPECT_EQ(test("speech", kSpeechId), R"(error "PROVIDER_NOT_FOUND")");
  store("speech", transcriptions(), std::nullopt);
  EXPECT_EQ(test("speech", "5A1F0C2E-8D4B-4E6A-9C3F-1B2D3E4F5A6B"), R"(error "PROVIDER_NOT_FOUND")");
  // The id exists, but in the speech list; each kind is searched in its own.
  EXPECT_EQ(test("text", kSpeechId), R"(error "PROVIDER_NOT_FOUND")");
  EXPECT_EQ(test("voice", kSpeechId), R"(error "PROVIDER_KIND_INVALID")");
  EXPECT_EQ(test("speech", kSpeechId), R"(error "PROVIDER_KEY_REQUIRED")");
  // The stored record still says it has no key. The next answer changes all the same, so the test
  // command asks the keychain and does not go by that flag.
  keychain->put_item(speech_item(), std::vector<std::uint8_t>(kKey, kKey + std::strlen(kKey)));
  keychain->fail(Op::Get, platform::keychain_status::kUserCancelled);
  EXPECT_EQ(test("speech", kSpeechId), R"(error "KEYCHAIN_AUTH_CANCELLED")");
  // Every case above must stop before anything is sent to the provider.
  EXPECT_TRUE(openai.requests().empty());
}

// A key goes over TLS, or in the clear to this machine only.
TEST_F(ProviderCommandsTest, KeysAreSentInTheClearOnlyToLoopback) {
  const std::string remote = "7c6b5a49-3827-4615-a4b3-c2d1e0f9a8b7";
  const std::string remote_ws = "3e2d1c0b-a9f8-4e7d-b6c5-a4b3c2d1e0f9";
  const std::string local = "9d8c7b6a-5f4e-4d3c-a2b1-c0d9e8f7a6b5";
  // Stored directly, so the refusal below comes from the test command itself and does not rely on
  // a check made when saving.
  store("speech", provider(remote, "openAiTranscriptions", "http://203.0.113.7/v1"));
  store("speech", provider(remote_ws, "dashscopeRealtime", "ws://203.0.113.7/api-ws/v1/inference"));
  store("speech", provider(local, "openAiTranscriptions", "http://127.0.0.1:9/v1"));
  // The URL code, not a connection code, shows that the address was refused before any attempt to
  // reach it.
  EXPECT_EQ(test("speech", remote), R"(error "PROVIDER_URL_INVALID")");
  EXPECT_EQ(test("speech", remote_ws), R"(error "PROVIDER_URL_INVALID")");
  EXPECT_EQ(test("speech", local), R"(error "PROVIDER_CONNECTION_FAILED")");  // allowed, nobody listens
}

}  // namespace
}  // namespace quorvel::testing
