// The checks of long-text answers: the integrity of an edited text against its source (markers,
// emptiness, control characters, omission, expansion, repetition) and the number the next
// introduced list item must carry after the answers so far. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/request.hpp"

namespace quorvel::long_text {

struct ValidationLimits {
  std::size_t omission_factor = 5;
  std::size_t omission_slack = 16;
  std::size_t expansion_factor = 3;
  std::size_t expansion_slack = 64;
};
inline constexpr ValidationLimits kValidationLimits{};

// Nothing, or the LONG_TEXT_* code of the first check `output` fails against `source`.
std::optional<std::string_view> validate(std::string_view source, std::string_view output,
                                         murmelin_core::OutputLanguage output_language);

// The number after the last numbered line of `answers` ("3." gives 4, "（十二）" gives 13); 1 when none.
std::uint64_t next_list_number(std::string_view answers);

}  // namespace quorvel::long_text
