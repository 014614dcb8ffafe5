/*
 * Rewrites text by terms: vocabulary sources become preferred forms, snippet triggers become
 * contents or tokens, and tokens later become contents again. Both term passes build a TermIndex
 * over an ordered list and share one left-to-right scan, in which the index number of a match
 * leads back to the list entry. Written output is not scanned again within a pass, so one
 * replacement cannot set off another. The functions keep no state between calls.
 */
#include "src/personalization/personalization.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/personalization/term_index.hpp"

namespace quorvel::personalization {
namespace {

// Only ASCII bytes can be word characters, so a single byte decides for the character it ends or
// starts: a byte of a multi-byte character is never one.
bool is_word_byte(char c) noexcept { return is_word_char(static_cast<unsigned char>(c)); }

// Copies the text, replacing at each position the first term the index accepts by `replacement(i)`.
template <class Replace>
void scan_and_replace(const TermIndex& index, std::string_view input, std::string& out, Replace&& replacement) {
  out.reserve(out.size() + input.size());
  std::size_t position = 0;
  while (position < input.size()) {
    const std::ptrdiff_t found = index.first_match(input, position);
    if (found >= 0) {
      // The callback appends the replacement and returns the length of the matched term in the
      // input, which must not be zero or the loop would stand still.
      position += replacement(static_cast<std::size_t>(found));
      continue;
    }
    // Unmatched text is copied by whole characters, so the next lookup starts at a character
    // boundary again.
    const std::size_t length = text::decode_at(input, position).length;
    out.append(input.substr(position, length));
    position += length;
  }
}

}  // namespace

bool is_word_char(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool lexical_match(std::string_view text_value, std::size_t position, std::string_view term) {
  if (text::is_blank(term)) return false;
  // The position is checked first, so the subtraction cannot wrap around.
  if (position > text_value.size() || term.size() > text_value.size() - position) return false;
  const std::size_t end = position + term.size();
  if (!text::is_char_boundary(text_value, position) || !text::is_char_boundary(text_value, end)) return false;
  // Folding touches ASCII letters only and keeps the length, so term and text can be compared byte
  // by byte.
  for (std::size_t i = 0; i < term.size(); ++i)
    if (text::ascii_lower(text_value[position + i]) != text::ascii_lower(term[i])) return false;
  // The boundary counts only where the term has a word character at that edge. "cat" is refused at
  // byte 3 of "concat" because "n" precedes it, while "c++" is accepted in "c++11" because its
  // last byte is no word character.
  if (is_word_byte(term.front()) && position > 0 && is_word_byte(text_value[position - 1])) return false;
  if (is_word_byte(term.back()) && end < text_value.size() && is_word_byte(text_value[end])) return false;
  return true;
}

// Each position is replaced at most once: with the pairs a to b and b to c, "a b" becomes "b c",
// not "c c".
std::string vocabulary_replacements(const std::vector<VocabularyEvidence>& vocabulary, std::string_view text_value) {
  std::vector<VocabularyEvidence> kept;
  for (const auto& pair : vocabulary)
    if (!text::is_blank(pair.source)) kept.push_back(pair);
  // The order must be final before the index is built: the scan uses index numbers to address this
  // vector, and the views below point into its strings.
  kept = murmelin_core::replacement_order(std::move(kept));

  std::vector<std::string_view> sources;
  sources.reserve(kept.size());
  for (const auto& pair : kept) sources.push_back(pair.source);
  const TermIndex index(std::move(sources));

  std::string out;
  scan_and_replace(index, text_value, out, [&](std::size_t i) {
    out += kept[i].preferred;
    return kept[i].source.size();
  });
  return out;
}

std::string new_snippet_token() {
  std::string token(murmelin_core::kSnippetMarker);
  token += uuid::simple(uuid::random_v4());
  token += "]]";
  return token;
}

// All enabled snippets are checked before the scan, so a blank or conflicting one fails the call
// even if its trigger does not occur in the text. Without enabled snippets the text is returned
// unchecked.
ProtectedText protect_snippets(const std::vector<LocalEntry>& snippets, std::string_view text_value, bool tokenize) {
  std::vector<const LocalEntry*> enabled;
  for (const auto& entry : snippets)
    if (entry.keyboard_enabled) enabled.push_back(&entry);
  if (enabled.empty()) return {std::string(text_value), {}};

  // A marker already in the text could be mistaken for a placed token when contents are restored.
  // The check also applies to direct expansion.
  if (text_value.find(murmelin_core::kSnippetMarker) != std::string_view::npos)
    throw Failure("SNIPPET_TOKEN_INPUT_INVALID");

  // Longer triggers come first, so that "my address" is ranked before "my" where both fit. Equal
  // lengths are ordered by bytes, and identical titles keep their stored order.
  std::stable_sort(enabled.begin(), enabled.end(), [](const LocalEntry* a, const LocalEntry* b) {
    if (a->title.size() != b->title.size()) return a->title.size() > b->title.size();
    return a->title < b->title;
  });
  for (const LocalEntry* entry : enabled)
    if (text::is_blank(entry->title) || text::is_blank(entry->body)) throw Failure("LOCAL_SNIPPET_INVALID");

  // Triggers equal after ASCII folding have the same length, so the folded text alone groups them.
  std::unordered_map<std::string, const std::string*> content_of_trigger;
  for (const LocalEntry* entry : enabled) {
    // "Sig" and "sig" may both exist if their contents are equal; with different contents the
    // choice would be ambiguous, so the call fails.
    const auto [it, inserted] = content_of_trigger.emplace(text::ascii_lowercase(entry->title), &entry->body);
    if (!inserted && *it->second != entry->body) throw Failure("LOCAL_ENTRY_CONFLICT");
  }

  std::vector<std::string_view> triggers;
  triggers.reserve(enabled.size());
  for (const LocalEntry* entry : enabled) triggers.push_back(entry->title);
  const TermIndex index(std::move(triggers));

  ProtectedText result;
  scan_and_replace(index, text_value, result.text, [&](std::size_t i) {
    const LocalEntry& snippet = *enabled[i];
    if (tokenize) {
      // Each occurrence gets its own token, even for the same snippet, so every token stands for
      // one place in the text. It is appended before it is moved into the pair.
      std::string token = new_snippet_token();
      result.text += token;
      result.pairs.push_back({std::move(token), snippet.body});
    } else {
      result.text += snippet.body;
    }
    return snippet.title.size();
  });
  return result;
}

// Vocabulary runs first, so a preferred form can complete a snippet trigger, while inserted
// snippet content is not changed by the vocabulary.
std::string Personalization::local_replacements(std::string_view text_value) const {
  return protect_snippets(snippets, vocabulary_replacements(vocabulary, text_value), false).text;
}

std::vector<std::string> Personalization::canonical_terms() const {
  std::vector<std::string> terms;
  // The views point into the vocabulary and not into the result, whose strings may move as it
  // grows. Comparison is exact, so forms that differ only in case both stay.
  std::unordered_set<std::string_view> taken;
  for (const auto& pair : vocabulary) {
    if (terms.size() >= kMaxHotWords) break;
    const std::string_view term = text::trim(pair.preferred);
    if (!taken.insert(term).second) continue;
    terms.emplace_back(term);
  }
  return terms;
}

std::string restore_snippets(const std::vector<SnippetTokenPair>& pairs, std::string_view text_value) {
  // The first pair in order whose token starts at a position wins; look each distinct token
  // length up once instead of trying every pair.
  std::unordered_map<std::string_view, std::size_t> first_pair_of_token;
  std::vector<std::size_t> token_lengths;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An empty token would match everywhere without advancing the position.
    if (pairs[i].token.empty()) continue;
    // A repeated token keeps the index of its first pair, since emplace does not overwrite.
    first_pair_of_token.emplace(pairs[i].token, i);
    if (std::find(token_lengths.begin(), token_lengths.end(), pairs[i].token.size()) == token_lengths.end())
      token_lengths.push_back(pairs[i].token.size());
  }

  std::string out;
  out.reserve(text_value.size());
  std::size_t position = 0;
  while (position < text_value.size()) {
    // The pair count means that nothing matched. If tokens of different lengths match here, the
    // smallest index wins, not the longest token.
    std::size_t winner = pairs.size();
    for (const std::size_t length : token_lengths) {
      if (length > text_value.size() - position) continue;
      const auto it = first_pair_of_token.find(text_value.substr(position, length));
      if (it != first_pair_of_token.end()) winner = std::min(winner, it->second);
    }
    if (winner < pairs.size()) {
      out += pairs[winner].content;
      position += pairs[winner].token.size();
      continue;
    }
    const std::size_t length = text::decode_at(text_value, position).length;
    out.append(text_value.substr(position, length));
    position += length;
  }
  return out;
}

}  // namespace quorvel::personalization
