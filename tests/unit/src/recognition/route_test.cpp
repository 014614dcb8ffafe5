/*
 * Runs a table of model names through route_of, on_service and supports_wav_fallback and compares
 * the three answers with the row. One settings object with one speech and one text provider serves
 * the whole table, so the model name is the sole input that changes. A name that fits no special
 * form is left to the service rather than rejected.
 */
#include "src/recognition/route.hpp"

#include <gtest/gtest.h>

#include "src/settings/provider.hpp"

namespace quorvel::recognition {
namespace {

constexpr std::string_view kSpeechId = "6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f";
// Differs from kSpeechId so that a custom model name can point at an id found in the text list
// alone.
constexpr std::string_view kTextId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

settings::Provider provider(std::string_view id, std::string_view protocol_name, std::string_view url) {
  settings::Provider p;
  p.id = std::string(id);
  p.name = "endpoint";
  p.base_url = std::string(url);
  p.model = "model-1";
  p.timeout_seconds = 30;
  p.protocol = std::string(protocol_name);
  return p;
}

// A speech provider with kSpeechId and a text provider with kTextId.
settings::DictationSettings with_providers() {
  settings::DictationSettings settings;
  settings.speech_providers = {provider(kSpeechId, settings::protocol::kDashscopeRealtime, "wss://example.com/ws")};
  settings.text_providers = {provider(kTextId, settings::protocol::kOpenAiChat, "https://api.example.com/v1")};
  return settings;
}

TEST(RecognitionRoute, FollowsTheSpeechModel) {
  struct Case {
    std::string_view asr_model;
    Route route;
    bool fallback;
  };
  // The custom rows spell out the two ids above and must change together with them. A custom name
  // without a matching speech provider ends in ServiceStream with no fallback.
  constexpr Case kCases[] = {
      {"localZipformer", Route::OnDevice, true},
      {"LocalZipformer", Route::ServiceStream, false},  // the service's to refuse
      {"managed-default", Route::ServiceStream, true},
      {"fun-asr-realtime", Route::ServiceStream, true},
      {"qwen-audio-3.0-asr-flash-streaming", Route::ServiceUpload, true},
      {"qwen3-asr-flash-realtime", Route::ServiceStream, false},
      {"custom:6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f", Route::CustomProvider, true},
      {"custom:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", Route::ServiceStream, false},  // only a text provider has this id
      {"custom:", Route::ServiceStream, false},
  };
  settings::DictationSettings settings = with_providers();
  for (const auto& c : kCases) {
    settings.asr_model = std::string(c.asr_model);
    EXPECT_EQ(route_of(settings), c.route) << c.asr_model;
    // Derived from the row's route: OnDevice and CustomProvider must give false.
    EXPECT_EQ(on_service(route_of(settings)), c.route == Route::ServiceStream || c.route == Route::ServiceUpload)
        << c.asr_model;
    EXPECT_EQ(supports_wav_fallback(settings), c.fallback) << c.asr_model;
  }
}

}  // namespace
}  // namespace quorvel::recognition
