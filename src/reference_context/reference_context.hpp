// The reference context captured at the start of a dictation, as far as the text passes use it:
// the caret, selection, application and screen texts, an optional screenshot, the sources the
// capture was allowed, the lexical inputs and a stale flag that every copy shares (set when the
// request is no longer wanted). The capture itself lives with the native layer. Copies are plain
// values apart from the flag; the flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/settings/document.hpp"

namespace quorvel::reference_context {

inline constexpr std::size_t kPromptBudgetBytes = 65'536;
inline constexpr std::size_t kPromptReserveBytes = 160;
inline constexpr std::size_t kMaxImageBytes = 2'000'000;

// The five characters & < > " ' as entities.
std::string xml(std::string_view text);

struct Captured {
  std::string before;
  std::string after;
  std::string selected_text;
  std::string application;
  std::string screen_ocr;
  std::optional<std::string> image_jpeg;  // Base64
  std::optional<settings::ContextSources> sources;
  std::string lexical_text;
  std::vector<std::string> lexical_terms;
  std::shared_ptr<std::atomic<bool>> stale = std::make_shared<std::atomic<bool>>(false);

  bool is_stale() const noexcept { return stale && stale->load(std::memory_order_acquire); }

  // Trims the caret texts and clears what the capture was not allowed to take; without
  // `keep_application` the application name goes too, without `allow_image` the screenshot.
  void prepare(bool keep_application, bool allow_image);
  void lexical_inputs(std::string_view text, std::vector<std::string> terms);
  // `prompt` followed by the untrusted reference block, within a budget of 65,536 bytes minus the
  // prompt, `other_length` and 160; the prompt unchanged when nothing fits or nothing was captured.
  std::string append(std::string_view prompt, std::size_t other_length) const;
};

}  // namespace quorvel::reference_context
