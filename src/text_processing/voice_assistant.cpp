/*
 * Builds the tagged request text for a text model and reads the model's reply back into a checked
 * TextResult, with the JSON forms of that result and of the session view beside them. envelope
 * checks both inputs before it writes them as escaped text. parse takes the same selection again,
 * because whether an edit is acceptable depends on it. Nothing is kept between the two calls.
 * Single texts are limited in scalars, the whole envelope and the raw reply in bytes.
 */
#include "src/text_processing/voice_assistant.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/reference_context/reference_context.hpp"

namespace quorvel::text_processing {

std::string_view voice_assistant_prompt_resource();  // generated from resources/voice_assistant_prompt.txt

namespace {

// parse refuses a reply whose text holds this prefix at any position, so it cannot appear in a
// result's text.
constexpr std::string_view kTransportMarker = "[[MURMELIN_";

[[noreturn]] void invalid(std::string_view detail) { throw Failure("AI_RESPONSE_INVALID", detail); }

ResultKind kind_of(const json::Value& value) {
  if (!value.is_string()) invalid("the kind is not a text");
  const auto kind = json::enum_from_name<ResultKind>(value.get_ref<const std::string&>());
  if (!kind) invalid("unknown kind");
  return *kind;
}

const std::string& text_of(const json::Value& value) {
  if (!value.is_string()) invalid("the text is not a text");
  return value.get_ref<const std::string&>();
}

}  // namespace

std::string xml(std::string_view value) { return reference_context::xml(value); }

std::string_view system_prompt() { return voice_assistant_prompt_resource(); }

std::string envelope(std::string_view instruction, std::string_view selected_text) {
  const AssistantLimits& k = kAssistantLimits;
  if (text::is_blank(instruction)) throw Failure("AI_INSTRUCTION_REQUIRED");
  // The limits are inclusive: 8,000 scalars of instruction pass and 8,001 fail. An empty selection
  // is accepted, since only the instruction has to be non-blank.
  if (text::scalar_count(instruction) > k.instruction_chars || text::scalar_count(selected_text) > k.selected_chars)
    throw Failure("AI_TEXT_TOO_LONG");
  if (text::contains_char(selected_text, '\0') || text::contains_char(instruction, '\0'))
    throw Failure("AI_INPUT_INVALID");

  std::string out = "<VOICE_INSTRUCTION>\n";
  out += xml(instruction);
  out += "\n</VOICE_INSTRUCTION>\n\n<EDIT_TARGET present=\"";
  // This is the same blank test by which parse refuses an edit, so the model is told of a target
  // exactly when an edit of it can be accepted.
  out += text::is_blank(selected_text) ? "false" : "true";
  out += "\">\n";
  out += xml(selected_text);
  out += "\n</EDIT_TARGET>\n\n";
  out += reference_context::kPlaceholder;
  // Inputs within the scalar limits can still fail here, because escaping lengthens them: 12,000
  // ampersands at five bytes each and 4,000 plain letters already make 64,000 bytes.
  if (out.size() > k.envelope_bytes) throw Failure("AI_TEXT_TOO_LONG", "the envelope is too large");
  return out;
}

json::Ordered to_json(const TextResult& result) {
  json::Ordered out = json::Ordered::object();
  // The enum value is the index into names, so both must keep the same order: Edit is 0 and gives
  // "EDIT".
  out["kind"] = std::string(json::EnumNames<ResultKind>::names[static_cast<std::size_t>(result.kind)]);
  out["text"] = result.text;
  return out;
}

json::Ordered to_json(const TextView& view) {
  json::Ordered out = json::Ordered::object();
  out["session"] = view.session;
  out["source"] = view.source;
  out["hasTarget"] = view.has_target;
  out["initialInstruction"] =
      view.initial_instruction ? json::Ordered(*view.initial_instruction) : json::Ordered(nullptr);
  out["result"] = view.result ? to_json(*view.result) : json::Ordered(nullptr);
  return out;
}

json::Ordered to_json(const std::optional<TextView>& view) { return view ? to_json(*view) : json::Ordered(nullptr); }

TextResult parse(std::string_view reply, std::string_view selected_text) {
  const AssistantLimits& k = kAssistantLimits;
  // Tested before parsing, so an oversized reply costs no parse.
  if (reply.size() > k.reply_bytes) invalid("the reply is too large");
  json::Value value;
  try {
    value = json::parse(reply);  // repeated keys and anything after the value fail
  } catch (const Failure&) { rethrow_as("AI_RESPONSE_INVALID"); }

  TextResult out;
  if (value.is_object()) {
    // Two members that include both names leave no room for a third: a reply with kind, text and
    // note has size 3 and fails.
    if (value.size() != 2 || !value.contains("kind") || !value.contains("text"))
      invalid("members other than kind and text");
    out.kind = kind_of(value["kind"]);
    out.text = text_of(value["text"]);
  } else if (value.is_array()) {
    if (value.size() != 2) invalid("not a pair");
    out.kind = kind_of(value[0]);
    out.text = text_of(value[1]);
  } else {
    invalid("neither an object nor a pair");
  }

  if (text::is_blank(out.text) || text::scalar_count(out.text) > k.reply_text_chars ||
      text::contains_char(out.text, '\0') || out.text.find(kTransportMarker) != std::string::npos)
    invalid("the text is not acceptable");
  // Comes last, so a malformed reply is reported as AI_RESPONSE_INVALID even if it names an edit.
  // Answer and Generate need no selection.
  if (out.kind == ResultKind::Edit && text::is_blank(selected_text)) throw Failure("AI_EDIT_TARGET_MISSING");
  return out;
}

}  // namespace quorvel::text_processing
