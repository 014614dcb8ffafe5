/*
 * Checks whether file transcription accepts a set of dictation settings, in two stages.
 * validate_file_route judges the settings and a table of provider hosts alone and returns an
 * optional error code, which verdict turns into text. validate_file_settings applies the same
 * route rules first, then asks a RouteResources for the local model, the provider key or the model
 * catalogue, and throws its code. The helpers model and provider build the settings for both
 * stages, and ScriptedResources supplies the answers for the second.
 */
#include "src/file_transcription/route.hpp"

#include <gtest/gtest.h>

#include "src/settings/selection.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::file_transcription {
namespace {

namespace protocol = settings::protocol;
// Serves as the record's id and, through custom_model, as the selected model, so the selection
// finds its provider. The last test also expects it as the id asked for.
constexpr std::string_view kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Selects a model by name and adds no speech provider, so a "custom:" name passed here points at
// nothing.
settings::DictationSettings model(std::string name) {
  settings::DictationSettings settings;
  settings.asr_model = std::move(name);
  return settings;
}

// Builds settings with one speech provider, already selected. The fields a case does not vary hold
// acceptable values, so a refusal comes from the protocol, URL or model under test.
settings::DictationSettings provider(std::string_view protocol_name, std::string url,
                                     std::string model_name = "whisper-1") {
  settings::Provider record;
  record.id = std::string(kId);
  record.name = "Mine";
  record.base_url = std::move(url);
  record.model = std::move(model_name);
  record.timeout_seconds = 30;
  record.protocol = std::string(protocol_name);
  settings::DictationSettings settings;
  settings.speech_providers = {record};
  settings.asr_model = settings::custom_model(kId);
  return settings;
}

// An empty result means accepted and becomes "OK", so accepted and refused cases can share one
// table of strings.
std::string verdict(const settings::DictationSettings& settings,
                    const ProviderHosts& hosts = ProviderHosts::built_in()) {
  return validate_file_route(settings, hosts).value_or("OK");
}

TEST(FileRoute, ModelsAcceptedByName) {
  for (const char* name : {"localZipformer", "managed-default", "fun-asr-realtime", "qwen3-asr-flash-realtime",
                           "qwen-audio-3.0-asr-flash-streaming"})
    EXPECT_EQ(verdict(model(name)), "OK") << name;
  // Names are compared exactly: other capitals or one extra character are enough for a refusal.
  // The omni model is refused as a plain name, yet passes further down as the model of a custom
  // provider.
  for (const char* name : {"Managed-Default", "managed-default2", "whisper-1", "qwen3.8-omni-flash"})
    EXPECT_EQ(verdict(model(name)), "FILE_MODEL_UNSUPPORTED") << name;
}

TEST(FileRoute, TheSettingsDocumentIsCheckedFirst) {
  // The settings' own check names a "custom:" model without its provider, and a chat provider among
  // the speech providers, before file transcription's rules are reached.
  EXPECT_EQ(verdict(model("custom:nobody")), "PROVIDER_NOT_FOUND");
  // A prefix with no id after it is treated as a missing provider, not as a malformed name.
  EXPECT_EQ(verdict(model("custom:")), "PROVIDER_NOT_FOUND");
  EXPECT_EQ(verdict(provider(protocol::kOpenAiChat, "https://api.example.com/v1")), "PROVIDER_PROTOCOL_INVALID");
  // Starts from settings that pass and spoils one field, so the zero timeout alone explains the
  // code.
  settings::DictationSettings slow = provider(protocol::kOpenAiTranscriptions, "https://api.example.com/v1");
  slow.speech_providers[0].timeout_seconds = 0;
  EXPECT_EQ(verdict(slow), "PROVIDER_CONFIG_INVALID");
  // The space makes the name itself invalid, so the settings code appears instead of
  // FILE_MODEL_UNSUPPORTED.
  EXPECT_EQ(verdict(model("managed default")), "DICTATION_SETTINGS_INVALID");
}

TEST(FileRoute, SchemesByProtocolAndHost) {
  struct Case {
    std::string_view protocol;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {protocol::kOpenAiTranscriptions, "https://api.example.com/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://localhost:8080/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://LOCALHOST.:8080/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://localhost..:8080/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://127.0.0.1:8080/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://[::1]:8080/v1", "OK"},
      {protocol::kOpenAiTranscriptions, "http://api.example.com/v1", "FILE_PROVIDER_CONFIG_INVALID"},
      {protocol::kOpenAiTranscriptions, "http://127.0.0.2/v1", "FILE_PROVIDER_CONFIG_INVALID"},
      {protocol::kOpenAiTranscriptions, "http://localhost.example.com/v1", "FILE_PROVIDER_CONFIG_INVALID"},
      {protocol::kOpenAiMultimodalChat, "https://api.example.com/v1", "OK"},
      {protocol::kOpenAiMultimodalChat, "http://10.0.0.1/v1", "FILE_PROVIDER_CONFIG_INVALID"},
      {protocol::kDashscopeRealtime, "ws://127.0.0.1:9000/ws", "OK"},
      {protocol::kDashscopeRealtime, "ws://[::1]:9000/ws", "OK"},
      {protocol::kDashscopeRealtime, "ws://speech.example.com/ws", "FILE_PROVIDER_CONFIG_INVALID"},
      {protocol::kDashscopeRealtime, "wss://speech.example.com/ws", "OK"},
      // Which schemes a protocol may use at all is the provider's own check, which fails first.
      {protocol::kOpenAiTranscriptions, "wss://api.example.com/v1", "PROVIDER_CONFIG_INVALID"},
      {protocol::kDashscopeRealtime, "https://speech.example.com/ws", "PROVIDER_CONFIG_INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(provider(c.protocol, c.url)), c.expected) << c.url;
}

// On a DashScope host the model and the protocol must fit; on other hosts the pair is not
// questioned. The omni model needs multimodal chat, the streaming model needs the realtime
// protocol, and qwen-audio-3.0-asr-flash is refused with all three protocols. A model without a
// rule, such as paraformer-v2, passes. Spaces around the model name and capitals in model or host
// make no difference, so " QWEN3.8-Omni-Flash " is still recognised.
TEST(FileRoute, ModelAndProtocolPairsOnDashscopeHosts) {
  struct Case {
    std::string_view protocol;
    const char* url;
    const char* model;
    const char* expected;
  };
  const Case cases[] = {
      {protocol::kOpenAiTranscriptions, "https://dashscope.aliyuncs.com/compatible-mode/v1", " QWEN3.8-Omni-Flash ",
       "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kOpenAiMultimodalChat, "https://dashscope.aliyuncs.com/compatible-mode/v1", " QWEN3.8-Omni-Flash ",
       "OK"},
      {protocol::kOpenAiTranscriptions, "https://asr.example.com/v1", " QWEN3.8-Omni-Flash ", "OK"},
      {protocol::kOpenAiTranscriptions, "https://DashScope-Intl.aliyuncs.com./v1", "qwen3.8-omni-flash",
       "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kOpenAiTranscriptions, "https://dashscope-us.aliyuncs.com/v1", "qwen-audio-3.0-asr-flash",
       "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kOpenAiMultimodalChat, "https://cn-hongkong.dashscope.aliyuncs.com/v1", "qwen-audio-3.0-asr-flash",
       "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kDashscopeRealtime, "wss://dashscope.aliyuncs.com/api-ws/v1/inference", "qwen-audio-3.0-asr-flash",
       "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kDashscopeRealtime, "wss://dashscope.aliyuncs.com/api-ws/v1/inference",
       "qwen-audio-3.0-asr-flash-streaming", "OK"},
      {protocol::kOpenAiTranscriptions, "https://ws-1.cn-beijing.maas.aliyuncs.com/v1",
       "qwen-audio-3.0-asr-flash-streaming", "FILE_PROTOCOL_MODEL_MISMATCH"},
      {protocol::kDashscopeRealtime, "wss://trial.ap-southeast-1.maas.aliyuncs.com/ws",
       "qwen-audio-3.0-asr-flash-streaming", "OK"},
      {protocol::kOpenAiTranscriptions, "https://dashscope.aliyuncs.com/v1", "paraformer-v2", "OK"},
      // Two labels in front of a suffix, or the suffix itself, are no DashScope host.
      {protocol::kOpenAiTranscriptions, "https://a.b.cn-beijing.maas.aliyuncs.com/v1", "qwen-audio-3.0-asr-flash",
       "OK"},
      {protocol::kOpenAiTranscriptions, "https://cn-beijing.maas.aliyuncs.com/v1", "qwen-audio-3.0-asr-flash", "OK"},
      {protocol::kOpenAiTranscriptions, "https://dashscope.aliyuncs.com.example.com/v1", "qwen-audio-3.0-asr-flash",
       "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(provider(c.protocol, c.url, c.model)), c.expected) << c.url;
}

TEST(FileRoute, TheReleaseTableAndATableOfTheTestsOwn) {
  const ProviderHosts& release = ProviderHosts::built_in();
  // The sizes are pinned, so adding or dropping a host in the release table has to be matched
  // here.
  EXPECT_EQ(release.hosts.size(), 4u);
  EXPECT_EQ(release.suffixes.size(), 6u);
  // The leading dot makes a suffix start at a label boundary; without it the end of a longer label
  // could match.
  for (const auto& suffix : release.suffixes) EXPECT_TRUE(suffix.starts_with('.')) << suffix;

  const ProviderHosts loopback{{"127.0.0.1"}, {".localhost"}};
  const auto refused = provider(protocol::kDashscopeRealtime, "ws://127.0.0.1:9000/ws", "qwen-audio-3.0-asr-flash");
  EXPECT_EQ(verdict(refused, loopback), "FILE_PROTOCOL_MODEL_MISMATCH");
  EXPECT_EQ(verdict(refused), "OK");
  // One label in front of the suffix matches, and the trailing dot is ignored. Two labels, or
  // none, do not match.
  EXPECT_TRUE(loopback.matches("speech.localhost."));
  EXPECT_FALSE(loopback.matches("a.speech.localhost"));
  EXPECT_FALSE(loopback.matches("localhost"));
}

// These functions describe settings without validating them. route_class tells a provider from a
// managed model, while route_name gives "cloud" for the provider and "local" for the on-device
// model.
TEST(FileRoute, RouteTerms) {
  const auto custom = provider(protocol::kOpenAiTranscriptions, "https://api.example.com/v1", "whisper-large");
  EXPECT_EQ(route_class(custom), "provider");
  EXPECT_EQ(route_name(custom), "cloud");
  EXPECT_EQ(resolved_model(custom), "whisper-large");
  EXPECT_EQ(route_class(model("localZipformer")), "local");
  EXPECT_EQ(route_name(model("localZipformer")), "local");
  // No provider has this id, so the class falls back to managed and the name stays unresolved.
  // verdict refuses the same settings, so these terms are no sign that a route is usable.
  EXPECT_EQ(route_class(model("custom:nobody")), "managed");
  EXPECT_EQ(resolved_model(model("custom:nobody")), "custom:nobody");
}

// Answers from plain fields whose defaults let the on-device, provider and managed-default routes
// pass. A case then changes just the answer it is about.
class ScriptedResources final : public RouteResources {
 public:
  boost::asio::awaitable<bool> local_model_ready() const override { co_return ready; }
  boost::asio::awaitable<std::optional<std::string>> speech_provider_key(std::string_view id) const override {
    // The id is noted before the failure is thrown, so a lookup that fails is recorded as well.
    asked.emplace_back(id);
    if (key_fails) throw Failure("KEYCHAIN_UNAVAILABLE");
    co_return key;
  }
  boost::asio::awaitable<std::vector<CatalogueModel>> catalogue() const override {
    if (catalogue_code) throw Failure(*catalogue_code);
    co_return models;
  }

  bool ready = true;
  std::optional<std::string> key = "sk-1";
  bool key_fails = false;
  std::vector<CatalogueModel> models{{"managed-default", "speech"}, {"qwen3.7-flash", "text"}};
  std::optional<std::string> catalogue_code;
  // Mutable because the lookup that fills it is a const member of the interface.
  mutable std::vector<std::string> asked;
};

// A missing, empty or unreadable key gives the same code, so KEYCHAIN_UNAVAILABLE does not reach
// the caller. A failed catalogue request keeps its own code, UPSTREAM_FAILED. A model must be
// listed and be of the speech kind to be accepted.
TEST(FileSettings, WhatEachRouteNeeds) {
  struct Case {
    const char* name;
    std::function<void(ScriptedResources&)> script;
    settings::DictationSettings settings;
    const char* expected;
  };
  const auto custom = provider(protocol::kOpenAiTranscriptions, "https://api.example.com/v1");
  const Case cases[] = {
      {"on-device ready", [](ScriptedResources&) {}, model("localZipformer"), "none"},
      {"on-device incomplete", [](ScriptedResources& r) { r.ready = false; }, model("localZipformer"),
       "FILE_LOCAL_MODEL_UNAVAILABLE"},
      {"provider with its key", [](ScriptedResources&) {}, custom, "none"},
      {"provider without a key", [](ScriptedResources& r) { r.key.reset(); }, custom, "FILE_CREDENTIAL_UNAVAILABLE"},
      {"provider with an empty key", [](ScriptedResources& r) { r.key = ""; }, custom, "FILE_CREDENTIAL_UNAVAILABLE"},
      {"provider key unreadable", [](ScriptedResources& r) { r.key_fails = true; }, custom,
       "FILE_CREDENTIAL_UNAVAILABLE"},
      {"listed speech model", [](ScriptedResources&) {}, model("managed-default"), "none"},
      {"listed as another kind",
       [](ScriptedResources& r) {
         // Same name, other kind: the name alone is not enough.
         r.models = {{"managed-default", "text"}};
       },
       model("managed-default"), "FILE_MODEL_UNSUPPORTED"},
      {"not listed", [](ScriptedResources&) {}, model("fun-asr-realtime"), "FILE_MODEL_UNSUPPORTED"},
      {"catalogue request failed", [](ScriptedResources& r) { r.catalogue_code = "UPSTREAM_FAILED"; },
       model("managed-default"), "UPSTREAM_FAILED"},
      {"route refused first", [](ScriptedResources& r) { r.ready = false; }, model("whisper-1"),
       "FILE_MODEL_UNSUPPORTED"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so one script's changes cannot leak into the next.
    ScriptedResources resources;
    c.script(resources);
    // run_sync drives the coroutine to its end and lets its Failure through to code_of, which
    // gives "none" when nothing is thrown.
    const std::string code = quorvel::testing::code_of(
        [&] { fakes::run_sync(validate_file_settings(resources, c.settings, ProviderHosts::built_in())); });
    EXPECT_EQ(code, c.expected) << c.name;
  }
  ScriptedResources resources;
  fakes::run_sync(validate_file_settings(resources, custom, ProviderHosts::built_in()));
  // One validation makes exactly one lookup, with the bare id and not the "custom:" form stored in
  // asr_model.
  EXPECT_EQ(resources.asked, std::vector<std::string>{std::string(kId)});
}

}  // namespace
}  // namespace quorvel::file_transcription
