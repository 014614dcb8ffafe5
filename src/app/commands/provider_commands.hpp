// The commands of the user's own providers. save_custom_provider stores a provider record in the
// settings and its API key in the keychain, and selects the provider, in one step: it runs on the
// caller's thread with the settings mutex held from the read of the settings until the save and any
// restoring of the key have finished; when the settings cannot be saved the keychain item is put
// back as it was (the previous key written again, or the item deleted when it was confirmed absent).
// test_custom_provider runs one real request against a saved provider on the asynchronous runtime
// (settings and key read on the blocking pool, no lock held) and answers its time in milliseconds.
// Neither answers, logs or puts into an error anything of the key.
#pragma once

#include "src/commands/registry.hpp"

namespace quorvel::provider_commands {

inline constexpr std::size_t kMaxKeyBytes = 4096;

void register_provider_commands(commands::CommandRegistry& registry);

}  // namespace quorvel::provider_commands
