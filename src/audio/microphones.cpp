/*
 * Lists the host's usable input devices and picks the one to record from. Both tasks read the same
 * filtered list, so a stored identifier is compared with one built in the same way. Nothing is
 * cached: each call asks the host again.
 */
#include "src/audio/microphones.hpp"

#include <exception>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::audio {
namespace {

// Keeps the host's device beside its public entry, because select_input matches on the entry's id
// but has to return the device.
struct Listed {
  MicrophoneDevice entry;
  platform::AudioDevice device;
};

std::vector<Listed> listed_inputs(platform::AudioHost& host) {
  std::vector<platform::AudioDevice> devices;
  try {
    devices = host.devices();
  } catch (const std::exception&) { rethrow_as("MICROPHONE_ENUMERATION_FAILED"); }
  std::vector<Listed> out;
  for (auto& device : devices) {
    if (!device.has_input || !device.uid || !device.name) continue;
    // Reads uid and name before the device is moved into the list below.
    MicrophoneDevice entry{std::string(kMicrophoneIdPrefix) + text::to_valid_utf8(*device.uid),
                           text::to_valid_utf8(*device.name)};
    out.push_back(Listed{std::move(entry), std::move(device)});
  }
  return out;
}

platform::AudioDevice default_input(platform::AudioHost& host) {
  std::optional<platform::AudioDevice> device;
  try {
    device = host.default_input_device();
  } catch (const std::exception&) { rethrow_as("MICROPHONE_UNAVAILABLE"); }
  // An empty answer ends in the same code as a query that throws.
  if (!device) throw Failure("MICROPHONE_UNAVAILABLE", "no default input device");
  return std::move(*device);
}

}  // namespace

std::vector<MicrophoneDevice> input_devices(platform::AudioHost& host) {
  std::vector<MicrophoneDevice> out;
  for (auto& listed : listed_inputs(host)) out.push_back(std::move(listed.entry));
  return out;
}

json::Ordered microphones_json(const std::vector<MicrophoneDevice>& devices) {
  json::Ordered list = json::Ordered::array();
  for (const auto& device : devices) {
    json::Ordered entry = json::Ordered::object();
    entry["id"] = device.id;
    entry["name"] = device.name;
    list.push_back(std::move(entry));
  }
  return list;
}

SelectedInput select_input(platform::AudioHost& host, const std::optional<std::string>& microphone_id) {
  // With nothing configured the default is the wanted device, so it is not flagged as a fallback.
  if (!microphone_id) return SelectedInput{default_input(host), false};
  try {
    for (auto& listed : listed_inputs(host))
      if (listed.entry.id == *microphone_id) return SelectedInput{std::move(listed.device), false};
  } catch (const Failure&) {
    // An unreadable list counts as a microphone that is not there.
  }
  // Stands outside the try, so a failure to get the default device still reaches the caller.
  return SelectedInput{default_input(host), true};
}

}  // namespace quorvel::audio
