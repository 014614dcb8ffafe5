// The voice assistant's exchange with a text model: the tagged envelope of the spoken instruction
// and the selection, the fixed system prompt, and the strict reader of the model's reply with its
// three result kinds. Pure functions; any thread. Failures throw quorvel::Failure with an AI_ code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::text_processing {

enum class ResultKind : std::uint8_t { Edit, Answer, Generate };

struct Reply {
  ResultKind kind = ResultKind::Answer;
  std::string text;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct AssistantLimits {
  std::size_t instruction_chars = 8'000;
  std::size_t selected_chars = 12'000;
  std::size_t envelope_bytes = 63'339;
  std::size_t reply_bytes = 96'128;
  std::size_t reply_text_chars = 16'000;
};
inline constexpr AssistantLimits kAssistantLimits{};

// The model the assistant asks on the service.
inline constexpr std::string_view kAssistantModel = "qwen3.7-flash";

// The five characters & < > " ' as entities.
std::string xml(std::string_view text);

// The fixed system prompt of the assistant.
std::string_view system_prompt();

// Checks the instruction and the selection ("AI_INSTRUCTION_REQUIRED", "AI_TEXT_TOO_LONG",
// "AI_INPUT_INVALID") and gives the envelope, which ends with the empty reference block.
std::string envelope(std::string_view instruction, std::string_view selected_text);

// The model's reply read strictly: {"kind":..,"text":..} or [kind, text], nothing else; its text
// checked and returned as it came. "AI_RESPONSE_INVALID", or "AI_EDIT_TARGET_MISSING" for an edit
// without a selection.
Reply parse(std::string_view reply, std::string_view selected_text);

}  // namespace quorvel::text_processing

namespace quorvel::json {
template <>
struct EnumNames<text_processing::ResultKind> {
  static constexpr std::array<std::string_view, 3> names = {"EDIT", "ANSWER", "GENERATE"};
};
}  // namespace quorvel::json
