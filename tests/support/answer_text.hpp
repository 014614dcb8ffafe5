// Test support: a command's answer as one line of text, "ok <value>" or "error <value>", the value
// as the JSON layer writes it.
#pragma once

#include <string>

#include "base/json.hpp"
#include "src/commands/registry.hpp"

namespace quorvel::testing {

inline std::string answer_text(const commands::Answer& answer) {
  return std::string(answer.ok ? "ok " : "error ") + json::write(answer.value);
}

}  // namespace quorvel::testing
