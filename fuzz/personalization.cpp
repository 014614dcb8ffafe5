// Vocabulary matching, snippet protection and snippet restoration on entries and texts built from
// any bytes. Protection fails only with its three codes; protecting behind tokens and restoring
// gives what direct expansion gives, with every token well formed and placed once; a vocabulary
// that maps each source to itself changes nothing but ASCII case; a match is the term, ASCII case folded.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "core/request.hpp"
#include "fuzz/contract.hpp"
#include "src/personalization/personalization.hpp"

using namespace quorvel;
using namespace quorvel::personalization;

namespace {

// The same random titles and bodies serve as snippets and as vocabulary pairs, and the text is
// seeded with the titles so that matches really occur. Matching and replacement are checked first;
// then protection runs twice on the same input, once expanding directly and once placing tokens,
// and restoring the second result must give the first. The last step feeds restoration with pairs
// that protection never produced.
constexpr std::initializer_list<std::string_view> kCodes = {"SNIPPET_TOKEN_INPUT_INVALID", "LOCAL_SNIPPET_INVALID",
                                                            "LOCAL_ENTRY_CONFLICT"};

// Pieces of text with some of the terms placed between them, now and then in upper case.
std::string text_from(FuzzedDataProvider& input, const std::vector<std::string>& terms) {
  std::string text;
  const int pieces = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < pieces; ++i) {
    text += input.ConsumeRandomLengthString(24);
    // The emptiness test comes first because terms.size() - 1 would wrap around on an empty list;
    // no bool is consumed in that case either.
    if (terms.empty() || !input.ConsumeBool()) continue;
    std::string term = terms[input.ConsumeIntegralInRange<std::size_t>(0, terms.size() - 1)];
    if (input.ConsumeBool()) term = text::ascii_uppercase(term);
    text += term;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<LocalEntry> snippets;
  std::vector<VocabularyEvidence> vocabulary;
  std::vector<std::string> terms;
  const int entries = input.ConsumeIntegralInRange(0, 5);
  for (int i = 0; i < entries; ++i) {
    LocalEntry entry;
    entry.kind = "snippet";
    // Titles and bodies may be empty, repeated or invalid UTF-8, and one title may contain
    // another.
    entry.title = input.ConsumeRandomLengthString(16);
    entry.body = input.ConsumeRandomLengthString(32);
    entry.keyboard_enabled = input.ConsumeIntegralInRange(0, 3) != 0;
    terms.push_back(entry.title);
    vocabulary.push_back({entry.title, entry.body});
    // The move comes last, since the title and body are copied into the other two lists above.
    snippets.push_back(std::move(entry));
  }
  const std::string text = text_from(input, terms);
  // The range goes one past the end: for a text of 5 bytes, 0 to 6. lexical_match must answer
  // false at 6, because substr throws for a position beyond the size.
  const std::size_t position = input.ConsumeIntegralInRange<std::size_t>(0, text.size() + 1);
  const std::string term = terms.empty() ? input.ConsumeRandomLengthString(8) : terms.front();

  if (lexical_match(text, position, term))
    fuzz::require(text::ascii_lowercase(text.substr(position, term.size())) == text::ascii_lowercase(term),
                  "a match is the term with ASCII case folded");

  std::vector<VocabularyEvidence> identity;
  for (const auto& pair : vocabulary) identity.push_back({pair.source, pair.source});
  // Both sides are lowercased because a match ignores ASCII case but is replaced by the source as
  // spelled: with source "abc", "ABC" in the text may become "abc".
  fuzz::require(text::ascii_lowercase(vocabulary_replacements(identity, text)) == text::ascii_lowercase(text),
                "replacing each source by itself changes nothing but ASCII case");
  const std::string replaced = vocabulary_replacements(vocabulary, text);
  if (vocabulary.empty()) fuzz::require(replaced == text, "no vocabulary changes nothing");

  ProtectedText expanded;
  ProtectedText tokens;
  const bool expanded_ok =
      fuzz::only_codes(kCodes, "protect_snippets", [&] { expanded = protect_snippets(snippets, text, false); });
  const bool tokens_ok =
      fuzz::only_codes(kCodes, "protect_snippets", [&] { tokens = protect_snippets(snippets, text, true); });
  // Since both outcomes agree, tokens_ok below also tells that `expanded` was filled.
  fuzz::require(expanded_ok == tokens_ok, "protection fails the same way with and without tokens");
  if (tokens_ok) {
    fuzz::require(expanded.pairs.empty(), "direct expansion places no tokens");
    for (const auto& pair : tokens.pairs) {
      fuzz::require(murmelin_core::valid_snippet_token(pair.token), "a placed token is well formed", pair.token);
      // A single occurrence leaves restoration exactly one place for each token's text.
      fuzz::require(murmelin_core::occurrences(tokens.text, pair.token) == 1, "a placed token occurs once", pair.token);
    }
    // If snippet "sig" with body "Bye" matches in "hi sig", direct expansion gives "hi Bye"; the
    // other result holds a token in that place, and restoring it must give "hi Bye" as well.
    fuzz::require(restore_snippets(tokens.pairs, tokens.text) == expanded.text,
                  "restoring the tokens gives the direct expansion");
  }
  fuzz::require(restore_snippets({}, text) == text, "restoring without pairs changes nothing");

  std::vector<SnippetTokenPair> pairs;
  // These tokens may be empty, malformed or repeated, so there is no expected text to compare
  // with; the call only has to return without an exception.
  const int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i)
    pairs.push_back({input.ConsumeRandomLengthString(12), input.ConsumeRandomLengthString(12)});
  (void)restore_snippets(pairs, input.ConsumeRemainingBytesAsString());
  return 0;
}
