/*
 * Copies a native answer into a string before freeing the original; null gives nothing.
 */
#include "src/platform/native_text.hpp"

#include "native/qv.h"

namespace quorvel::platform {

std::optional<std::string> take_native_text(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  qv_free_bytes(text);
  return copy;
}

}  // namespace quorvel::platform
