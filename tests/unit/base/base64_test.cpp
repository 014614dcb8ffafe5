#include "base/base64.hpp"

#include <array>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::string_view_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Base64, StandardWithPadding) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64(bytes_of(c.in)), c.out);
    EXPECT_EQ(base64(std::string_view(c.in)), c.out);
  }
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
  for (const auto& c : cases) EXPECT_EQ(base64url(bytes_of(c.in)), c.out) << c.out;
  // A device secret: 32 bytes make 43 characters.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0xff);
  EXPECT_EQ(base64url(secret), std::string(42, '_') + "8");
}

}  // namespace
}  // namespace quorvel
