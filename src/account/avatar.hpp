// The signed-in user's avatar as a data URL, cached in the account view for the session: fetched
// from the profile's address with a client of its own (no header or token of the service, 5 s for
// the whole download, at most 3 redirects between allowed addresses, at most 512 KiB, the declared
// PNG, JPEG or WebP type checked against the leading bytes) and stored only while the identity,
// the signed-in state and the account id are still those it began with. Every failure answers
// nothing. Runs on the caller's coroutine; the account lock only at the start and the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"
#include "src/net/url.hpp"

namespace quorvel::account {

struct AvatarLimits {
  std::chrono::milliseconds timeout{5'000};
  std::size_t max_bytes = 524'288;
  std::size_t max_redirects = 3;
};

// https, a host, no user name and no password.
bool avatar_url_allowed(const Url& url);

// "data:<type>;base64,<bytes>" for a Content-Type naming image/png, image/jpeg or image/webp (any
// case, parameters after ";" ignored; visible ASCII and tabs only) whose bytes begin as that type
// does; nothing otherwise.
std::optional<std::string> avatar_data_url(std::string_view content_type, std::string_view body);

// The client trusts what the service client trusts besides the system store.
boost::asio::awaitable<std::optional<std::string>> get_account_avatar(const GatewayClient& client,
                                                                      AvatarLimits limits = {});

}  // namespace quorvel::account
