// What every fuzz target states its contracts with: a broken contract prints what broke and traps,
// so that libFuzzer reports it together with the input that broke it. Header-only; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace quorvel::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken contract: %.*s%s%.*s\n", static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) broken(what, detail);
}

// The failure's code is one of the documented ones.
inline void require_code(const Failure& failure, std::initializer_list<std::string_view> documented,
                         std::string_view where) {
  for (const std::string_view code : documented)
    if (failure.code() == code) return;
  broken(std::string(where) + " failed with an undocumented code", failure.what());
}

// Runs `body`; a Failure must carry a documented code, any other exception breaks the contract.
// True when the body returned normally.
template <class Body>
bool only_codes(std::initializer_list<std::string_view> documented, std::string_view where, Body&& body) {
  try {
    body();
    return true;
  } catch (const Failure& failure) { require_code(failure, documented, where); } catch (const std::exception& other) {
    broken(std::string(where) + " threw something other than a Failure", other.what());
  }
  return false;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorvel::fuzz
