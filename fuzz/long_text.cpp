// The long-text answer checks on any source and answer. A refusal is one of the five documented
// LONG_TEXT_* codes; a usable source (not blank, no control characters, whole snippet markers)
// passes as its own answer; the list number after a numbered line is that number plus one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "fuzz/contract.hpp"
#include "src/long_text/validate.hpp"

using namespace quorvel;

namespace {

constexpr std::string_view kCodes[] = {"LONG_TEXT_SNIPPET_INTEGRITY", "LONG_TEXT_INCOMPLETE_OUTPUT",
                                       "LONG_TEXT_GROSS_OMISSION", "LONG_TEXT_EXCESSIVE_EXPANSION",
                                       "LONG_TEXT_REPEATED_SOURCE"};

void require_documented(std::optional<std::string_view> code) {
  if (!code) return;
  for (const std::string_view known : kCodes)
    if (*code == known) return;
  fuzz::broken("an undocumented long-text code", *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto language = static_cast<murmelin_core::OutputLanguage>(input.ConsumeIntegralInRange(0, 2));
  const std::uint32_t number = input.ConsumeIntegral<std::uint32_t>();
  const std::string source = input.ConsumeRandomLengthString(2048);
  const std::string output = input.ConsumeRemainingBytesAsString();

  require_documented(long_text::validate(source, output, language));
  const auto own = long_text::validate(source, source, language);
  require_documented(own);
  if (own && *own != "LONG_TEXT_SNIPPET_INTEGRITY" && *own != "LONG_TEXT_INCOMPLETE_OUTPUT")
    fuzz::broken("a source fails as its own answer", *own);

  fuzz::require(long_text::next_list_number(output) >= 1, "list numbers start at 1");
  const std::string numbered = output + "\n" + std::to_string(number) + ". item";
  fuzz::require(long_text::next_list_number(numbered) == std::uint64_t{number} + 1, "the number after a numbered line",
                numbered);
  return 0;
}
