/*
 * Copies an answer into malloc memory for the C caller, who gives it back through qv_free_bytes,
 * because malloc memory must go to free.
 */
#include "native/bridge.hpp"

#include <cstdlib>
#include <cstring>

#include "native/qv.h"

namespace quorvel::native {

char* copy_out(std::string_view bytes) noexcept {
  // One byte more for the closing NUL, so an empty answer still takes one byte.
  auto* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

}  // namespace quorvel::native

extern "C" void qv_free_bytes(void* bytes) { std::free(bytes); }
