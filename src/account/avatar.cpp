/*
 * Turns the picture address of the cached profile into a data URL for the account view, with the
 * network work done while the account lock is free. get_account_avatar notes the identity
 * generation and account id under the lock, lets download and avatar_data_url do their part, then
 * locks again and stores the result only if both still match. A picture already in the view is
 * returned without a request. A failed attempt stores nothing, so the next call tries again.
 */
#include "src/account/avatar.hpp"

#include <vector>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/account/runtime.hpp"
#include "src/net/http.hpp"
#include "src/runtime/clock.hpp"

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

// Eight bytes with no NUL among them, so the view built from the literal covers the full
// signature.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The type without parameters, trimmed and in lower case; nothing for bytes outside visible ASCII
// and tabs.
std::optional<std::string> media_type(std::string_view content_type) {
  // Bytes from 0x80 up are refused either way: as negative values where char is signed, as values
  // above 0x7e where it is not.
  for (const char c : content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  // Without a semicolon find gives npos and substr keeps the whole text; "Image/PNG; q=1" becomes
  // "image/png".
  const auto semicolon = content_type.find(';');
  return text::ascii_lowercase(text::trim(content_type.substr(0, semicolon)));
}

bool signature_matches(std::string_view type, std::string_view body) {
  if (type == "image/png") return body.starts_with(kPngSignature);
  if (type == "image/jpeg") return body.starts_with("\xff\xd8\xff");
  // The size test must come first: substr(8, 4) throws on a body shorter than eight bytes.
  if (type == "image/webp") return body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP";
  return false;
}

// The 2xx response of `url` after the redirects the policy follows; nothing for anything else.
asio::awaitable<std::optional<net::Response>> download(const net::HttpClient& http, Url url,
                                                       const AvatarLimits& limits) {
  const runtime::Clock& clock = runtime::Clock::system();
  // One deadline covers all hops. With a 5 s limit and 2 s spent on a redirect, the next request
  // gets 3 s.
  const auto deadline = clock.now() + limits.timeout;
  std::vector<std::string> visited;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left.count() <= 0) co_return std::nullopt;
    net::Request request;
    request.url = url.href();
    request.timeout = left;
    const net::Response reply = co_await http.send(std::move(request));
    if (is_redirect(reply.status)) {
      visited.push_back(url.href());
      const auto location = reply.header("Location");
      const auto target = location ? resolve_url(url, *location) : std::nullopt;
      // The count already includes this redirect, so with a limit of 3 the fourth is not followed.
      // A redirect refused here reaches the ok() test below and ends as nothing.
      if (visited.size() <= limits.max_redirects && target && avatar_url_allowed(*target)) {
        url = *target;
        continue;
      }
    }
    if (!reply.ok()) co_return std::nullopt;
    co_return reply;
  }
}

}  // namespace

bool avatar_url_allowed(const Url& url) {
  return url.scheme == "https" && url.host && !url.host->empty() && url.username.empty() && url.password.empty();
}

std::optional<std::string> avatar_data_url(std::string_view content_type, std::string_view body) {
  const auto type = media_type(content_type);
  if (!type || !signature_matches(*type, body)) return std::nullopt;
  return "data:" + *type + ";base64," + base64::encode(body);
}

asio::awaitable<std::optional<std::string>> get_account_avatar(const GatewayClient& client, AvatarLimits limits) {
  AccountRuntime& runtime = runtime_of(client);
  std::uint64_t generation = 0;
  std::optional<std::string> account_id;
  {
    MutexLock hold(runtime.lock());
    if (runtime.view.authState != "signedIn") co_return std::nullopt;
    if (runtime.view.avatarDataUrl) co_return runtime.view.avatarDataUrl;
    generation = runtime.identity_generation();
    account_id = runtime.view.accountId;
  }
  // The generation was taken before this read, so an identity change in between is caught by the
  // comparison at the end.
  const auto profile = client.cached_profile();
  if (!profile || !profile->avatarUrl) co_return std::nullopt;
  const auto url = parse_url(*profile->avatarUrl);
  if (!url || !avatar_url_allowed(*url)) co_return std::nullopt;

  std::optional<std::string> data_url;
  try {
    const net::HttpClient http(net::HttpOptions{limits.timeout, limits.max_bytes, client.extra_ca_pem()});
    const auto reply = co_await download(http, *url, limits);
    const auto type = reply ? reply->header("Content-Type") : std::nullopt;
    if (type) data_url = avatar_data_url(*type, reply->body);
  } catch (const std::exception& error) {
    log::info("account_avatar_unavailable", {}, failure_code(error));
    co_return std::nullopt;
  }
  if (!data_url) co_return std::nullopt;

  MutexLock hold(runtime.lock());
  // The user may have signed out or changed account during the download; without this test the old
  // picture would appear under the new identity.
  if (runtime.identity_generation() != generation || runtime.view.authState != "signedIn" ||
      runtime.view.accountId != account_id)
    co_return std::nullopt;
  runtime.view.avatarDataUrl = data_url;
  co_return data_url;
}

}  // namespace quorvel::account
