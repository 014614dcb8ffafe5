// Test support: local entries as the store gives them back, made in one line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/entries/entries.hpp"

namespace quorvel::testing {

// A well-formed snippet token, as personalization puts one in for a snippet.
inline constexpr std::string_view kSnippetToken = "[[MU_SNIPPET_0123456789abcdef0123456789abcdef]]";

// A snippet whose id is "id-" followed by its trigger.
inline entries::LocalEntry snippet(std::string trigger, std::string content, bool enabled = true) {
  return {"id-" + trigger, "snippet", std::move(trigger), std::move(content), enabled, 0};
}

}  // namespace quorvel::testing
