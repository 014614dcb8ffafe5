/*
 * Lists the audio host's input devices as JSON for the page.
 */
#include "src/app/commands/microphone_commands.hpp"

#include "base/failure.hpp"
#include "src/app/app_context.hpp"
#include "src/audio/microphones.hpp"

namespace quorvel::audio {

void register_microphone_commands(commands::CommandRegistry& registry) {
  registry.add_sync("list_microphones", [](const commands::Call& call) -> json::Ordered {
    const auto host = call.app().audio_host;
    // Without a host the command fails, so the page can tell this from an empty device list.
    if (!host) throw Failure("MICROPHONE_ENUMERATION_FAILED");
    return microphones_json(input_devices(*host));
  });
}

}  // namespace quorvel::audio
