// The JSON layer on any text: both readers fail only with "JSON_INVALID", never accept a NUL byte
// (raw control characters are valid nowhere in a JSON text), agree with each other wherever the strict
// one reads the text (no repeated key, no lone surrogate), and what they read is written and read back
// as the same value.
#include <cstddef>
#include <cstdint>

#include "base/json.hpp"
#include "fuzz/contract.hpp"

using namespace quorvel;

namespace {

void round_trip(const json::Value& value, std::string_view where) {
  std::string text;
  fuzz::only_codes({json::kInvalid}, where, [&] { text = json::write(value); });
  if (text.empty()) return;  // a value the writer refuses (not UTF-8) never came from valid text
  json::Value again;
  fuzz::require(fuzz::only_codes({}, "reading written text", [&] { again = json::parse(text); }),
                "written text reads back", text);
  fuzz::require(again == value, "written text reads back as the same value", text);
  fuzz::require(json::write(again) == text, "writing is stable", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  json::Value strict;
  json::Value lenient;
  const bool strict_ok = fuzz::only_codes({json::kInvalid}, "json::parse", [&] { strict = json::parse(text); });
  const bool lenient_ok = fuzz::only_codes({json::kInvalid}, "json::parse_last_key_wins",
                                           [&] { lenient = json::parse_last_key_wins(text); });
  if (strict_ok || lenient_ok) fuzz::require(text.find('\0') == std::string_view::npos, "a NUL byte is refused");
  if (strict_ok) {
    fuzz::require(lenient_ok, "text the strict reader takes, the lenient one takes too");
    fuzz::require(strict == lenient, "without repeated keys both readers agree");
    round_trip(strict, "json::write");
    fuzz::require(json::sorted(json::Ordered::parse(json::write(strict))) == strict, "sorted keeps the value");
  }
  if (lenient_ok) round_trip(lenient, "json::write (lenient)");
  return 0;
}
