// The voice assistant's exchange with a text model: the tagged envelope of the spoken instruction
// and the selection, the fixed system prompt, the strict reader of the model's reply with its
// three result kinds, and the text work a session holds while an AI request is open with the view
// the page gets of it. Pure functions; any thread. Failures throw quorvel::Failure with an AI_ code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "base/json.hpp"
#include "src/insertion/delivery.hpp"

namespace quorvel::text_processing {

enum class ResultKind : std::uint8_t { Edit, Answer, Generate };

// A text model's accepted answer.
struct TextResult {
  ResultKind kind = ResultKind::Answer;
  std::string text;
  friend bool operator==(const TextResult&, const TextResult&) = default;
};

// The AI text work of an open session: the text the model works on, the selection it came from
// (a session opened on a selection only), the accepted answer, and whether the one request began.
struct TextWork {
  std::string source;
  std::optional<insertion::Selection> selection;
  std::optional<TextResult> result;
  bool request_started = false;
};

// The page's view of the open text session.
struct TextView {
  std::uint64_t session = 0;
  std::string source;
  bool has_target = false;
  std::optional<std::string> initial_instruction;
  std::optional<TextResult> result;
};

// {"kind","text"}
json::Ordered to_json(const TextResult& result);
// {"session","source","hasTarget","initialInstruction","result"}
json::Ordered to_json(const TextView& view);
// null for no view.
json::Ordered to_json(const std::optional<TextView>& view);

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
// on a blank source.
TextResult parse(std::string_view reply, std::string_view selected_text);

}  // namespace quorvel::text_processing

namespace quorvel::json {
template <>
struct EnumNames<text_processing::ResultKind> {
  static constexpr std::array<std::string_view, 3> names = {"EDIT", "ANSWER", "GENERATE"};
};
}  // namespace quorvel::json
