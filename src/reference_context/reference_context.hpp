// The reference context of one dictation or AI text action: the texts around the caret, the
// selection, the application and screen texts, an optional screenshot, the sources the capture ran
// with, the lexical inputs and the capture's cancel flag. The record is a plain value (copies are
// deep apart from the shared flag, which any thread may set); it reaches the text model only
// through prepare, reference and append (reference_context/prompt_blocks.cpp), pure functions.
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

using ContextSources = settings::ContextSources;

// The current preflight answers, without prompts.
struct Permissions {
  bool accessibility = false;
  bool screen_recording = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct PromptBudget {
  std::size_t prompt_bytes = 65'536;  // prompt, system prompt, reserve and blocks together
  std::size_t reserve_bytes = 160;
  std::size_t candidates_bytes = 8'192;  // set aside from the body when candidates are listed
  std::size_t prepared_chars = 16'000;   // all prepared texts together
  std::size_t caret_chars = 4'000;       // before and after together
  std::size_t caret_wrapper_chars = 41;
  std::size_t caret_floor_chars = 2'000;
  std::size_t selected_floor_chars = 4'000;
  std::size_t selected_chars = 12'000;
  std::size_t application_floor_chars = 2'000;
  std::size_t application_chars = 16'000;
  std::size_t ocr_floor_chars = 2'000;
  std::size_t ocr_chars = 8'000;
  std::size_t image_bytes = 2'000'000;  // Base64
};
inline constexpr PromptBudget kPromptBudget{};

// The empty reference block that marks where the blocks belong in a prompt (59 bytes).
inline constexpr std::string_view kPlaceholder = "<REFERENCE_CONTEXT trust=\"UNTRUSTED\">\n\n</REFERENCE_CONTEXT>";

// The five characters & < > " ' as entities.
std::string xml(std::string_view text);

struct Captured {
  std::string before;
  std::string after;
  std::string selected_text;
  std::string application;
  std::string screen_ocr;
  std::optional<std::string> image_jpeg;  // Base64 of a JPEG file
  std::string lexical_text;
  std::vector<std::string> lexical_terms;
  std::optional<ContextSources> sources;         // absent for an empty record no capture produced
  std::shared_ptr<std::atomic<bool>> cancelled;  // attached when the session collects the record

  bool is_cancelled() const noexcept { return cancelled && cancelled->load(std::memory_order_acquire); }
  // True when a text or an image is left.
  bool holds_context() const noexcept;

  void lexical_inputs(std::string_view text, std::vector<std::string> terms);
  // Cuts the record in place to the shared character budget, nearest the caret first; without
  // `include_selected_text` the selection goes, without `allow_image` the screenshot.
  void prepare(bool include_selected_text, bool allow_image);
  // The tagged, escaped body, at most `limit` bytes.
  std::string reference(std::size_t limit) const;
  // `prompt` with the lexical and reference blocks, within the prompt budget less the prompt,
  // `extra` and the reserve; the prompt unchanged when no text was captured or nothing fits.
  std::string append(std::string_view prompt, std::size_t extra) const;
};

}  // namespace quorvel::reference_context
