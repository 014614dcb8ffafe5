/*
 * Builds the JSON body of a chat completion and sends nothing. Without an image the user's content
 * is a plain string; with one it is an array of a text part and an image part, the image inlined
 * as a data URL.
 */
#include "src/providers/chat.hpp"

namespace quorvel::providers {

json::Ordered text_body(std::string_view model, std::string_view system, std::string_view text,
                        const std::optional<std::string>& image) {
  json::Ordered user{{"role", "user"}};
  if (image) {
    user["content"] = json::Ordered::array(
        {json::Ordered{{"type", "text"}, {"text", text}},
         json::Ordered{{"type", "image_url"},
                       {"image_url", json::Ordered{{"url", "data:image/jpeg;base64," + *image}, {"detail", "low"}}}}});
  } else {
    user["content"] = text;
  }
  json::Ordered body;
  body["model"] = model;
  body["messages"] = json::Ordered::array({json::Ordered{{"role", "system"}, {"content", system}}, std::move(user)});
  body["stream"] = false;
  return body;
}

}  // namespace quorvel::providers
