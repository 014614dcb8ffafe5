#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace quorvel::base64 {
namespace {

using namespace std::string_view_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct RoundTrip {
  std::string_view bytes;
  std::string_view text;
};
constexpr RoundTrip kRoundTrips[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {std::string_view("\xff\xfe\x00\x80", 4), "//4AgA=="},
    {"\xfb\xff", "+/8="},
};

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  for (const auto& c : kRoundTrips) {
    EXPECT_EQ(encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(encode(bytes_of(c.bytes)), c.text) << c.text;
    EXPECT_EQ(decode_canonical(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  for (const std::string_view text : {
           "Zg",        // padding left out
           "Zg=",       // padding cut short
           "Zh==",      // unused bits set
           "Zm9=",      // unused bits set in a one-byte pad
           "Zg==Zg==",  // padding before the end
           "Z===",      // three pads
           "====",
           "Zm9v\n",  // white space
           " Zm9v",
           "Zm-v",  // the URL-safe alphabet
           "Zm_v",
           "Zm9vY",
       })
    EXPECT_EQ(decode_canonical(text), std::nullopt) << text;
}

TEST(Base64, UrlSafeWithoutPadding) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},         // the two letters that differ from the standard alphabet
      {"\xfb\xff\xbf", "-_-_"},    // a whole group of them
      {"\x00\x10\x83"sv, "ABCD"},  // the low end of the alphabet, from a NUL byte on
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url(bytes_of(c.in)), c.out) << c.out;
  // A device secret: 32 bytes make 43 characters.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0xff);
  EXPECT_EQ(encode_url(secret), std::string(42, '_') + "8");
}

}  // namespace
}  // namespace quorvel::base64
