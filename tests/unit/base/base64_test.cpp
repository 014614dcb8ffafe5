#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::base64 {
namespace {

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

}  // namespace
}  // namespace quorvel::base64
