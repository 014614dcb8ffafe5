#include "src/account/avatar.hpp"

#include <gtest/gtest.h>

namespace quorvel::account {
namespace {

TEST(AvatarUrl, OnlyHttpsWithAHostAndNoUserInformation) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  constexpr Case cases[] = {
      {"https://cdn.example/a.png", true},
      {"https://127.0.0.1:8443/a.png?sig=1", true},
      {"HTTPS://cdn.example/a.png", true},  // the scheme is read in lower case
      {"http://cdn.example/a.png", false},
      {"https://user@cdn.example/a.png", false},
      {"https://user:secret@cdn.example/a.png", false},
      {"https://:secret@cdn.example/a.png", false},
      {"file:///tmp/a.png", false},
      {"data:image/png;base64,AA==", false},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(avatar_url_allowed(*url), c.allowed) << c.url;
  }
}

TEST(AvatarDataUrl, TheDeclaredTypeMustMatchTheBytes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = "\xff\xd8\xff\xe0";
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct Case {
    std::string_view type;
    std::string body;
    std::optional<std::string_view> prefix;
  };
  const Case cases[] = {
      {"image/png", png, "data:image/png;base64,iVBORw0KGgpyZXN0"},
      {"IMAGE/PNG; charset=binary", png, "data:image/png;base64,"},
      {" image/jpeg\t", jpeg, "data:image/jpeg;base64,/9j/4A=="},
      {"image/webp", webp, "data:image/webp;base64,"},
      {"image/jpeg", png, std::nullopt},  // a type that lies
      {"image/png", png.substr(0, 7), std::nullopt},
      {"image/webp", webp.substr(0, 11), std::nullopt},
      {"image/gif", "GIF89a", std::nullopt},
      {"image/png\x01", png, std::nullopt},
      {"image/p\xc3\xa9ng", png, std::nullopt},
      {"", png, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data_url = avatar_data_url(c.type, c.body);
    ASSERT_EQ(data_url.has_value(), c.prefix.has_value()) << c.type;
    if (data_url) EXPECT_TRUE(data_url->starts_with(*c.prefix)) << *data_url;
  }
}

}  // namespace
}  // namespace quorvel::account
