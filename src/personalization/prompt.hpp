// The text-model prompt of one dictation: the prepared request with its snippet tokens, evidence
// and canonical terms, the rendered system prompt and user message, and the restoration of the
// snippets into the model's answer after the output guard. Pure apart from the random snippet
// tokens; any thread. Failures throw quorvel::Failure with the codes named below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output_guard.hpp"
#include "core/request.hpp"
#include "src/personalization/personalization.hpp"

namespace quorvel::personalization {

struct PromptLimits {
  std::size_t document_bytes = 1'048'576;  // transcript, protected transcript, all snippet contents
  std::size_t canonical_terms = 64;
  std::size_t canonical_term_chars = 128;
  std::size_t canonical_term_budget = 4096;  // each term costs twice its characters
};
inline constexpr PromptLimits kPromptLimits{};

// The settings a preparation reads.
struct PromptSettings {
  murmelin_core::DictationLanguage recognition_language = murmelin_core::DictationLanguage::Auto;
  murmelin_core::OutputLanguage output_language = murmelin_core::OutputLanguage::KeepOriginal;
  murmelin_core::CleanupLevel cleanup_level = murmelin_core::CleanupLevel::None;
  std::string ui_language;
};

struct RenderedMobilePrompt {
  std::string system;
  std::string user;
};

struct PreparedDictation {
  murmelin_core::MobileDictationRequest request;
  std::vector<SnippetTokenPair> snippet_contents;
  std::vector<std::string> canonical_terms;
  std::string transcript;  // as given, before snippet protection
  std::optional<std::string> style_instruction;

  // Validates `request` ("PERSONALIZATION_REQUEST_INVALID") and renders it with this preparation's
  // canonical terms and style instruction ("PERSONALIZATION_RENDER_INVALID").
  RenderedMobilePrompt render(const murmelin_core::MobileDictationRequest& request) const;
  RenderedMobilePrompt render() const { return render(request); }

  // The guarded answer with the snippet contents restored; an answer that lost, repeated or
  // invented tokens becomes the guard's fallback to the transcript. Never fails.
  murmelin_core::MobileDictationResponse restore_response(murmelin_core::MobileDictationResponse response) const;
  // As restore_response, but any fallback fails with "LONG_TEXT_SNIPPET_INTEGRITY".
  murmelin_core::MobileDictationResponse restore_validated_response(
      murmelin_core::MobileDictationResponse response) const;

  static std::string restore(const std::vector<SnippetTokenPair>& pairs, std::string_view text) {
    return restore_snippets(pairs, text);
  }
};

// The canonical terms of the prompt: preferred forms found in the transcript first, case variants
// and evidence forms left out, at most 64 within a budget of 4096.
std::vector<std::string> select_canonical_terms(const std::vector<VocabularyEvidence>& vocabulary,
                                                const std::vector<VocabularyEvidence>& evidence,
                                                std::string_view transcript);

// The fixed system message: both parts of the compiled-in prompt text, each without trailing white
// space, joined by one empty line.
const std::string& system_prompt();

// The style sentence used when a preparation carries no instruction.
std::string_view default_style_sentence(murmelin_core::StyleSelection selection);

}  // namespace quorvel::personalization
