/*
 * Compares the request body as exact text, so the order of the keys counts too. With an image, the
 * user content changes from a plain string to an array of a text part and an image part.
 */
#include "src/providers/chat.hpp"

#include <gtest/gtest.h>

namespace quorvel::providers {
namespace {

TEST(ProviderChat, TextBodyWithAndWithoutAnImage) {
  EXPECT_EQ(
      json::write(text_body("m", "sys", "user", std::nullopt)),
      R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"user"}],"stream":false})");
  EXPECT_EQ(
      json::write(text_body("m", "sys", "user", std::string("QUJD"))),
      R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":[)"
      R"({"type":"text","text":"user"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"low"}}]}],"stream":false})");
}

}  // namespace
}  // namespace quorvel::providers
