// Lexical candidates from reference context: at most 12 short terms (labelled values, quoted
// phrases, identifiers with digits or mixed case) picked from the plain reference text, ranked
// higher when they relate to the transcript, and never a term the vocabulary already carries.
// Pure functions of their inputs; no I/O, no shared state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::context_lexical {

inline constexpr std::size_t kMaxCandidates = 12;
inline constexpr std::size_t kMaxTermChars = 64;

namespace kind {
inline constexpr std::string_view kRepository = "repository";
inline constexpr std::string_view kOrganization = "organization";
inline constexpr std::string_view kProject = "project";
inline constexpr std::string_view kProduct = "product";
inline constexpr std::string_view kTechnicalTerm = "technical_term";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace kind

// One chosen term; `kind` is one of the texts of namespace kind.
struct Candidate {
  std::string term;
  std::string_view kind;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A candidate before selection.
struct Ranked {
  std::string term;
  std::string_view kind;
  std::size_t position = 0;  // byte offset of the term's source in the reference text
  std::size_t order = 0;     // ranked candidates created before this one
  std::uint16_t score = 0;
};

struct Token {
  std::size_t offset = 0;
  std::string_view text;  // a view into the tokenised text
  friend bool operator==(const Token&, const Token&) = default;
};

// The chosen candidates in rank order.
std::vector<Candidate> extract(std::string_view reference, std::string_view lexical_text,
                               std::span<const std::string> lexical_terms);

// Runs of ASCII letters and digits that start with a letter; "-", "." and "_" join two of them.
std::vector<Token> tokens(std::string_view text);
// Each character lowercased on its own, white space and - _ . : / \ dropped.
std::string relevance_key(std::string_view text);
// White-space runs collapsed to single spaces, ends removed, lowercased.
std::string identity(std::string_view text);
// A link, a path or an e-mail-like word.
bool noise(std::string_view text);
// The term a text stands for, or nothing when it is no term.
std::optional<std::string> clean(std::string_view text);

// The compact JSON object {"term":..,"kind":..}.
std::string to_json(const Candidate& candidate);

}  // namespace quorvel::context_lexical
