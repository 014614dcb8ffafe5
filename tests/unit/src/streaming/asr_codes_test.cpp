/*
 * Checks how a speech stream names its failures and how a session is set up. Exception chains,
 * refused HTTP replies and WebSocket failures are built by hand, reduced to one short code and
 * compared with tables. The later tests cover what surrounds a connection: the address made from
 * an origin, the byte budget read from the server's started message, and the JSON text that opens
 * a session. The tests share no state, so their order does not matter.
 */
#include "src/streaming/asr_codes.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/net/websocket.hpp"
#include "src/streaming/stream_connection.hpp"
#include "src/streaming/stream_session.hpp"

namespace quorvel::streaming {
namespace {

// Throws links[i] with the rest of the chain nested inside, as the code throws them.
[[noreturn]] void throw_chain(const std::vector<std::string>& links, std::size_t i = 0) {
  // The last link is thrown plain; each frame above catches it and rethrows under its own code, so
  // links[0] ends up outermost. The list must not be empty, since the recursion stops only at the
  // last index.
  if (i + 1 == links.size()) throw Failure(links[i]);
  try {
    throw_chain(links, i + 1);
  } catch (...) { rethrow_as(links[i]); }
}

// No return follows the try block because throw_chain never returns normally.
std::string code_of_chain(const std::vector<std::string>& links) {
  try {
    throw_chain(links);
  } catch (const std::exception& error) { return asr_error_code(error); }
}

TEST(KnownAsrCode, AcceptsExactCodesOnly) {
  // EMPTY_TRANSCRIPT is the one code here that comes back under a different name; the others are
  // returned unchanged.
  EXPECT_EQ(known_asr_code("EMPTY_TRANSCRIPT"), "ASR_EMPTY");
  EXPECT_EQ(known_asr_code("ASR_EMPTY"), "ASR_EMPTY");
  EXPECT_EQ(known_asr_code("UPSTREAM_FAILED"), "UPSTREAM_FAILED");
  EXPECT_EQ(known_asr_code("ACCOUNT_REQUIRED"), "ACCOUNT_REQUIRED");
  // Case, a leading blank and trailing detail all matter, as nothing is trimmed or folded.
  // KEYCHAIN_UNAVAILABLE is refused here although asr_error_code can return it, so that code is
  // recognised by a separate rule.
  for (const char* text : {"asr_stream_failed", " ASR_STREAM_FAILED", "ASR_STREAM_FAILED: detail",
                           "KEYCHAIN_UNAVAILABLE", "", "FILE_SEGMENT_BUDGET_CHANGED"})
    EXPECT_EQ(known_asr_code(text), std::nullopt) << text;
}

TEST(AsrErrorCode, ReducesTheChainOutermostFirst) {
  // The outermost link with a recognised code wins and links without one are skipped: WRAPPER
  // around STREAM_CONNECT_FAILED gives the inner code. The DEVICE_ and ACCOUNT_ forms of
  // KEYCHAIN_UNAVAILABLE lose their prefix. When no link matches, as with SOMETHING_ELSE around
  // NET_IO_FAILED, the result is ASR_STREAM_FAILED.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"ASR_DEVICE_BUSY", "ASR_STREAM_RATE_LIMITED", "NET_WS_HANDSHAKE_REJECTED"}, "ASR_DEVICE_BUSY"},
      {{"DEVICE_KEYCHAIN_UNAVAILABLE", "NETWORK_TIMEOUT"}, "KEYCHAIN_UNAVAILABLE"},
      {{"ACCOUNT_KEYCHAIN_UNAVAILABLE"}, "KEYCHAIN_UNAVAILABLE"},
      {{"KEYCHAIN_AUTH_CANCELLED"}, "KEYCHAIN_AUTH_CANCELLED"},
      {{"EMPTY_TRANSCRIPT"}, "ASR_EMPTY"},
      {{"ASR_STREAM_TIMEOUT", "KEYCHAIN_UNAVAILABLE"}, "ASR_STREAM_TIMEOUT"},
      {{"SOMETHING_ELSE", "NET_IO_FAILED"}, "ASR_STREAM_FAILED"},
      {{"WRAPPER", "STREAM_CONNECT_FAILED"}, "STREAM_CONNECT_FAILED"},
  };
  for (const auto& [links, expected] : cases) EXPECT_EQ(code_of_chain(links), expected) << links.front();
  // A code followed by detail is not the code.
  EXPECT_EQ(asr_error_code(Failure("ASR_STREAM_TIMEOUT", "after 12 s")), "ASR_STREAM_FAILED");
}

// Takes the body before the headers, the reverse of net::Response, so that rows without headers
// stay short.
net::Response reply(unsigned status, std::string body, std::vector<net::Header> headers = {}) {
  return net::Response{status, std::move(headers), std::move(body)};
}

TEST(RefusalCode, PrefersAllowedBodyCodesThenTheStatus) {
  // A known code in the body beats the status. The top-level "code" is preferred to error.code,
  // and an unknown "code" does not stop the search: with NOT_A_CODE beside
  // "error":"QUOTA_UNAVAILABLE" the second is taken. Otherwise the status decides, and 418, which
  // has no code of its own, becomes the general handshake failure. The last row has the busy text
  // but no headers, and stays a plain 429.
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {403, R"({"error":{"code":"ACCOUNT_SESSION_REVOKED"}})", "ACCOUNT_SESSION_REVOKED"},
      {403, R"({"code":"NOT_A_CODE"})", "ASR_STREAM_AUTH_REJECTED"},
      {403, R"({"code":"NOT_A_CODE","error":"QUOTA_UNAVAILABLE"})", "QUOTA_UNAVAILABLE"},
      {429, R"({"code":"MANAGED_AUDIO_QUOTA_EXHAUSTED","error":{"code":"ASR_DEVICE_BUSY"}})",
       "MANAGED_AUDIO_QUOTA_EXHAUSTED"},
      {503, "<html>down</html>", "ASR_STREAM_SERVICE_UNAVAILABLE"},
      {418, "", "ASR_STREAM_HANDSHAKE_FAILED"},
      {401, "{}", "AUTH_EXPIRED"},
      {429, R"({"error":"one active ASR session is allowed"})", "ASR_STREAM_RATE_LIMITED"},
  };
  for (const auto& [status, body, expected] : cases) EXPECT_EQ(refusal_code(reply(status, body)), expected) << body;
}

TEST(WebSocketFailure, NamesTransportFailuresByPhase) {
  // The same failure is expected as `handshake` while the connection is being set up and as `open`
  // afterwards.
  struct Case {
    std::string code, detail, handshake, open;
  };
  // NET_CONNECT_FAILED needs its detail to be told apart: text starting with "resolve" means a DNS
  // failure in both phases, while a refused connection depends on the phase.
  const std::vector<Case> cases = {
      {"NET_TIMEOUT", "read: timed out", "STREAM_CONNECT_TIMEOUT", "ASR_STREAM_TIMEOUT"},
      {"NET_CONNECT_FAILED", "resolve nowhere.invalid: Host not found", "ASR_STREAM_DNS_FAILED",
       "ASR_STREAM_DNS_FAILED"},
      {"NET_CONNECT_FAILED", "connect 127.0.0.1:9: Connection refused", "STREAM_CONNECT_FAILED", "ASR_STREAM_CLOSED"},
      {"NET_IO_FAILED", "WebSocket read: Connection reset by peer", "STREAM_CONNECT_FAILED", "ASR_STREAM_CLOSED"},
      {"NET_TLS_FAILED", "handshake", "ASR_STREAM_TLS_FAILED", "ASR_STREAM_TLS_FAILED"},
      {"NET_RESPONSE_TOO_LARGE", "message too big", "ASR_STREAM_BACKPRESSURE", "ASR_STREAM_BACKPRESSURE"},
      {"NET_WS_PROTOCOL", "bad opcode", "ASR_STREAM_PROTOCOL_FAILED", "ASR_STREAM_RESPONSE_INVALID"},
      {"NET_WS_INVALID_UTF8", "bad frame payload", "ASR_STREAM_RESPONSE_INVALID", "ASR_STREAM_RESPONSE_INVALID"},
      {"NET_WS_BAD_HTTP", "bad status", "ASR_STREAM_PROTOCOL_FAILED", "ASR_STREAM_RESPONSE_INVALID"},
      {"NET_WS_CLOSED", "", "STREAM_CONNECT_FAILED", "ASR_STREAM_CLOSED"},
  };
  for (const auto& c : cases) {
    // NET_WS_CLOSED has no detail in the table, so it is built with the one-argument constructor.
    const Failure failure = c.detail.empty() ? Failure(c.code) : Failure(c.code, c.detail);
    EXPECT_EQ(websocket_failure_code(failure, true), c.handshake) << c.code << " " << c.detail;
    EXPECT_EQ(websocket_failure_code(failure, false), c.open) << c.code << " " << c.detail;
  }
}

TEST(DeviceBusy, OnlyTheExactVerifiedReplyIsBusy) {
  const std::string body = R"({"error":"one active ASR session is allowed"})";
  const std::string length = std::to_string(body.size());
  EXPECT_TRUE(is_device_busy(reply(429, body, {{"Content-Length", length}})));
  // The header name matches in either case, and one leading plus sign is accepted: the body has 45
  // bytes, so "+45" counts as 45.
  EXPECT_TRUE(is_device_busy(reply(429, body, {{"content-length", "+" + length}})));
  // Rows change the accepted reply in one respect where they can. Where the body is altered,
  // Content-Length is corrected to match, so the refusal rests on the content and not on the
  // length: the extra member ,"x":1 adds 6 bytes, the exclamation mark 1, and the repeated member
  // "error":"x", adds 12.
  const std::vector<std::pair<std::string, net::Response>> refused = {
      {"status 503", reply(503, body, {{"Content-Length", length}})},
      {"chunked", reply(429, body, {{"Content-Length", length}, {"Transfer-Encoding", "chunked"}})},
      {"no length", reply(429, body)},
      {"two lengths", reply(429, body, {{"Content-Length", length}, {"Content-Length", length}})},
      {"other length", reply(429, body, {{"Content-Length", "12"}})},
      {"sign alone", reply(429, body, {{"Content-Length", "+"}})},
      {"negative", reply(429, body, {{"Content-Length", "-" + length}})},
      {"overflow", reply(429, body, {{"Content-Length", "99999999999999999999999"}})},
      {"extra member", reply(429, R"({"error":"one active ASR session is allowed","x":1})",
                             {{"Content-Length", std::to_string(body.size() + 6)}})},
      {"other text", reply(429, R"({"error":"one active ASR session is allowed!"})",
                           {{"Content-Length", std::to_string(body.size() + 1)}})},
      {"oversized", reply(429, std::string(5000, ' '), {{"Content-Length", "5000"}})},
      // read strictly: a repeated member is two members, not the last one
      {"repeated member", reply(429, R"({"error":"x","error":"one active ASR session is allowed"})",
                                {{"Content-Length", std::to_string(body.size() + 12)}})},
  };
  for (const auto& [name, response] : refused) EXPECT_FALSE(is_device_busy(response)) << name;
  // For the 45-byte body this is "Some(45)"; a missing header gives "None".
  EXPECT_EQ(declared_length_text(reply(429, body, {{"Content-Length", length}})), "Some(" + length + ")");
  EXPECT_EQ(declared_length_text(reply(429, body)), "None");
}

TEST(StreamUrl, TakesTheOriginsHostAndTheStreamPath) {
  EXPECT_EQ(stream_url("https://api.example.com"), "wss://api.example.com/v1/asr/stream");
  // The scheme maps http to ws and https to wss, the port is kept, and the origin's own path and
  // query are replaced.
  EXPECT_EQ(stream_url("http://127.0.0.1:8080/x?y=1"), "ws://127.0.0.1:8080/v1/asr/stream");
  for (const char* bad : {"not a url", "https://", "://host"}) {
    try {
      (void)stream_url(bad);
      // Reached only when stream_url accepted the bad text.
      ADD_FAILURE() << bad;
    } catch (const Failure& f) { EXPECT_EQ(f.code(), "ASR_STREAM_URL_INVALID"); }
  }
}

// Folds both outcomes into one string, "model bytes" on success or the failure's code, so a single
// comparison covers either.
std::string budget_code(const std::string& started) {
  try {
    const auto budget = acknowledged_budget(json::Value::parse(started));
    return budget.resolved_model + " " + std::to_string(budget.usable_bytes);
  } catch (const Failure& f) { return f.code(); }
}

TEST(LiveBudget, AcceptsListedModelsWithinTheirCaps) {
  // `max` and `supported` are pasted in as bare JSON, so "false" arrives as a boolean and "-2" as
  // a number, not as strings.
  const auto started = [](std::string model, std::string max, std::string supported = "true") {
    return R"({"type":"started","long_live_segment_supported":)" + supported + R"(,"resolved_model":")" + model +
           R"(","max_pcm_bytes":)" + max + "}";
  };
  // Usable bytes are the announced maximum less 160000: 2080000 leaves 1920000, and 7840000 leaves
  // 7680000 for the other model.
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "2080000")), "qwen3-asr-flash-realtime 1920000");
  EXPECT_EQ(budget_code(started("fun-asr-realtime", "7840000")), "fun-asr-realtime 7680000");
  // 2080001 is both odd and over the cap, so the next row repeats the check with the even 2080002.
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "2080001")), "ASR_BUDGET_INVALID");
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "2080002")), "ASR_BUDGET_INVALID");
  // Taking off 160000 would leave 16000 bytes, a positive amount that is still refused.
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "176000")), "ASR_BUDGET_INVALID");
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "-2")), "ASR_BUDGET_INVALID");
  EXPECT_EQ(budget_code(started("other-model", "1000000")), "ASR_BUDGET_INVALID");
  // The budget is the accepted one; only the flag differs, and it has its own code.
  EXPECT_EQ(budget_code(started("qwen3-asr-flash-realtime", "2080000", "false")), "ASR_SEGMENT_UNSUPPORTED");
  EXPECT_EQ(budget_code(R"({"long_live_segment_supported":true,"resolved_model":"fun-asr-realtime"})"),
            "ASR_BUDGET_INVALID");
}

TEST(StartMessage, SortsMembersAndFollowsTheSessionKind) {
  settings::DictationSettings settings;
  settings.asr_model = "qwen3-asr-flash-realtime";
  // The whole text is compared, so members must come out in alphabetical order. No language member
  // appears while the setting has its default.
  EXPECT_EQ(start_message(settings, {"Quorvel"}, "0f0e0d0c-0b0a-4908-8706-050403020100", false),
            R"({"canonical_terms":["Quorvel"],"channels":1,"model":"qwen3-asr-flash-realtime","protocol_version":2,)"
            R"("result_mode":"raw","sample_rate":16000,"session_id":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
            R"("session_purpose":"dictation","type":"start"})");
  settings.recognition_language = json::decode<settings::DictationLanguage>(json::Value("zh-CN"));
  // The last argument marks a long live segment: the purpose changes and the terms are left out
  // although one is passed in. The language setting zh-CN is sent as the short "zh".
  const auto replay = json::Value::parse(start_message(settings, {"x"}, "id", true));
  EXPECT_FALSE(replay.contains("canonical_terms"));
  EXPECT_EQ(replay["language"], "zh");
  EXPECT_EQ(replay["session_purpose"], "long_live_segment");
  // In a plain dictation an empty term list is still sent, as an empty array.
  EXPECT_EQ(json::Value::parse(start_message(settings, {}, "id", false))["canonical_terms"], json::Value::array());
}

}  // namespace
}  // namespace quorvel::streaming
