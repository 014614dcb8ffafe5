/*
 * Prepares a dictation for the text model, renders its two messages and puts snippet contents back
 * into the answer. prepare_document replaces triggers by tokens and collects evidence, canonical
 * terms and the style instruction in a PreparedDictation. Rendering combines those stored terms
 * and that instruction with the request it is handed. Restoring checks the answer against the
 * stored request before exchanging tokens for contents, so it needs the same preparation that
 * produced the tokens. Snippet contents stay in the preparation and are not put into the request
 * or the messages from there.
 */
#include "src/personalization/prompt.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/personalization/term_index.hpp"

namespace quorvel::personalization {

std::string_view system_prompt_resource();  // generated from resources/system_prompt.txt

namespace {

using murmelin_core::CleanupLevel;
using murmelin_core::MobileDictationRequest;
using murmelin_core::MobileDictationResponse;
using murmelin_core::OutputLanguage;
using murmelin_core::StyleCategory;
using murmelin_core::StyleVariant;

// Splits the prompt resource in system_prompt, where it must stand at the start of a line and not
// on the first one.
constexpr std::string_view kExamplesHeading = "BOUNDARY EXAMPLES";
constexpr std::string_view kBlockSeparator = "\n\n";
constexpr std::string_view kSnippetTransportLine =
    "Preserve every token below exactly once and byte-for-byte. Their private contents are not available to the "
    "model.";

// Rows follow the numeric order of StyleCategory and columns that of StyleVariant, because the
// enum values are used directly as indexes. Reordering either enum without this table would select
// the wrong sentence.
constexpr std::string_view kDefaultStyleSentences[murmelin_core::kStyleCategoryCount][murmelin_core::
                                                                                          kStyleVariantCount] = {
    {"Use natural conversational writing while preserving the speaker's tone.",
     "Use concise conversational writing; remove only genuine repetition and filler.",
     "Use composed and courteous personal writing without inventing a greeting or commitment."},
    {"Use clear, natural workplace communication.",
     "Use concise, action-oriented workplace communication without dropping active facts.",
     "Use formal professional writing without adding claims, owners, or deadlines."},
    {"Render email-like content with natural paragraphs; never invent a subject, greeting, recipient, or signature.",
     "Render email-like content concisely; preserve every active request and constraint.",
     "Render email-like content in a formal tone; never invent email fields or commitments."},
    {"Use clear natural prose appropriate to the content's function.",
     "Use concise prose without summarizing or deleting active information.",
     "Use formal prose without changing semantic scope or certainty."},
};

std::string_view cleanup_name(CleanupLevel level) { return json::enum_name(level); }

// A value without a case gives an empty view, which would leave the language block without a
// sentence.
std::string_view output_language_sentence(OutputLanguage language) {
  switch (language) {
    case OutputLanguage::KeepOriginal: return "Preserve the speaker's language.";
    case OutputLanguage::ZhCn: return "Render the settled content in Simplified Chinese.";
    case OutputLanguage::EnUs: return "Render the settled content in English.";
  }
  return {};
}

// A compact JSON line in which no character can open or close a tag.
std::string tag_safe_json_line(const json::Ordered& object) {
  const std::string written = json::write(object);
  std::string line;
  line.reserve(written.size());
  for (const char c : written) {
    switch (c) {
      case '<': line += "\\u003c"; break;
      case '>': line += "\\u003e"; break;
      case '&': line += "\\u0026"; break;
      default: line += c;
    }
  }
  return line;
}

void append_block(std::string& message, std::string_view open_tag, std::string_view close_tag,
                  std::string_view content) {
  // No separator precedes the first block, so the message begins with its opening tag, as
  // placement_holds demands.
  if (!message.empty()) message += kBlockSeparator;
  message += open_tag;
  message += '\n';
  message += content;
  message += '\n';
  message += close_tag;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// The message must open with the transcript block and hold a style block on lines of their own.
bool placement_holds(const std::string& message) {
  if (!message.starts_with("<RAW_TRANSCRIPT>\n")) return false;
  // The search runs from the end because the transcript comes earlier in the message and may
  // itself contain such a line.
  const std::size_t style = message.rfind("\n<STYLE>\n");
  return style != std::string::npos && message.find("\n</STYLE>", style) != std::string::npos;
}

// Every vocabulary pair whose source occurs word-bounded at some character start of the transcript.
std::vector<VocabularyEvidence> evidence_in(const std::vector<VocabularyEvidence>& vocabulary,
                                            std::string_view transcript) {
  // The flags are set by position but read in vocabulary order, so a pair found several times
  // appears once and the result keeps the order of the vocabulary. Overlapping sources are all
  // reported, unlike in the replacement scan, which takes one term per position.
  std::vector<std::string_view> sources;
  sources.reserve(vocabulary.size());
  for (const auto& pair : vocabulary) sources.push_back(pair.source);
  const TermIndex index(std::move(sources));
  std::vector<bool> found(vocabulary.size(), false);
  for (std::size_t position = 0; position < transcript.size(); position += text::decode_at(transcript, position).length)
    index.each_match(transcript, position, [&](std::size_t i) { found[i] = true; });

  std::vector<VocabularyEvidence> evidence;
  for (std::size_t i = 0; i < vocabulary.size(); ++i)
    if (found[i]) evidence.push_back(vocabulary[i]);
  return evidence;
}

// For each candidate, whether it occurs as a plain substring of `haystack`.
std::vector<bool> occurs_in(const std::vector<std::string>& candidates, std::string_view haystack) {
  std::vector<std::string_view> views(candidates.begin(), candidates.end());
  const TermIndex index(std::move(views));
  std::vector<bool> found(candidates.size(), false);
  // There is no word boundary here, so "art" counts as occurring in "start".
  for (std::size_t position = 0; position < haystack.size(); ++position)
    index.each_prefix(haystack, position, [&](std::size_t i) { found[i] = true; });
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].empty()) found[i] = true;  // the empty string occurs everywhere
  return found;
}

// `text` with every occurrence of `token` removed, left to right; what the removal joins is not
// searched again.
std::string without(std::string_view text_value, std::string_view token) {
  // Searching for an empty token would find the same place forever.
  if (token.empty()) return std::string(text_value);
  std::string out;
  std::size_t from = 0;
  // Removing "ab" from "aabb" leaves "ab": the search goes on behind the removed bytes in the
  // input and does not look at the joined output.
  for (std::size_t at = text_value.find(token); at != std::string_view::npos; at = text_value.find(token, from)) {
    out.append(text_value.substr(from, at - from));
    from = at + token.size();
  }
  out.append(text_value.substr(from));
  return out;
}

// Yields nothing if no built-in style has this language, category and variant; prepare_document
// turns that into a failure.
std::optional<std::string> builtin_instructions(styles::StyleLanguage language, StyleSelection selection) {
  for (auto& style : styles::builtin_writing_styles())
    if (style.language == language && style.category == selection.category && style.variant == selection.variant)
      return std::move(style.instructions);
  return std::nullopt;
}

}  // namespace

const std::string& system_prompt() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe, and the returned reference stays valid until the program ends.
  static const std::string prompt = [] {
    const std::string_view resource = system_prompt_resource();
    // The newline in the search keeps a mention of the heading within a line from splitting the
    // text. The position found is that of the newline, so part two starts one byte later.
    const std::size_t heading = resource.find(std::string("\n").append(kExamplesHeading));
    const std::string_view part_one = resource.substr(0, heading);
    const std::string_view part_two =
        heading == std::string_view::npos ? std::string_view{} : resource.substr(heading + 1);
    std::string joined(text::trim_end(part_one));
    joined += "\n\n";
    joined += text::trim_end(part_two);
    return joined;
  }();
  return prompt;
}

std::string_view default_style_sentence(murmelin_core::StyleSelection selection) {
  return kDefaultStyleSentences[static_cast<std::size_t>(selection.category)]
                               [static_cast<std::size_t>(selection.variant)];
}

// Filters the preferred forms, ranks them and then takes them greedily until the count or the
// budget is used up. Presence in the transcript only affects the rank, so absent terms fill the
// remaining room.
std::vector<std::string> select_canonical_terms(const std::vector<VocabularyEvidence>& vocabulary,
                                                const std::vector<VocabularyEvidence>& evidence,
                                                std::string_view transcript) {
  const PromptLimits& limits = kPromptLimits;
  // The members are compared in this order. False sorts before true, so terms present in the
  // transcript lead.
  struct Candidate {
    bool absent;
    std::string lower;
    std::string term;
  };
  // Both vectors grow together, so one index refers to a term and its lower-case form.
  std::vector<std::string> lowered;
  std::vector<std::string> terms;
  for (const auto& pair : vocabulary) {
    const std::string_view term = text::trim(pair.preferred);
    if (term.empty() || text::scalar_count(term) > limits.canonical_term_chars) continue;
    terms.emplace_back(term);
    lowered.push_back(text::unicode_lowercase(term));
  }
  // Both sides are lowered by the same function, so the comparison ignores case beyond ASCII as
  // well.
  const std::vector<bool> present = occurs_in(lowered, text::unicode_lowercase(transcript));

  std::vector<Candidate> candidates;
  candidates.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i)
    candidates.push_back({!present[i], std::move(lowered[i]), std::move(terms[i])});
  // Case variants share their lower-case form and their presence, so they end up side by side and
  // the smaller in byte order is tried first: "API" comes before "Api", which is then dropped as a
  // duplicate.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.absent, a.lower, a.term) < std::tie(b.absent, b.lower, b.term);
  });

  std::unordered_set<std::string> seen;
  // Evidence pairs are rendered in a block of their own, so their forms count as already taken.
  for (const auto& pair : evidence) seen.insert(text::unicode_lowercase(pair.preferred));
  std::size_t budget = limits.canonical_term_budget;
  std::vector<std::string> chosen;
  for (auto& candidate : candidates) {
    if (chosen.size() >= limits.canonical_terms) break;
    const std::size_t cost = 2 * text::scalar_count(candidate.term);
    // A term that is too expensive is skipped instead of ending the loop, since a shorter one may
    // still fit. Sixteen terms of 128 characters cost 256 each and use up the 4096 exactly. The
    // check also keeps the subtraction below from wrapping.
    if (cost > budget) continue;
    if (!seen.insert(candidate.lower).second) continue;
    budget -= cost;
    chosen.push_back(std::move(candidate.term));
  }
  return chosen;
}

// Either returns a complete preparation or throws. The original transcript serves for evidence,
// terms and language, and the protected one goes into the request.
PreparedDictation Personalization::prepare_document(std::string_view transcript,
                                                    const settings::DictationSettings& settings) const {
  const PromptLimits& limits = kPromptLimits;
  // The limit is in bytes, not characters, and a blank transcript fails with the same code as one
  // that is too long.
  if (transcript.size() > limits.document_bytes || text::is_blank(transcript))
    throw Failure("LONG_TEXT_CAPACITY_EXCEEDED");
  // The whole vocabulary is checked, including pairs that do not occur in this transcript.
  for (const auto& pair : vocabulary)
    if (entries::validate_vocabulary(pair.source, pair.preferred)) throw Failure("PERSONALIZATION_REQUEST_INVALID");

  ProtectedText protected_text = protect_snippets(snippets, transcript, true);
  std::size_t content_bytes = 0;
  // Contents count once per placement: a content of 600,000 bytes used twice adds up to 1,200,000
  // and exceeds the limit of 1,048,576. The protected text needs its own check because a token can
  // be longer than the trigger it replaces.
  for (const auto& pair : protected_text.pairs) content_bytes += pair.content.size();
  if (protected_text.text.size() > limits.document_bytes || content_bytes > limits.document_bytes)
    throw Failure("LONG_TEXT_CAPACITY_EXCEEDED");

  PreparedDictation prepared;
  MobileDictationRequest& request = prepared.request;
  request.transcript = std::move(protected_text.text);
  // Searching the original transcript also finds sources inside snippet triggers, which the tokens
  // have replaced in the request.
  request.evidence = evidence_in(vocabulary, transcript);
  for (const auto& pair : protected_text.pairs) request.snippet_tokens.push_back(pair.token);
  request.client_tag = std::string(murmelin_core::kClientTag);
  request.style = style;
  request.recognition_language = settings.recognition_language;
  request.output_language = settings.output_language;
  request.cleanup_level = settings.cleanup_level;

  // Needs the evidence set above, so that its forms can be left out.
  prepared.canonical_terms = select_canonical_terms(vocabulary, request.evidence, transcript);

  // An explicit style language wins; otherwise it is derived from the output setting, the
  // transcript and the interface language.
  const styles::StyleLanguage language =
      style_language ? *style_language
                     : styles::resolve_language(settings.output_language, transcript, settings.ui_language);
  prepared.style_instruction = builtin_instructions(language, style);
  if (!prepared.style_instruction) throw Failure("STYLE_SELECTION_INVALID");

  // The pairs are moved only here, after the size check and the token list have read them.
  prepared.snippet_contents = std::move(protected_text.pairs);
  prepared.transcript = std::string(transcript);
  return prepared;
}

// The request may differ from the stored one, but canonical terms and style instruction still come
// from this preparation. Blocks for terms, replacements and snippets are left out when empty; the
// others are always written.
RenderedMobilePrompt PreparedDictation::render(const MobileDictationRequest& to_render) const {
  if (murmelin_core::validate_request(to_render)) throw Failure("PERSONALIZATION_REQUEST_INVALID");

  std::string user;
  append_block(user, "<RAW_TRANSCRIPT>", "</RAW_TRANSCRIPT>", to_render.transcript);
  if (!canonical_terms.empty()) {
    std::vector<std::string> lines;
    for (const auto& term : canonical_terms) lines.push_back(tag_safe_json_line(json::Ordered{{"term", term}}));
    append_block(user, R"(<CANONICAL_TERMS authority="HIGH_LEXICAL_FORM_ONLY">)", "</CANONICAL_TERMS>",
                 join_lines(lines));
  }
  if (!to_render.evidence.empty()) {
    std::vector<std::string> lines;
    for (const auto& pair : to_render.evidence) lines.push_back(tag_safe_json_line(json::encode(pair)));
    append_block(user, R"(<CONDITIONAL_REPLACEMENTS authority="OCCURRENCE_LEVEL_CONDITIONAL_LEXICAL">)",
                 "</CONDITIONAL_REPLACEMENTS>", join_lines(lines));
  }
  if (!to_render.snippet_tokens.empty()) {
    // The tokens follow the instruction one per line and without JSON quoting, so they appear
    // exactly as in the request.
    std::vector<std::string> lines{std::string(kSnippetTransportLine)};
    lines.insert(lines.end(), to_render.snippet_tokens.begin(), to_render.snippet_tokens.end());
    append_block(user, "<SNIPPET_TRANSPORT>", "</SNIPPET_TRANSPORT>", join_lines(lines));
  }
  // The style of the given request matters only if the preparation holds no instruction.
  append_block(user, "<STYLE>", "</STYLE>",
               style_instruction ? std::string_view(*style_instruction) : default_style_sentence(to_render.style));
  append_block(user, "<CLEANUP>", "</CLEANUP>",
               "Cleanup level: " + std::string(cleanup_name(to_render.cleanup_level)) +
                   ". Cleanup cannot remove active facts, restrictions, uncertainty, revision history, identifiers, "
                   "or snippet tokens.");
  append_block(user, "<OUTPUT_LANGUAGE>", "</OUTPUT_LANGUAGE>", output_language_sentence(to_render.output_language));
  if (!placement_holds(user)) throw Failure("PERSONALIZATION_RENDER_INVALID");
  return {system_prompt(), std::move(user)};
}

MobileDictationResponse PreparedDictation::restore_response(MobileDictationResponse response) const {
  // Without placed snippets there is nothing to restore, and the answer is returned without
  // another guard run.
  if (snippet_contents.empty()) return response;

  // The guard runs on the answer while it still holds tokens, as the stored request does. Its
  // result is adopted only on rejection; otherwise the given response keeps its own fields.
  MobileDictationResponse checked =
      murmelin_core::finalize_model_output(request, response.processing_model, response.final_text);
  if (checked.guard_verdict == murmelin_core::GuardVerdict::Rejected) response = std::move(checked);

  // With the known tokens removed, a marker that remains belongs to a token this preparation did
  // not place or one whose digits were altered. The answer is then replaced by the guard's result
  // for an empty output.
  std::string rest = response.final_text;
  for (const auto& pair : snippet_contents) rest = without(rest, pair.token);
  if (rest.find(murmelin_core::kSnippetMarker) != std::string::npos)
    response = murmelin_core::finalize_model_output(request, response.processing_model, "");

  // Restoring comes last because a snippet content may itself contain the marker and would fail
  // the check above. It also covers the fallback, since the transcript in the request holds
  // tokens.
  response.final_text = restore(snippet_contents, response.final_text);
  return response;
}

MobileDictationResponse PreparedDictation::restore_validated_response(MobileDictationResponse response) const {
  MobileDictationResponse restored = restore_response(std::move(response));
  // A rejection or fallback reason that the response already carried on entry fails as well, even
  // if no snippets were placed.
  if (restored.guard_verdict == murmelin_core::GuardVerdict::Rejected || restored.fallback_reason)
    throw Failure("LONG_TEXT_SNIPPET_INTEGRITY");
  return restored;
}

}  // namespace quorvel::personalization
