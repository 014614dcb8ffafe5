// The user's vocabulary and snippets for one text pass: the word-bounded, ASCII-case-insensitive
// matcher they share, vocabulary replacement, snippet protection behind tokens or direct expansion,
// and the hot-word list of streaming recognition. Pure functions (snippet tokens draw on the
// operating system's random source); any thread. Failures throw quorvel::Failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.hpp"
#include "src/entries/entries.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::settings {
struct DictationSettings;
}

namespace quorvel::personalization {

using entries::LocalEntry;
using murmelin_core::StyleSelection;
using murmelin_core::VocabularyEvidence;

// A snippet token placed in a text and the snippet content it stands for.
struct SnippetTokenPair {
  std::string token;
  std::string content;
  friend bool operator==(const SnippetTokenPair&, const SnippetTokenPair&) = default;
};

struct ProtectedText {
  std::string text;
  std::vector<SnippetTokenPair> pairs;  // in the order the tokens were placed
};

inline constexpr std::size_t kMaxHotWords = 100;

struct PreparedDictation;

struct Personalization {
  std::vector<VocabularyEvidence> vocabulary;        // newest entry first
  std::vector<LocalEntry> snippets;                  // newest first, disabled ones included
  std::optional<styles::TargetStyleContext> target;  // filled by the session
  StyleSelection style{murmelin_core::StyleCategory::Other, murmelin_core::StyleVariant::Natural};
  std::optional<styles::StyleLanguage> style_language;

  Personalization clone() const { return *this; }

  // Vocabulary replacement, then snippet expansion (no tokens).
  std::string local_replacements(std::string_view text) const;
  // The distinct trimmed preferred forms, in order, at most kMaxHotWords.
  std::vector<std::string> canonical_terms() const;
  // The request of a transcript for the text model, with its snippet tokens (see prompt.hpp).
  PreparedDictation prepare_document(std::string_view transcript, const settings::DictationSettings& settings) const;
};

// ASCII letters, ASCII digits and the underscore; nothing else.
bool is_word_char(char32_t c) noexcept;

// Whether `term` (not blank) occurs at byte `position` of `text`, ASCII letters folded, bounded by
// non-word characters on each side where the term itself starts or ends with a word character.
bool lexical_match(std::string_view text, std::size_t position, std::string_view term);

std::string vocabulary_replacements(const std::vector<VocabularyEvidence>& vocabulary, std::string_view text);

// Replaces every trigger of an enabled snippet by a fresh token (`tokenize`) or by its content.
// Fails with "SNIPPET_TOKEN_INPUT_INVALID", "LOCAL_SNIPPET_INVALID" or "LOCAL_ENTRY_CONFLICT".
ProtectedText protect_snippets(const std::vector<LocalEntry>& snippets, std::string_view text, bool tokenize);

// Every token of `pairs` in `text` replaced by its content; the first pair with a token wins.
std::string restore_snippets(const std::vector<SnippetTokenPair>& pairs, std::string_view text);

// "[[MU_SNIPPET_" + 32 random lower-case hexadecimal digits + "]]".
std::string new_snippet_token();

}  // namespace quorvel::personalization
