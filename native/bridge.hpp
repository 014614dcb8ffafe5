// Buffers handed across the flat C interface: every answer of a qv_ function is a copy made here and
// released by the caller with qv_free_bytes. Thread-safe.
#pragma once

#include <string_view>

namespace quorvel::native {

// A NUL-terminated copy of `bytes` owned by the caller, or null when memory runs out.
char* copy_out(std::string_view bytes) noexcept;

}  // namespace quorvel::native
