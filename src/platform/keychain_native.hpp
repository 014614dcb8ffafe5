// The flat native keychain functions over the selected platform::Keychain (the Secret Service unless
// a test or tool selects another): one process-wide mutex serialises every keychain operation,
// deletion included; diagnostic lines go to standard error when QUORVEL_P0_DIAGNOSTICS is "1".
// Callable from any thread except the main one (a keychain prompt may block). Application code goes
// through the credential cache (keychain_cache.hpp), never here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "native/qv.h"
#include "src/platform/keychain.hpp"

extern "C" {
// True when the item now holds the bytes. A null name, or null bytes with a non-zero length, fail.
bool qv_keychain_set(const char* name, const std::uint8_t* bytes, std::size_t length);
bool qv_keychain_set_noninteractive(const char* name, const std::uint8_t* bytes, std::size_t length);
// A newly allocated copy of the item (at least one byte is allocated, so an empty item still gives a
// non-null pointer) or null; `out_status` is always written when the arguments are valid. Release
// the copy with qv_free_bytes.
std::uint8_t* qv_keychain_get(const char* name, std::size_t* out_length, std::int32_t* out_status);
std::uint8_t* qv_keychain_get_noninteractive(const char* name, std::size_t* out_length, std::int32_t* out_status);
// True when the item is gone (deleted or not found).
bool qv_keychain_delete(const char* name);
// When QUORVEL_KEYCHAIN_PROBE_ONLY is exactly "1": reads the four fixed items non-interactively,
// prints one "[quorvel-p0] probe item=<label> status=<status>" line each to standard error and
// answers true (the caller then ends the program); otherwise answers false and touches nothing.
bool qv_keychain_probe(void);
}

namespace quorvel::platform {

// Selects the keychain behind the qv_keychain_ functions for the rest of the process.
void use_keychain(std::shared_ptr<Keychain> keychain);

}  // namespace quorvel::platform
