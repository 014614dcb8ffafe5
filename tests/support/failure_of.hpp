// Test support: what a piece of work failed with, as the code of its Failure or its whole message.
#pragma once

#include <functional>
#include <string>

#include "base/failure.hpp"

namespace quorvel::testing {

// The Failure's code, or "none" when the work succeeded.
inline std::string code_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Failure& failure) { return failure.code(); }
  return "none";
}

// The Failure's whole message ("CODE: detail"), or "none" when the work succeeded.
inline std::string message_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Failure& failure) { return failure.what(); }
  return "none";
}

}  // namespace quorvel::testing
