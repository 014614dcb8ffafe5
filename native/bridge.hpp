// What crosses the flat C interface: every answer of a qv_ function is a copy made here and released
// by the caller with qv_free_bytes, and no exception leaves a qv_ function. Thread-safe.
#pragma once

#include <string_view>

namespace quorvel::native {

// A NUL-terminated copy of `bytes` owned by the caller, or null when memory runs out.
char* copy_out(std::string_view bytes) noexcept;

// `body`'s answer, or `fallback` when it throws: the C caller never sees an exception.
template <class F, class R>
R guarded(F&& body, R fallback) noexcept {
  try {
    return body();
  } catch (...) { return fallback; }
}

}  // namespace quorvel::native
