/*
 * Picks the recognition route by testing the speech model in a fixed order, then rests the rule
 * for recognising saved audio on that same choice.
 */
#include "src/recognition/route.hpp"

#include "src/settings/selection.hpp"

namespace quorvel::recognition {

Route route_of(const settings::DictationSettings& settings) {
  if (settings.asr_model == settings::kOnDeviceModel) return Route::OnDevice;
  if (settings::speech_provider(settings)) return Route::CustomProvider;
  if (settings.asr_model == kUploadModel) return Route::ServiceUpload;
  return Route::ServiceStream;
}

bool supports_wav_fallback(const settings::DictationSettings& settings) {
  switch (route_of(settings)) {
    case Route::OnDevice:
    case Route::CustomProvider:
    case Route::ServiceUpload: return true;
    case Route::ServiceStream:
      // A stream model qualifies by name: these two answer true, any other name on this route
      // false.
      return settings.asr_model == "managed-default" || settings.asr_model == "fun-asr-realtime";
  }
  return false;
}

}  // namespace quorvel::recognition
