// File transcription's settings check on the program's own resources: the service's catalogue from
// the fake service, the provider's key from the keychain, the on-device package from its folder.
#include "src/app/file_route_resources.hpp"

#include <nlohmann/json.hpp>

#include "src/settings/selection.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

// The same id names the provider, the selected model and the keychain item, which is how the three
// find one another.
constexpr std::string_view kSpeechId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Drives the settings check through real resources: each test changes what the service, the
// keychain or the models folder holds and reads the resulting code.
class FileRouteResources : public GatewayTest {
 protected:
  // Builds the resources anew for each call and turns the outcome into a string: "OK" when the
  // check passes, else the code of its failure.
  std::string check(const settings::DictationSettings& settings) {
    const ServiceRouteResources resources(client, local_asr);
    return code_of(
        file_transcription::validate_file_settings(resources, settings, file_transcription::ProviderHosts::built_in()));
  }
  static settings::DictationSettings model(std::string name) {
    settings::DictationSettings settings;
    settings.asr_model = std::move(name);
    return settings;
  }
  // The provider has to be in the list and also be selected through asr_model; its key is left
  // out, as that lives in the keychain.
  static settings::DictationSettings custom() {
    settings::Provider provider;
    provider.id = std::string(kSpeechId);
    provider.name = "Mine";
    provider.base_url = "https://asr.example.com/v1";
    provider.model = "whisper-1";
    provider.timeout_seconds = 30;
    provider.protocol = std::string(settings::protocol::kOpenAiTranscriptions);
    settings::DictationSettings settings;
    settings.speech_providers = {provider};
    settings.asr_model = settings::custom_model(kSpeechId);
    return settings;
  }

  // Stays empty, so no on-device package is installed. Declared before local_asr, which takes its
  // path.
  TempDir models;
  std::shared_ptr<const local_asr::LocalAsr> local_asr =
      std::make_shared<const local_asr::LocalAsr>(models.path(), std::nullopt);
};

TEST_F(FileRouteResources, TheServicesCatalogueDecidesItsModels) {
  EXPECT_EQ(check(model("qwen3-asr-flash-realtime")), "OK");
  EXPECT_EQ(check(model("fun-asr-realtime")), "OK");
  EXPECT_EQ(check(model("managed-default")), "FILE_MODEL_UNSUPPORTED");  // not in the fake's catalogue
  // Now the id is in the catalogue, but as a text model: being listed is not enough, the kind has
  // to fit too.
  service.set_models(R"([{"id":"managed-default","kind":"text"}])");
  EXPECT_EQ(check(model("managed-default")), "FILE_MODEL_UNSUPPORTED");
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  // The model is the one that passed at the top of this test, so the refusal comes from the
  // switched-off feature and not from the catalogue.
  record["features"]["cloudDictation"] = false;
  service.set_bootstrap(record.dump());
  EXPECT_EQ(check(model("qwen3-asr-flash-realtime")), "CLOUD_DICTATION_DISABLED");
}

TEST_F(FileRouteResources, AProviderNeedsItsStoredKey) {
  const std::string item = settings::provider_key_item(settings::ProviderKind::Speech, kSpeechId);
  EXPECT_EQ(check(custom()), "FILE_CREDENTIAL_UNAVAILABLE");
  // The key is put straight into the keychain, past the cache, so the cache's entry for the item
  // is dropped first.
  cache->remove(item);
  keychain->put_item(item, std::vector<std::uint8_t>{'s', 'k'});
  EXPECT_EQ(check(custom()), "OK");
  // A custom provider is checked without asking for the service's catalogue, in the failing case
  // as in the passing one.
  EXPECT_EQ(service.count("GET", "/v1/models"), 0u);
}

TEST_F(FileRouteResources, TheOnDeviceModelMustBeInstalled) {
  EXPECT_EQ(check(model("localZipformer")), "FILE_LOCAL_MODEL_UNAVAILABLE");
}

}  // namespace
}  // namespace quorvel::testing
