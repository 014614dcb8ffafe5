// The microphone list: the machine's input devices with the identifiers the settings store as
// `microphoneId` ("coreaudio:" followed by the host's unique identifier of the device, compared byte
// for byte) and their display names; and the choice of the recording's input device. Keeps no state;
// safe from any thread, also while a recording runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/platform/audio_host.hpp"

namespace quorvel::audio {

inline constexpr std::string_view kMicrophoneIdPrefix = "coreaudio:";

struct MicrophoneDevice {
  std::string id;
  std::string name;

  bool operator==(const MicrophoneDevice&) const = default;
};

// The input devices in the system's order; devices without input, identifier or name are left
// out. "MICROPHONE_ENUMERATION_FAILED" when the system's list cannot be read.
std::vector<MicrophoneDevice> input_devices(platform::AudioHost& host);

// The command's answer: [{"id":...,"name":...},...].
json::Ordered microphones_json(const std::vector<MicrophoneDevice>& devices);

struct SelectedInput {
  platform::AudioDevice device;
  bool fallback = false;  // a microphone was configured but the default input device is used
};

// The configured microphone when it is present, else the system default input device.
// "MICROPHONE_UNAVAILABLE" when there is no default input device or the query fails.
SelectedInput select_input(platform::AudioHost& host, const std::optional<std::string>& microphone_id);

}  // namespace quorvel::audio
