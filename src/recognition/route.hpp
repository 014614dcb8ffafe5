// The route a recording takes to its text, decided from the settings' speech model here and nowhere
// else: the on-device model, a custom speech provider, or one of the service's models. Pure
// functions over the settings; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/settings/document.hpp"

namespace quorvel::recognition {

enum class Route : std::uint8_t {
  OnDevice,        // the on-device model (settings::kOnDeviceModel)
  CustomProvider,  // "custom:" + the id of a speech provider the settings hold
  ServiceStream,   // any other model: the service's live stream
  ServiceUpload,   // kUploadModel: live it streams too; a file segment goes whole to the upload endpoint
};

inline constexpr std::string_view kUploadModel = "qwen-audio-3.0-asr-flash-streaming";

Route route_of(const settings::DictationSettings& settings);

// The two routes on the maker's service.
constexpr bool on_service(Route route) { return route == Route::ServiceStream || route == Route::ServiceUpload; }

// Whether a recording whose live recognition failed may be recognised again from its saved audio.
bool supports_wav_fallback(const settings::DictationSettings& settings);

}  // namespace quorvel::recognition
