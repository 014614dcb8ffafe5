/*
 * Decides which addresses the sign-in flows accept and reads their queries. The check of the
 * authorisation URL and the window's navigation rule both parse the text first and then compare
 * origins through on_origin, so they agree on what an origin is. Queries are split into a multimap
 * that keeps repeats, and the caller applies its own rule to them: the authorisation check refuses
 * a repeat of a key it asks for, unique_query a repeat of any key. No state is kept between calls.
 */
#include "src/account/sign_in_urls.hpp"

#include <optional>

#include "base/failure.hpp"

namespace quorvel::account {
namespace {

constexpr std::string_view kWechatCallbackPath = "/v1/auth/wechat/callback";

// Gives 0 to 15, or -1 for a character that is no hex digit, which is how form_decoded tells an
// escape from a plain "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every piece of the query, in order, keys repeated as they come.
std::multimap<std::string, std::string, std::less<>> query_pieces(const Url& url) {
  std::multimap<std::string, std::string, std::less<>> pieces;
  if (!url.query) return pieces;
  std::string_view rest = *url.query;
  while (!rest.empty()) {
    // At the last piece end is npos: substr takes all that is left and rest becomes empty, which
    // ends the loop. "a=1&&b" yields a with "1" and b with an empty value.
    const std::size_t end = rest.find('&');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    // The split comes before the decoding, so an escaped separator stays inside its value:
    // "a=b%3Dc" gives a the value "b=c".
    if (equals == std::string_view::npos) pieces.emplace(form_decoded(piece), std::string());
    else pieces.emplace(form_decoded(piece.substr(0, equals)), form_decoded(piece.substr(equals + 1)));
  }
  return pieces;
}

[[noreturn]] void invalid() { throw Failure("ACCOUNT_INVALID_RESPONSE"); }

}  // namespace

std::string form_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte "A". Both digits must lie within the text, so a
      // trailing "%4" is kept as it is.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool on_origin(const Url& url, std::string_view origin) {
  const std::optional<Url> expected = parse_url(origin);
  // An expected origin that does not parse or names no host matches nothing.
  if (!expected || !expected->host || expected->host->empty() || !url.host) return false;
  return url.scheme == expected->scheme && *url.host == *expected->host && url.port == expected->port &&
         url.username.empty() && url.password.empty();
}

Url validate_authorization_url(std::string_view text, const SignInOrigins& origins) {
  const std::optional<Url> url = parse_url(text);
  if (!url || !on_origin(*url, origins.wechat_page)) invalid();
  if (url->path != "/connect/qrconnect" || url->fragment != "wechat_redirect") invalid();
  const auto pieces = query_pieces(*url);
  const auto only = [&pieces](std::string_view key) -> const std::string& {
    // The count comes first, so a missing key fails like a repeated one and find below cannot
    // return end.
    if (pieces.count(key) != 1) invalid();
    return pieces.find(key)->second;
  };
  if (only("appid").empty() || only("state").empty()) invalid();
  if (only("scope") != "snsapi_login" || only("response_type") != "code") invalid();
  const std::optional<Url> redirect = parse_url(only("redirect_uri"));
  if (!redirect || !on_origin(*redirect, origins.service) || redirect->path != kWechatCallbackPath || redirect->query ||
      redirect->fragment)
    invalid();
  return *url;
}

bool login_navigation_allowed(std::string_view text, const SignInOrigins& origins) {
  const std::optional<Url> url = parse_url(text);
  if (!url) return false;
  if (on_origin(*url, origins.wechat_page)) return true;
  return on_origin(*url, origins.service) && url->path == kWechatCallbackPath;
}

std::map<std::string, std::string, std::less<>> unique_query(const Url& url) {
  std::map<std::string, std::string, std::less<>> out;
  // emplace keeps the first entry and reports the second. Keys are compared decoded, so
  // "%61=1&a=1" is refused as well.
  for (auto& [key, value] : query_pieces(url))
    if (!out.emplace(key, value).second) throw Failure("APPLE_LOGIN_INVALID_CALLBACK");
  return out;
}

}  // namespace quorvel::account
