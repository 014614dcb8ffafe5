#include "tests/fakes/service_endpoints.hpp"

#include <algorithm>
#include <atomic>

#include "base/text.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/fakes/stand_in.hpp"

namespace quorvel::fakes {
namespace {

using Json = nlohmann::json;

// The value of `key` in a query string (no decoding: the service's own values need none).
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The "=" must come right after the key, so "state" does not match "stateful=1". "state="
    // gives an empty string, while a bare "state" counts as absent.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
      return std::string(piece.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Set once by enable_stand_in.
std::atomic<bool> stand_in{false};

// The stand-in's text for an uploaded WAV: the data length its header names, within the body.
std::string stand_in_upload_text(std::string_view body) {
  // The WAV may start anywhere in the body, so whatever precedes it is skipped. The fields are
  // read at fixed places in a 44-byte header; a body too short for one counts as no audio.
  const auto riff = body.find("RIFF");
  if (riff == std::string_view::npos || body.size() < riff + 44) return stand_in_transcript(0);
  const auto* header = reinterpret_cast<const unsigned char*>(body.data() + riff);
  // Bytes 40 to 43 hold the data length, lowest byte first. The last one is widened before its
  // shift, because an int shifted by 24 could run into the sign bit.
  const std::size_t length =
      header[40] | (header[41] << 8) | (header[42] << 16) | (static_cast<std::size_t>(header[43]) << 24);
  // Capped at the bytes that follow the header: a header naming 64000 over 32000 bytes counts
  // 32000. The size check above keeps the subtraction from wrapping.
  return stand_in_transcript(std::min(length, body.size() - riff - 44));
}

// A long-text unit carries "long_text" with its "max_tokens"; a plain text request does not.
std::optional<TextCall> service_call(const std::optional<Json>& body) {
  if (!body) return std::nullopt;
  const auto model = string_member(*body, "model");
  const auto system = string_member(*body, "system");
  const auto text = string_member(*body, "text");
  if (!model || !system || !text) return std::nullopt;
  // Zero marks a call that named no token limit, here as in chat_call().
  if (!body->contains("long_text")) return TextCall{false, *model, *system, *text, 0, std::nullopt};
  const Json& long_text = (*body)["long_text"];
  // Negative numbers, fractions and strings all fail this test, and one bad limit rejects the
  // whole call rather than being ignored.
  if (!long_text.is_object() || !long_text.contains("max_tokens") || !long_text["max_tokens"].is_number_unsigned())
    return std::nullopt;
  return TextCall{false, *model, *system, *text, long_text["max_tokens"].get<std::uint64_t>(), std::nullopt};
}

// Accepts exactly two messages, system then user, the first with a plain string as content.
// Another shape gives nothing, which answer() turns into a 400.
std::optional<TextCall> chat_call(const std::optional<Json>& body) {
  if (!body || !body->contains("messages") || !(*body)["messages"].is_array() || (*body)["messages"].size() != 2)
    return std::nullopt;
  const Json& messages = (*body)["messages"];
  const auto model = string_member(*body, "model");
  const auto system = string_member(messages[0], "content");
  if (!model || !system || string_member(messages[0], "role") != "system" ||
      string_member(messages[1], "role") != "user")
    return std::nullopt;
  TextCall call{true, *model, *system, {}, 0, std::nullopt};
  if (body->contains("max_tokens")) {
    if (!(*body)["max_tokens"].is_number_unsigned()) return std::nullopt;
    call.max_tokens = (*body)["max_tokens"].get<std::uint64_t>();
  }
  // The user's content: a text, or a text item followed by an image item.
  if (const auto text = string_member(messages[1], "content")) {
    call.text = *text;
    return call;
  }
  // The const operator[] needs the key to exist, so missing content is replaced by null, which
  // then fails the array test.
  const Json& content = messages[1].contains("content") ? messages[1]["content"] : Json();
  if (!content.is_array() || content.size() != 2 || string_member(content[0], "type") != "text" ||
      string_member(content[1], "type") != "image_url" || !content[1].contains("image_url"))
    return std::nullopt;
  const auto text = string_member(content[0], "text");
  const auto url = string_member(content[1]["image_url"], "url");
  if (!text || !url) return std::nullopt;
  call.text = *text;
  call.image_url = *url;
  return call;
}

}  // namespace

Reply error_reply(unsigned status, std::string_view code) {
  return Reply::json(status, Json{{"error", {{"code", code}}}}.dump());
}

bool stand_in_enabled() { return stand_in.load(); }

std::optional<Json> parse_object(const std::string& body) {
  // The false argument makes malformed JSON come back as a discarded value instead of an
  // exception. Valid JSON that is not an object is turned down as well, so the routes can look up
  // members directly.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  // find() gives end() on a value that is not an object, so callers may pass array items without
  // checking their type first.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Names match without regard to ASCII case; when a header was sent twice, the first value is
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

// The same lookup over the headers that open_stream() kept from the upgrade request.
std::optional<std::string> RecordedStream::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

// Reads little-endian 16-bit samples and accepts the chunk only if they are all equal and at least
// 1000. Repeated bytes E9 03 are 1001, which is word 1. An empty or odd-sized chunk, mixed samples
// and silence give nothing.
std::optional<std::uint32_t> decoded_word(std::string_view chunk) {
  if (chunk.size() < 2 || chunk.size() % 2 != 0) return std::nullopt;
  const auto sample = [&](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(chunk[2 * i]) |
                                     (static_cast<std::uint8_t>(chunk[2 * i + 1]) << 8));
  };
  const std::int16_t first = sample(0);
  for (std::size_t i = 1; i < chunk.size() / 2; ++i)
    if (sample(i) != first) return std::nullopt;
  if (first < 1000) return std::nullopt;
  return static_cast<std::uint32_t>(first - 1000);
}

// The inverse of decoded_word(): 1600 equal samples of 1000 + index, so index 5 gives 1005, bytes
// ED 03. Indices above 31767 do not survive the round trip, since 32768 no longer fits a signed
// sample.
std::vector<std::uint8_t> word_chunk(std::uint32_t index) {
  const auto value = static_cast<std::uint16_t>(1000 + index);
  std::vector<std::uint8_t> pcm(3200);
  for (std::size_t i = 0; i < pcm.size(); i += 2) {
    pcm[i] = static_cast<std::uint8_t>(value & 0xFF);
    pcm[i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return pcm;
}

// Finds words in audio of any chunking by reporting each run of equal samples once. Samples 1003,
// 1003, 0, 1003 give words 3 and 3; without the 0 between them they would merge into one. An odd
// last byte is ignored.
std::vector<std::uint32_t> decoded_words(std::string_view pcm) {
  std::vector<std::uint32_t> words;
  std::optional<std::int16_t> run;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    if (run == sample) continue;
    // Updated for samples below 1000 too, since a pause must end the run for the same word to
    // count again.
    run = sample;
    if (sample >= 1000) words.push_back(static_cast<std::uint32_t>(sample - 1000));
  }
  return words;
}

// Indices 3 and 7 become "w3 w7"; no indices give an empty string.
std::string words_text(const std::vector<std::uint32_t>& indices) {
  std::string out;
  for (const auto index : indices) {
    if (!out.empty()) out += ' ';
    out += "w" + std::to_string(index);
  }
  return out;
}

std::string stream_started(std::uint64_t max_pcm_bytes) {
  return R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":)" +
         std::to_string(max_pcm_bytes) + "}";
}

// What open_stream() hands out when no script is queued. The text of the Final step begins with a
// comma: it is a run of extra JSON members, not an object of its own.
std::vector<StreamStep> default_stream_script() {
  return {
      StreamStep::send(
          R"({"type":"started","long_live_segment_supported":true,"resolved_model":"qwen3-asr-flash-realtime","max_pcm_bytes":2080000})"),
      StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
      StreamStep::of(StreamStep::Kind::Finish), StreamStep{StreamStep::Kind::Final, R"(,"settlement_confirmed":true)"},
      StreamStep::of(StreamStep::Kind::AnswerClose)};
}

Reply Reply::json(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::reset() {
  Reply reply;
  reply.action = Action::Reset;
  return reply;
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.body = std::move(bytes);
  reply.action = Action::Raw;
  return reply;
}

// A placeholder in a script queue: reply_for() computes the built-in answer and takes only the
// delay and the hold from this reply.
Reply Reply::own() {
  Reply reply;
  reply.own_answer = true;
  return reply;
}

Reply Reply::stall() {
  Reply reply;
  reply.action = Action::Stall;
  return reply;
}

// Only the first entry has a label, and speech, text and embedding kinds are mixed, so a client
// reading the list meets an absent label and models of other kinds.
std::string default_models_json() {
  return R"([{"id":"qwen3-asr-flash-realtime","kind":"speech","label":"Qwen3"},)"
         R"({"id":"fun-asr-realtime","kind":"speech"},{"id":"managed-text","kind":"text"},)"
         R"({"id":"embedder-1","kind":"embedding"}])";
}

std::string default_bootstrap_json() {
  return Json{{"enabled", true},
              {"serviceStatus", "OPERATIONAL"},
              {"minimumVersion", "1.0.0"},
              {"protocolVersion", 1},
              {"policyVersion", "MOBILE_DICTATION_V1"},
              {"updateChannel", "stable"},
              {"features",
               {{"cloudDictation", true},
                {"directInsertion", true},
                {"account", true},
                {"appleLogin", true},
                {"wechatNativeBilling", false}}}}
      .dump();
}

std::string default_account_profile_json() { return Json{{"id", kFakeAccountId}, {"displayName", "Test User"}}.dump(); }

std::string default_membership_json() {
  return R"({"plan":"BASIC","status":"ACTIVE","periodStart":"2025-01-01T00:00:00Z","periodEnd":"2025-02-01T00:00:00Z",)"
         R"("paidThrough":null,"entitlements":{"managedAudioMsMonthly":3600000,"managedTextAccess":false}})";
}

// The figures agree: 120000 used and 3480000 remaining make 3600000, the audio limit in
// default_membership_json(). Change them together. A null limit goes with a null remainder.
std::string default_usage_json() {
  return R"({"periodStart":"2025-01-01T00:00:00Z","periodEnd":"2025-02-01T00:00:00Z","usage":{)"
         R"("managedAudioMs":{"used":120000,"limit":3600000,"remaining":3480000},)"
         R"("managedTextRequests":{"used":3,"limit":null,"remaining":null}}})";
}

std::string default_plans_json() {
  return R"({"plans":[{"code":"BASIC","name":"Basic","version":1,"entitlements":{"managedAudioMsMonthly":3600000,)"
         R"("managedTextAccess":false}},{"code":"PRO","name":"Pro","version":2,"entitlements":{)"
         R"("managedAudioMsMonthly":null,"managedTextAccess":true}}]})";
}

// amountFen counts hundredths of a yuan, so 2900 is 29.00 CNY. The plan code must be one that
// default_plans_json() lists.
std::string default_prices_json() {
  return R"({"prices":[{"code":"PRO_MONTHLY","plan":"PRO","planName":"Pro","billingCycle":"MONTHLY","amountFen":2900,)"
         R"("currency":"CNY"},{"code":"PRO_YEARLY","plan":"PRO","planName":"Pro","billingCycle":"YEARLY",)"
         R"("amountFen":29000,"currency":"CNY"}],"paidUpgradeEnabled":false})";
}

// The scheme is matched in this exact case with one space, and the 7 skipped characters are
// "Bearer ". A missing header or another scheme gives nothing.
std::optional<std::string> bearer_of(const RecordedRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

// One counter numbers the device and account pairs and the seed tokens, so numbers do not repeat;
// the first device pair ends in "-1". The tokens are not stored here: the caller must add them to
// the sets, or later requests with them are refused.
ServiceEndpoints::Json ServiceEndpoints::token_reply(std::string_view prefix, bool camel) {
  const std::string n = std::to_string(++issued);
  const std::string access = std::string(prefix) + "-access-" + n;
  const std::string refresh = std::string(prefix) + "-refresh-" + n;
  Json reply = camel ? Json{{"accessToken", access}, {"refreshToken", refresh}}
                     : Json{{"access_token", access}, {"refresh_token", refresh}};
  // Merged last, so a test chooses the names and form of the expiry members; one named like a
  // token would replace it.
  for (const auto& [key, value] : token_expiry.items()) reply[key] = value;
  return reply;
}

// The common end of account refresh and both sign-ins. It stores the new pair as valid and leaves
// earlier access tokens in place, so they still work after a refresh.
ServiceEndpoints::Json ServiceEndpoints::account_reply() {
  Json reply = token_reply("account", true);
  reply["user"] = account_profile;
  account_access.insert(reply["accessToken"].get<std::string>());
  account_refresh.insert(reply["refreshToken"].get<std::string>());
  return reply;
}

// Called under the mutex.
Reply ServiceEndpoints::answer(const RecordedRequest& request, std::unique_lock<std::mutex>& lock) {
  // The routes are tried from top to bottom and their order matters: the general "/v1/" block near
  // the end must come after the more specific ones. A body that is not a JSON object is nothing
  // here, and the routes that need one answer with an error.
  const auto body = parse_object(request.body);
  if (request.method == "GET" && request.path == "/v1/desktop/bootstrap") return Reply::json(200, bootstrap);
  // The stand-in's own switch, for a test that needs an order shown and left unpaid first.
  if (stand_in_enabled() && request.method == "POST" && request.path == "/stand-in/payments") {
    if (!body || !body->contains("payWhenQueried") || !body->at("payWhenQueried").is_boolean())
      return error_reply(400, "PAYMENTS_SWITCH_INVALID");
    const bool pay = body->at("payWhenQueried").get<bool>();
    payments.pay_when_queried(pay);
    return Reply::json(200, Json{{"payWhenQueried", pay}}.dump());
  }

  if (request.method == "POST" && request.path == "/v1/device/register") {
    // Only the presence of the two strings counts. Their values are not kept, so registering the
    // same installation again gives another pair of tokens.
    if (!body || !string_member(*body, "installation_id") || !string_member(*body, "device_secret"))
      return error_reply(400, "DEVICE_REGISTRATION_INVALID");
    ++registrations;
    Json reply = token_reply("device", false);
    device_access.insert(reply["access_token"].get<std::string>());
    device_refresh.insert(reply["refresh_token"].get<std::string>());
    return Reply::json(200, reply.dump());
  }

  if (request.method == "POST" && request.path == "/v1/device/refresh") {
    const auto refresh = body ? string_member(*body, "refresh_token") : std::nullopt;
    // erase() checks and uses up the token in one step: it returns 0 for an unknown one. A refresh
    // token therefore works once, and sending it again gets a 401.
    if (!refresh || !device_refresh.erase(*refresh)) return error_reply(401, "DEVICE_REFRESH_INVALID");
    Json reply = token_reply("device", false);
    device_access.insert(reply["access_token"].get<std::string>());
    device_refresh.insert(reply["refresh_token"].get<std::string>());
    return Reply::json(200, reply.dump());
  }

  // Answered before the token is looked at, so a client may ask without having registered.
  if (request.method == "GET" && request.path == "/v1/text/capabilities") return Reply::json(200, text_capabilities);

  const auto token = bearer_of(request);
  if (request.method == "POST" && request.path == "/v1/chat/completions") {
    // This route is checked against the provider key, not against the device and account token
    // sets.
    if (token != provider_key) return error_reply(401, "INVALID_API_KEY");
    const auto call = chat_call(body);
    if (!call) return error_reply(400, "INVALID_REQUEST");
    // The mutex is released while the model runs, so settings and tokens may have changed when
    // this returns. A model that gives nothing leads to a 502.
    const auto answer = ask_text_model(*call, lock);
    if (!answer) return error_reply(502, "UPSTREAM_FAILED");
    const Json choice{
        {"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", *answer}}}};
    return Reply::json(200, Json{{"choices", Json::array({choice})}, {"usage", {{"completion_tokens", 1}}}}.dump());
  }

  if (request.method == "POST" && request.path == "/v1/auth/refresh") {
    // Needs two tokens: the device's access token as the bearer and the account's refresh token in
    // the body. The bearer comes first, so a stale device token does not use up the refresh token.
    if (!token || !device_access.contains(*token)) return error_reply(401, "DEVICE_UNAUTHORIZED");
    const auto refresh = body ? string_member(*body, "refreshToken") : std::nullopt;
    if (!refresh || !account_refresh.erase(*refresh)) return error_reply(401, "ACCOUNT_REFRESH_INVALID");
    return Reply::json(200, account_reply().dump());
  }

  // The stand-in for WeChat's QR page, on the service's own origin.
  if (request.method == "GET" && request.path == "/connect/qrconnect") {
    const auto state = query_value(request.query, "state");
    const auto html = state ? wechat.page(*state) : std::nullopt;
    if (!html) return error_reply(404, "WECHAT_LOGIN_EXPIRED");
    // Reply::json only fills in status and body; the type is then set to HTML so that a browser
    // shows the page.
    Reply page = Reply::json(200, *html);
    page.content_type = "text/html; charset=utf-8";
    return page;
  }
  // The end of a person's scan on the QR page: WeChat sends the browser to the service's callback.
  if (request.method == "GET" && request.path == "/v1/auth/wechat/callback") {
    const auto state = query_value(request.query, "state");
    if (!state || !wechat.authorize(*state)) return error_reply(400, "WECHAT_LOGIN_FAILED");
    Reply page = Reply::json(200, "<!doctype html><title>Quorvel</title><p>Signed in. Return to Quorvel.</p>");
    page.content_type = "text/html; charset=utf-8";
    return page;
  }
  // Sign in with Apple: its stand-in page and the callback it leads to, on the service's own origin.
  if (request.method == "GET" && (request.path == "/auth/authorize" || request.path == "/v1/auth/apple/callback")) {
    // Both Apple steps find their session by "state". The page answers with HTML, the callback
    // with a 302 to the address that callback() gives; a missing or unknown state is refused.
    const auto state = query_value(request.query, "state");
    if (request.path == "/auth/authorize") {
      const auto html = state ? apple.page(*state) : std::nullopt;
      if (!html) return error_reply(404, "APPLE_LOGIN_EXPIRED");
      Reply page = Reply::json(200, *html);
      page.content_type = "text/html; charset=utf-8";
      return page;
    }
    const auto target = state ? apple.callback(*state) : std::nullopt;
    if (!target) return error_reply(400, "APPLE_LOGIN_FAILED");
    Reply redirect = Reply::json(302, "");
    redirect.content_type = "text/plain";
    redirect.headers.emplace_back("Location", *target);
    return redirect;
  }
  if (request.method == "POST" && request.path == "/v1/auth/apple/login-sessions") {
    if (!token || !device_access.contains(*token)) return error_reply(401, "DEVICE_UNAUTHORIZED");
    const auto created = apple.create(request.body, std::chrono::system_clock::now(), apple_lifetime);
    return created ? Reply::json(200, *created) : error_reply(400, "INVALID_REQUEST");
  }
  // Both sign-ins share this path, and a "codeVerifier" in the body marks Apple's. The test must
  // stay ahead of the WeChat block, which takes the path whatever the body holds.
  if (request.method == "POST" && request.path == "/v1/auth/exchange" && body && body->contains("codeVerifier")) {
    if (!token || !device_access.contains(*token)) return error_reply(401, "DEVICE_UNAUTHORIZED");
    if (!apple.redeem(request.body)) return error_reply(400, "EXCHANGE_CODE_USED");
    return Reply::json(200, account_reply().dump());
  }
  if (request.path.starts_with("/v1/auth/wechat/login-sessions") || request.path == "/v1/auth/exchange") {
    if (!token || !device_access.contains(*token)) return error_reply(401, "DEVICE_UNAUTHORIZED");
    if (request.method == "POST" && request.path == "/v1/auth/wechat/login-sessions")
      return Reply::json(200, wechat.create(std::chrono::system_clock::now()));
    constexpr std::string_view kSession = "/v1/auth/wechat/login-sessions/";
    if (request.method == "GET" && request.path.starts_with(kSession)) {
      const auto status = wechat.poll(std::string_view(request.path).substr(kSession.size()));
      return status ? Reply::json(200, *status) : error_reply(404, "WECHAT_LOGIN_EXPIRED");
    }
    const auto code = body ? string_member(*body, "exchangeCode") : std::nullopt;
    // Whatever the two session routes did not take also arrives here, so the method is checked
    // again. With a wrong method or no code the chain stops before redeem() is called.
    if (request.method != "POST" || !code || !wechat.redeem(*code)) return error_reply(400, "EXCHANGE_CODE_USED");
    return Reply::json(200, account_reply().dump());
  }

  // Ahead of the general block, so that plans and prices need no token and the account's routes
  // insist on an account token where the general block would also take a device's.
  if (auto reply = account_answer(request)) return *reply;

  if (request.path.starts_with("/v1/")) {
    // Either kind of access token opens the remaining routes. The account header below is
    // optional, but once sent it must hold a valid account token, even beside a good device token.
    const bool device_ok = token && device_access.contains(*token);
    const bool account_ok = token && account_access.contains(*token);
    if (!device_ok && !account_ok) return error_reply(401, "AUTH_INVALID");
    if (const auto account = request.header("x-murmelin-account-token"); account && !account_access.contains(*account))
      return error_reply(401, "ACCOUNT_UNAUTHORIZED");
    if (request.method == "POST" && request.path == "/v1/asr/transcribe")
      return transcribe_reply(request, stand_in_enabled() ? stand_in_upload_text(request.body) : transcript);
    if (request.method == "GET" && request.path == "/v1/models") return Reply::json(200, models);
    if (request.method == "POST" && request.path == "/v1/text/process") {
      const auto call = service_call(body);
      if (!call) return error_reply(400, "TEXT_REQUEST_INVALID");
      const auto answer = ask_text_model(*call, lock);
      if (!answer) return error_reply(502, "UPSTREAM_FAILED");
      return Reply::json(200, Json{{"text", *answer},
                                   {"finish_reason", "stop"},
                                   {"completion_status", "complete"},
                                   {"long_text_version", 1},
                                   {"usage", {{"completion_tokens", 1}}}}
                                  .dump());
    }
    // Other paths under "/v1/" get a 200 that echoes the path, so a mistyped route does not show
    // up as a 404.
    return Reply::json(200, Json{{"ok", true}, {"path", request.path}}.dump());
  }
  return error_reply(404, "NOT_FOUND");
}

// The account's own endpoints, or nothing for another request. Called under the mutex.
std::optional<Reply> ServiceEndpoints::account_answer(const RecordedRequest& request) {
  const std::string route = request.method + " " + request.path;
  if (route == "GET /v1/plans") return Reply::json(200, plans);
  if (route == "GET /v1/membership/prices") return Reply::json(200, prices);
  if (Payments::handles(request)) {
    const auto token = bearer_of(request);
    if (!token || !account_access.contains(*token)) return error_reply(401, "ACCOUNT_UNAUTHORIZED");
    // Gets the current prices and membership texts, so what set_prices() and set_membership()
    // stored counts for payments too.
    return payments.answer(request, prices, membership, std::chrono::system_clock::now());
  }
  // Other routes leave before the token check and go on in answer(). A new account route has to be
  // added to this list, or the general block answers it.
  if (route != "GET /v1/me" && route != "DELETE /v1/me" && route != "POST /v1/auth/logout" &&
      route != "POST /v1/auth/logout-all" && route != "GET /v1/me/membership" && route != "GET /v1/me/usage")
    return std::nullopt;
  const auto token = bearer_of(request);
  if (!token || !account_access.contains(*token)) return error_reply(401, "ACCOUNT_UNAUTHORIZED");
  if (route == "GET /v1/me") return Reply::json(200, account_profile.dump());
  if (route == "GET /v1/me/membership") return Reply::json(200, membership);
  if (route == "GET /v1/me/usage") return Reply::json(200, usage);
  if (route == "POST /v1/auth/logout") {
    // Ends only the access token that was sent; the account's refresh tokens remain accepted.
    account_access.erase(*token);
    return Reply::json(200, "{}");
  }
  // Reached by logout-all and account deletion, which void all account tokens but leave the
  // device's. A route added to the list above needs its own branch before this point, or it would
  // sign the account out.
  account_access.clear();
  account_refresh.clear();
  if (route == "DELETE /v1/me") return Reply::json(204, "");
  return Reply::json(200, "{}");
}

// The text model may block until a test lets it answer, so it runs without the state's lock:
// the test can still read what the service recorded meanwhile.
std::optional<std::string> ServiceEndpoints::ask_text_model(const TextCall& call, std::unique_lock<std::mutex>& lock) {
  // Copied under the lock, so set_text_model() may replace the model while this call is still
  // running.
  const TextModel model = text_model;
  lock.unlock();
  auto answer = model(call);
  // Taken again because the callers go on reading shared state and expect to hold it.
  lock.lock();
  return answer;
}

Reply ServiceEndpoints::reply_for(const RecordedRequest& request) {
  std::unique_lock lock(mutex);
  // Recorded before an answer is chosen, so requests() and count() also show calls that were
  // scripted, refused or are still waiting for the text model.
  recorded.push_back(request);
  auto it = scripts.find(request.method + " " + request.path);
  // A used-up queue stays in the map, so it is tested for emptiness as well; after that the
  // built-in answers are back.
  if (it != scripts.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    // A scripted reply skips the built-in route altogether, with its token checks and its effects:
    // a scripted registration issues no tokens.
    if (!reply.own_answer) return reply;
    Reply own = answer(request, lock);
    own.delay = reply.delay;
    own.held = reply.held;
    return own;
  }
  // An upgrade without a script gets a bare 101; the built-in routes and their token checks are
  // not consulted.
  if (request.websocket) return Reply::json(101, {});
  return answer(request, lock);
}

// Pairs a new stream with the oldest queued script, or the default, and starts its record. It
// returns an index rather than a pointer because later streams can make the vector move its
// elements.
std::pair<std::vector<StreamStep>, std::size_t> ServiceEndpoints::open_stream(const RecordedRequest& upgrade) {
  std::lock_guard lock(mutex);
  std::vector<StreamStep> steps;
  if (!stream_scripts.empty()) {
    steps = std::move(stream_scripts.front());
    stream_scripts.pop_front();
  } else {
    steps = default_stream_script();
  }
  RecordedStream record;
  record.headers = upgrade.headers;
  streams.push_back(std::move(record));
  return {std::move(steps), streams.size() - 1};
}

void FakeService::set_text_model(TextModel model) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().text_model = std::move(model);
}

// Read when a login session is created, so sessions that already exist keep the lifetime they were
// given.
void FakeService::set_apple_login_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().apple_lifetime = lifetime;
}

void FakeService::set_text_capabilities(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().text_capabilities = std::move(json_text);
}

void FakeService::set_models(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().models = std::move(json_text);
}

void FakeService::set_transcript(std::string text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().transcript = std::move(text);
}

void FakeService::set_provider_key(std::string key) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().provider_key = std::move(key);
}

void enable_stand_in(FakeService& service) {
  stand_in.store(true);
  enable_stand_in_billing(service);
  service.set_text_model([](const TextCall& call) -> std::optional<std::string> {
    // A provider call gets the cleaned text as it is; a service call goes through
    // stand_in_reply(), which looks for the tags in the text.
    return call.provider ? stand_in_clean_up(call.text) : stand_in_reply(call.text);
  });
}

namespace {

// The text between "<name ...>\n" and "\n</name>" in `text`, the entities of its escaping read back.
std::optional<std::string> tagged(std::string_view text, std::string_view name) {
  // Searched without its closing bracket, so attributes may follow the name. The tag ends at the
  // next ">" that has a line break after it.
  const std::size_t open = text.find("<" + std::string(name));
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = text.find(">\n", open);
  // If the opening tag has no end, from is npos and this search finds nothing either, so both can
  // be tested together afterwards.
  const std::size_t close = text.find("\n</" + std::string(name) + ">", from);
  if (from == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  std::string out;
  const std::string_view body = text.substr(from + 2, close - from - 2);
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  // A single pass that moves on behind each entity it reads, so "&amp;lt;" becomes "&lt;" and is
  // not decoded a second time into "<".
  for (std::size_t i = 0; i < body.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (body.substr(i, entity.size()) != entity) continue;
      out += c;
      i += entity.size();
      replaced = true;
      break;
    }
    if (!replaced) out += body[i++];
  }
  return out;
}

}  // namespace

// Chooses by the tags in the text. A raw transcript comes back cleaned up; an instruction with a
// non-empty target gives an EDIT of that target, without following the instruction; an instruction
// alone gives GENERATE. With none of these the answer is empty, which is still a success and not
// the 502 of a failed model.
std::string stand_in_reply(std::string_view user_text) {
  if (user_text.find("<RAW_TRANSCRIPT>\n") != std::string_view::npos)
    return stand_in_clean_up(raw_transcript_of(user_text));
  const auto instruction = tagged(user_text, "VOICE_INSTRUCTION");
  if (!instruction) return {};
  const auto target = tagged(user_text, "EDIT_TARGET");
  if (target && !target->empty()) return Json{{"kind", "EDIT"}, {"text", stand_in_clean_up(*target)}}.dump();
  return Json{{"kind", "GENERATE"}, {"text", "Stand-in text model: " + stand_in_clean_up(*instruction)}}.dump();
}

std::string stand_in_transcript(std::size_t pcm_bytes) {
  // Adding half the divisor does the rounding: 50000 bytes give 516000 / 32000 = 16, printed as
  // "1.6".
  const std::size_t tenths = (pcm_bytes * 10 + 16000) / 32000;  // 32,000 bytes a second, rounded
  return "stand-in service: " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s of speech";
}

// Tells word_chunk() audio from speech by walking runs of equal samples. The first run of 1000 or
// more that is too short ends the search with false. At least one such run is needed for true, so
// silence and empty input give false.
bool marker_audio(std::string_view pcm) {
  // A marker word lasts a tenth of a second; speech changes its value every few samples. Only the
  // first and the last stretch may be cut short, by the start and the end of what was heard.
  constexpr std::size_t kShortestWord = 32;
  const std::size_t count = pcm.size() / 2;
  const auto sample = [&](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                     (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
  };
  bool words = false;
  for (std::size_t start = 0; start < count;) {
    std::size_t end = start + 1;
    while (end < count && sample(end) == sample(start)) ++end;
    if (sample(start) >= 1000) {
      words = true;
      // Five samples of 1004 at the very start pass, since that run may have been cut; the same
      // five between other samples do not.
      if (end - start < kShortestWord && start != 0 && end != count) return false;
    }
    start = end;
  }
  return words;
}

// Makes one tidy sentence: "  hello \n world " becomes "Hello world.". Text of blanks alone stays
// empty and gets no full stop.
std::string stand_in_clean_up(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      // A space is added only behind a character that is not one, which drops leading blanks and
      // shrinks longer gaps to one.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return out;
  // Raises only the ASCII letters a to z, so a first byte that belongs to a longer UTF-8 character
  // is left intact.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (const char last = out.back(); last != '.' && last != '!' && last != '?' && last != ':') out += '.';
  return out;
}

// Stricter than tagged(): the opening tag must match exactly, without attributes, and entities are
// returned as written. If either tag is missing the result is empty.
std::string raw_transcript_of(std::string_view user_text) {
  constexpr std::string_view kOpen = "<RAW_TRANSCRIPT>\n";
  constexpr std::string_view kClose = "\n</RAW_TRANSCRIPT>";
  const std::size_t open = user_text.find(kOpen);
  if (open == std::string_view::npos) return {};
  const std::size_t from = open + kOpen.size();
  const std::size_t close = user_text.find(kClose, from);
  if (close == std::string_view::npos) return {};
  return std::string(user_text.substr(from, close - from));
}

void FakeService::script(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard lock(endpoints().mutex);
  // The same key that reply_for() builds, so the path goes in without its query. Each copy answers
  // one request, in the order queued, and several calls for one path add up.
  auto& queue = endpoints().scripts[method + " " + path];
  for (int i = 0; i < times; ++i) queue.push_back(reply);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(endpoints().mutex);
  // A copy made under the lock, so a test can go through it while further requests arrive.
  return endpoints().recorded;
}

void FakeService::script_stream(std::vector<StreamStep> steps) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().stream_scripts.push_back(std::move(steps));
}

std::vector<RecordedStream> FakeService::streams() const {
  std::lock_guard lock(endpoints().mutex);
  return endpoints().streams;
}

// Counts requests as they arrived, whatever the answer was; the path must match in full, without a
// query.
std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(endpoints().mutex);
  std::size_t n = 0;
  for (const auto& request : endpoints().recorded)
    if (request.method == method && request.path == path) ++n;
  return n;
}

void FakeService::set_bootstrap(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().bootstrap = std::move(json_text);
}

void FakeService::set_token_expiry(std::string json_members_object) {
  std::lock_guard lock(endpoints().mutex);
  // Parsed here, so malformed text throws in the test that passed it and not later on the server's
  // side. It applies to token replies made afterwards.
  endpoints().token_expiry = Json::parse(json_members_object);
}

// Refresh tokens survive, so a client that gets a 401 can recover. The device has to refresh
// first, because the account's refresh needs a valid device access token as its bearer.
void FakeService::revoke_access_tokens() {
  std::lock_guard lock(endpoints().mutex);
  endpoints().device_access.clear();
  endpoints().account_access.clear();
}

// Plants a refresh token without a sign-in. The client trades it once at "/v1/auth/refresh" for a
// regular pair, which uses it up.
std::string FakeService::create_account_session() {
  std::lock_guard lock(endpoints().mutex);
  const std::string token = "account-refresh-seed-" + std::to_string(++endpoints().issued);
  endpoints().account_refresh.insert(token);
  return token;
}

void FakeService::set_account_profile(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().account_profile = Json::parse(json_text);
}

void FakeService::set_membership(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().membership = std::move(json_text);
}

void FakeService::set_usage(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().usage = std::move(json_text);
}

void FakeService::set_plans(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().plans = std::move(json_text);
}

void FakeService::set_prices(std::string json_text) {
  std::lock_guard lock(endpoints().mutex);
  endpoints().prices = std::move(json_text);
}

// Accepts either kind of account token and does not look at device tokens. A refresh token that
// was already traded in gives false.
bool FakeService::accepts_account_token(std::string_view token) const {
  std::lock_guard lock(endpoints().mutex);
  const std::string key(token);
  return endpoints().account_access.contains(key) || endpoints().account_refresh.contains(key);
}

// Only registrations the built-in route accepted; scripted or rejected ones are left out here but
// do appear in count().
std::size_t FakeService::registrations() const {
  std::lock_guard lock(endpoints().mutex);
  return endpoints().registrations;
}

}  // namespace quorvel::fakes
