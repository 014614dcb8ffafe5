// The request model of one text-model pass: languages, clean-up level, style selection, vocabulary
// evidence, snippet tokens, and the validation that decides whether a request may reach a model.
// Pure value types and functions; no I/O, no state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace murmelin_core {

enum class DictationLanguage { Auto, ZhCn, EnUs };
enum class OutputLanguage { KeepOriginal, ZhCn, EnUs };
enum class CleanupLevel { None, Light, Medium };
enum class StyleCategory { Personal, Work, Email, Other };
enum class StyleVariant { Natural, Concise, Formal };

inline constexpr std::size_t kStyleCategoryCount = 4;
inline constexpr std::size_t kStyleVariantCount = 3;

struct StyleSelection {
  StyleCategory category = StyleCategory::Personal;
  StyleVariant variant = StyleVariant::Natural;
  friend bool operator==(const StyleSelection&, const StyleSelection&) = default;
};

struct VocabularyEvidence {
  std::string source;
  std::string preferred;
  friend bool operator==(const VocabularyEvidence&, const VocabularyEvidence&) = default;
};

inline constexpr std::uint16_t kRequestVersion = 1;
inline constexpr std::string_view kClientTag = "macos-1.0.0";

struct RequestLimits {
  std::size_t transcript_bytes = 49152;
  std::size_t client_tag_bytes = 64;
  std::size_t evidence_pairs = 500;
  std::size_t evidence_side_bytes = 256;
  std::size_t snippet_tokens = 100;
};
inline constexpr RequestLimits kRequestLimits{};

struct MobileDictationRequest {
  std::uint16_t version = kRequestVersion;
  std::string transcript;
  std::vector<VocabularyEvidence> evidence;
  std::vector<std::string> snippet_tokens;
  std::string client_tag{kClientTag};
  StyleSelection style;
  DictationLanguage recognition_language = DictationLanguage::Auto;
  OutputLanguage output_language = OutputLanguage::KeepOriginal;
  CleanupLevel cleanup_level = CleanupLevel::None;
};

// The kinds of refusal, in the order validate_request tests for them.
enum class RequestError {
  UnsupportedVersion,
  InvalidTranscript,
  InvalidClientTag,
  InvalidEvidence,
  InvalidSnippetTokens,
  DuplicateSnippetToken,
  SnippetTokenCount,
};

std::optional<RequestError> validate_request(const MobileDictationRequest& request);

// Snippet token: "[[MU_SNIPPET_" + 32 lower-case hexadecimal digits + "]]", 47 bytes.
inline constexpr std::string_view kSnippetMarker = "[[MU_SNIPPET_";
inline constexpr std::size_t kSnippetTokenBytes = 47;
bool valid_snippet_token(std::string_view text) noexcept;

// Non-overlapping occurrences from left to right; an empty token counts every character boundary.
std::size_t occurrences(std::string_view text, std::string_view token) noexcept;

// The pairs longest `source` first (by bytes); pairs of equal length keep their order.
std::vector<VocabularyEvidence> replacement_order(std::vector<VocabularyEvidence> evidence);

}  // namespace murmelin_core

namespace quorvel::json {

template <>
struct EnumNames<murmelin_core::DictationLanguage> {
  static constexpr std::array<std::string_view, 3> names{"auto", "zh-CN", "en-US"};
};
template <>
struct EnumNames<murmelin_core::OutputLanguage> {
  static constexpr std::array<std::string_view, 3> names{"keepOriginal", "zh-CN", "en-US"};
};
template <>
struct EnumNames<murmelin_core::CleanupLevel> {
  static constexpr std::array<std::string_view, 3> names{"none", "light", "medium"};
};
template <>
struct EnumNames<murmelin_core::StyleCategory> {
  static constexpr std::array<std::string_view, 4> names{"personal", "work", "email", "other"};
};
template <>
struct EnumNames<murmelin_core::StyleVariant> {
  static constexpr std::array<std::string_view, 3> names{"natural", "concise", "formal"};
};

template <>
struct Record<murmelin_core::StyleSelection> {
  static constexpr auto fields = std::make_tuple(field("category", &murmelin_core::StyleSelection::category),
                                                 field("variant", &murmelin_core::StyleSelection::variant));
};
template <>
struct Record<murmelin_core::VocabularyEvidence> {
  static constexpr auto fields = std::make_tuple(field("source", &murmelin_core::VocabularyEvidence::source),
                                                 field("preferred", &murmelin_core::VocabularyEvidence::preferred));
};

}  // namespace quorvel::json
