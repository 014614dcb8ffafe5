#include "src/providers/providers.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/net/url.hpp"

namespace quorvel::providers {

std::string bounded_text(std::string_view reply) {
  if (reply.size() > kMaxReplyTextBytes || text::contains_char(reply, '\0') || text::is_blank(reply))
    throw Failure("PROVIDER_RESPONSE_INVALID");
  return std::string(text::trim(reply));
}

std::string endpoint(std::string_view base_url, std::string_view suffix) {
  auto url = parse_url(base_url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
    throw Failure("PROVIDER_URL_INVALID");
  url->fragment.reset();
  std::string& path = url->path;
  if (path.empty() || path == "/") {
    path = "/v1/" + std::string(suffix);
  } else if (!path.ends_with(suffix)) {
    if (!path.ends_with('/')) path += '/';
    path += suffix;
  }
  return url->href();
}

}  // namespace quorvel::providers
