/*
 * Keeps login sessions in memory and walks each through the steps of a simulated sign-in. create()
 * stores the client's state and challenge under a fresh Apple state, which page() and callback()
 * use to find the session again. callback() hands the client its own state back with the session
 * id and exchange code, and redeem() accepts these once together with the matching verifier.
 * Unknown states and malformed bodies give an empty result or false, not an exception.
 */
#include "tests/fakes/apple_logins.hpp"

#include <openssl/evp.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "tests/fakes/reply_texts.hpp"

namespace quorvel::fakes {
namespace {

constexpr std::string_view kScheme = "com.halvenmoor.quorvel.macos.auth";

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Gives nothing for a body that is not an object, which covers the discarded value that the
// non-throwing parse returns for invalid JSON.
std::optional<std::string> member(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

}  // namespace

std::optional<std::string> AppleLogins::create(std::string_view text, std::chrono::system_clock::time_point now,
                                               std::chrono::seconds lifetime) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  const auto challenge = member(body, "codeChallenge");
  const auto method = member(body, "codeChallengeMethod");
  const auto nonce = member(body, "nonce");
  const auto state = member(body, "state");
  // An absent method compares unequal to "S256", so this one comparison covers both a missing and
  // a different method.
  if (!challenge || method != "S256" || !nonce || !state) return std::nullopt;
  const std::string apple_state = uuid::simple(uuid::random_v4());
  // The values follow the field order of Session: session id, client state, challenge, code,
  // consumed. Reordering the fields would silently mix up the strings.
  Session session{uuid::hyphenated(uuid::random_v4()), *state, *challenge,
                  "mu_aw_" + uuid::simple(uuid::random_v4()) + uuid::simple(uuid::random_v4()), false};
  // The nonce travels as the lower-case hex of its SHA-256, 64 characters, and not as the client
  // sent it. The state here is the fake's own; the client's comes back only in the callback.
  const std::string url = origin_ + "/auth/authorize?client_id=com.halvenmoor.quorvel.web&redirect_uri=" +
                          percent_encoded(origin_ + "/v1/auth/apple/callback") +
                          "&response_type=code%20id_token&response_mode=form_post&state=" + apple_state +
                          "&nonce=" + text::lower_hex(sha256(*nonce));
  // The id is copied out first because the session is moved into the map on the next line.
  const std::string id = session.login_session_id;
  sessions_.emplace(apple_state, std::move(session));
  return nlohmann::json{
      {"loginSessionId", id}, {"authorizationUrl", url}, {"expiresAt", rfc3339_seconds(now + lifetime)}}
      .dump();
}

std::optional<std::string> AppleLogins::page(std::string_view state) const {
  if (!sessions_.contains(state)) return std::nullopt;  // the state is then plain hexadecimal
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Apple</title>"
         "<body style=\"font-family:sans-serif;text-align:center;padding-top:64px\">"
         "<h1 style=\"font-size:20px\">通过 Apple 登录（模拟）</h1>"
         "<p>这是本机模拟服务的授权页，代替 Apple 的登录页。</p>"
         "<form method=\"get\" action=\"" +
         origin_ + "/v1/auth/apple/callback\"><input type=\"hidden\" name=\"state\" value=\"" + std::string(state) +
         "\"><button id=\"authorize\" style=\"font-size:16px;padding:10px 24px\">继续</button></form></body></html>";
}

// The session is only read here, so repeated calls for one state return the same URL and code; it
// is redeem() that uses the code up.
std::optional<std::string> AppleLogins::callback(std::string_view state) {
  const auto it = sessions_.find(state);
  if (it == sessions_.end()) return std::nullopt;
  const Session& session = it->second;
  return std::string(kScheme) + "://apple/callback?state=" + percent_encoded(session.client_state) +
         "&loginSessionId=" + session.login_session_id + "&exchangeCode=" + session.code;
}

bool AppleLogins::redeem(std::string_view text) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  const auto code = member(body, "exchangeCode");
  const auto id = member(body, "loginSessionId");
  const auto verifier = member(body, "codeVerifier");
  // Exactly these three members are accepted; an additional one makes the exchange fail.
  if (!code || !id || !verifier || body.size() != 3) return false;
  // Sessions are keyed by Apple state, which this request does not carry, so they are searched one
  // by one. A consumed session is skipped like a wrong code, which makes a second exchange fail.
  for (auto& [state, session] : sessions_) {
    if (session.code != *code || session.login_session_id != *id || session.consumed) continue;
    // The challenge must equal the URL-style Base64 of the verifier's SHA-256. A wrong verifier
    // returns before the session is marked, so a later attempt with the right one can still
    // succeed.
    if (base64::encode_url(sha256(*verifier)) != session.challenge) return false;
    session.consumed = true;
    return true;
  }
  return false;
}

}  // namespace quorvel::fakes
