#include "src/providers/providers.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure_of.hpp"

namespace quorvel::providers {
namespace {

struct EndpointCase {
  std::string_view base;
  std::string_view expected;  // the URL, or the failure code
};

TEST(ProviderEndpoint, SuffixJoinsTheBasePath) {
  const EndpointCase cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/compatible-mode/v1/", "https://api.example.com/compatible-mode/v1/chat/completions"},
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8080#part", "http://127.0.0.1:8080/v1/chat/completions"},
      {"not a url", "PROVIDER_URL_INVALID"},
      {"ftp://files.example.com/v1", "PROVIDER_URL_INVALID"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = endpoint(c.base, "chat/completions");
    } catch (const Failure& f) {
      got = f.code();
    }
    EXPECT_EQ(got, c.expected) << c.base;
  }
}

TEST(ProviderReplyText, BoundedAndTrimmed) {
  EXPECT_EQ(bounded_text("  answer\n"), "answer");
  EXPECT_EQ(bounded_text(std::string(kMaxReplyTextBytes, 'a')).size(), kMaxReplyTextBytes);
  for (const std::string& bad : {std::string(kMaxReplyTextBytes + 1, 'a'), std::string("a\0b", 3), std::string(" \u3000")})
    EXPECT_EQ(testing::code_of([&] { bounded_text(bad); }), "PROVIDER_RESPONSE_INVALID");
}

}  // namespace
}  // namespace quorvel::providers
