/*
 * Keeps WeChat sign-in sessions in a map and moves each from pending through authorised to
 * consumed. create() hands out a session id to poll with and a URL carrying a separate random
 * state; authorize() and page() find the session by that state, redeem() by its exchange code.
 * poll() reports the progress and also drives it, since enough polls authorise a session by
 * themselves.
 */
#include "tests/fakes/wechat_logins.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "tests/fakes/reply_texts.hpp"

namespace quorvel::fakes {
namespace {

constexpr std::string_view kQrPath = "/connect/qrconnect";
constexpr std::string_view kCallbackPath = "/v1/auth/wechat/callback";
constexpr auto kLifetime = std::chrono::minutes(5);

}  // namespace

std::string WechatLogins::create(std::chrono::system_clock::time_point now) {
  const std::string id = uuid::hyphenated(uuid::random_v4());
  Session session;
  session.state = uuid::simple(uuid::random_v4());
  session.code = "wechat-exchange-" + uuid::simple(uuid::random_v4());
  // The callback is a URL inside a query, so it is percent-encoded. The URL must be complete
  // before the session is moved into the map, which empties session.state.
  const std::string url = origin_ + std::string(kQrPath) + "?appid=quorvel-stand-in&redirect_uri=" +
                          percent_encoded(origin_ + std::string(kCallbackPath)) +
                          "&response_type=code&scope=snsapi_login&state=" + session.state + "#wechat_redirect";
  sessions_.emplace(id, std::move(session));
  return nlohmann::json{
      {"loginSessionId", id}, {"authorizationUrl", url}, {"expiresAt", rfc3339_seconds(now + kLifetime)}}
      .dump();
}

std::optional<std::string> WechatLogins::poll(std::string_view id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  Session& session = it->second;
  // Polls one and two stay pending and the third authorises. A session authorised through the
  // callback says so at its very next poll, even the first.
  if (++session.polls > kPendingPolls) session.authorized = true;
  // Tested first because a consumed session is still marked authorised.
  if (session.consumed) return R"({"status":"CONSUMED"})";
  if (!session.authorized) return R"({"status":"PENDING"})";
  return nlohmann::json{{"status", "AUTHORIZED"}, {"exchangeCode", session.code}}.dump();
}

// The map is keyed by session id, so a state is found by a scan. Repeating the call for the same
// session changes nothing and still returns true.
bool WechatLogins::authorize(std::string_view state) {
  for (auto& [id, session] : sessions_) {
    if (session.state != state) continue;
    session.authorized = true;
    return true;
  }
  return false;
}

bool WechatLogins::redeem(std::string_view code) {
  for (auto& [id, session] : sessions_) {
    // A code is refused before its session is authorised and again after its first use. The
    // session stays in the map so that poll() can report CONSUMED.
    if (session.code != code || !session.authorized || session.consumed) continue;
    session.consumed = true;
    return true;
  }
  return false;
}

std::optional<std::string> WechatLogins::page(std::string_view state) const {
  const bool known = std::any_of(sessions_.begin(), sessions_.end(),
                                 [state](const auto& entry) { return entry.second.state == state; });
  if (!known) return std::nullopt;  // the state is then also known to be plain hexadecimal
  // The form sends the state back to the callback by GET, and authorize() needs nothing else; its
  // code field is a fixed text, not the session's exchange code.
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>微信登录</title>"
         "<body style=\"font-family:sans-serif;text-align:center;padding-top:64px\">"
         "<h1 style=\"font-size:20px\">阔维 · 微信登录（模拟）</h1>"
         "<p>这是本机模拟服务的授权页，代替微信扫码。</p>"
         "<form method=\"get\" action=\"" +
         origin_ + std::string(kCallbackPath) +
         "\"><input type=\"hidden\" name=\"code\" value=\"stand-in\">"
         "<input type=\"hidden\" name=\"state\" value=\"" +
         std::string(state) +
         "\"><button id=\"authorize\" style=\"font-size:16px;padding:10px 24px\">确认登录</button></form>"
         "</body></html>";
}

}  // namespace quorvel::fakes
