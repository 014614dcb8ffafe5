// The addresses of the sign-in flows: the WeChat authorisation URL the service hands out and the
// navigation rule of the window that shows it, the Apple authorisation URL, and the query reading
// of the Apple callback. The pages' origins are the build's (SignInPages in the service client's
// configuration): an address is accepted only with exactly that scheme, host and port, so a build
// whose pages sit on a loopback port keeps every other part of the rules. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/net/url.hpp"

namespace quorvel::account {

// The origins (scheme, host and port, no path) the sign-in flows trust.
struct SignInOrigins {
  std::string service;      // the service's own, where its callbacks are
  std::string wechat_page;  // the WeChat QR-login page's
  std::string apple_page;   // Apple's authorisation page's
};

// Whether `url` is on `origin`, with no user name and no password.
bool on_origin(const Url& url, std::string_view origin);

// The WeChat authorisation URL parsed, or "ACCOUNT_INVALID_RESPONSE": on the page's origin, path
// "/connect/qrconnect", fragment "wechat_redirect", the keys appid, redirect_uri, response_type,
// scope and state each exactly once (appid and state not empty, scope "snsapi_login",
// response_type "code"), and redirect_uri the service's "/v1/auth/wechat/callback" with no query
// and no fragment.
Url validate_authorization_url(std::string_view text, const SignInOrigins& origins);

// The login window's navigation filter: the WeChat page's origin (any path), or the service's
// "/v1/auth/wechat/callback" (any query).
bool login_navigation_allowed(std::string_view url, const SignInOrigins& origins);

// The URL's query as a map: split on "&" (empty pieces skipped), each piece at its first "=" (none:
// an empty value), both sides form-urldecoded. A key given twice: "APPLE_LOGIN_INVALID_CALLBACK".
std::map<std::string, std::string, std::less<>> unique_query(const Url& url);

// Form-urldecoding: "+" is a space, "%hh" the byte; any other "%" stays as it is.
std::string form_decoded(std::string_view text);

}  // namespace quorvel::account
