/*
 * Tests a request field by field and returns the first refusal, leaving the request unchanged. The
 * token syntax check runs before tokens are counted, so the counting there never sees an empty
 * one. The output guard counts tokens in an answer with the same function.
 */
#include "core/request.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"

namespace murmelin_core {
namespace text = quorvel::text;

namespace {

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_evidence_side(std::string_view side) {
  return !text::is_blank(side) && side.size() <= kRequestLimits.evidence_side_bytes && !text::contains_char(side, '\0');
}

}  // namespace

std::optional<RequestError> validate_request(const MobileDictationRequest& request) {
  const RequestLimits& limits = kRequestLimits;
  if (request.version != kRequestVersion) return RequestError::UnsupportedVersion;

  const std::string_view transcript = text::trim(request.transcript);
  // The limit applies to the trimmed text, so surrounding whitespace does not count towards the
  // 49152 bytes.
  if (transcript.empty() || transcript.size() > limits.transcript_bytes || text::contains_char(transcript, '\0'))
    return RequestError::InvalidTranscript;

  const std::string_view tag = request.client_tag;
  // The explicit length 3 keeps the leading NUL in the set; a view built from the bare literal
  // would end there and be empty.
  if (text::is_blank(tag) || tag.size() > limits.client_tag_bytes ||
      tag.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return RequestError::InvalidClientTag;

  if (request.evidence.size() > limits.evidence_pairs) return RequestError::InvalidEvidence;
  for (const auto& pair : request.evidence)
    if (!valid_evidence_side(pair.source) || !valid_evidence_side(pair.preferred)) return RequestError::InvalidEvidence;

  if (request.snippet_tokens.size() > limits.snippet_tokens) return RequestError::InvalidSnippetTokens;
  std::unordered_set<std::string_view> seen;
  for (const auto& token : request.snippet_tokens) {
    if (!valid_snippet_token(token)) return RequestError::InvalidSnippetTokens;
    if (!seen.insert(token).second) return RequestError::DuplicateSnippetToken;
    if (occurrences(request.transcript, token) != 1) return RequestError::SnippetTokenCount;
  }
  return std::nullopt;
}

bool valid_snippet_token(std::string_view token) noexcept {
  // 13 marker bytes + 32 digits + 2 brackets = 47, so the length test also keeps the substr below
  // in range.
  if (token.size() != kSnippetTokenBytes || !token.starts_with(kSnippetMarker) || !token.ends_with("]]")) return false;
  const std::string_view digits = token.substr(kSnippetMarker.size(), 32);
  return std::all_of(digits.begin(), digits.end(), is_lower_hex);
}

std::size_t occurrences(std::string_view text_value, std::string_view token) noexcept {
  // In the loop below an empty token would match without advancing and never end. "ab" gives 3
  // here.
  if (token.empty()) return text::scalar_count(text_value) + 1;
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" occurs once in "aaa".
  for (std::size_t pos = text_value.find(token); pos != std::string_view::npos;
       pos = text_value.find(token, pos + token.size()))
    ++count;
  return count;
}

std::vector<VocabularyEvidence> replacement_order(std::vector<VocabularyEvidence> evidence) {
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const auto& a, const auto& b) { return a.source.size() > b.source.size(); });
  return evidence;
}

}  // namespace murmelin_core
