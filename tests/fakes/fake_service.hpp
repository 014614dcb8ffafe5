// A loopback stand-in for the maker's service: plain HTTP/WebSocket or TLS on 127.0.0.1 with an
// ephemeral port, speaking the service's endpoints (bootstrap, device registration and refresh,
// account refresh, the account and its catalogue, the WeChat sign-in of wechat_logins.hpp, authenticated
// endpoints, WebSocket echo) and misbehaving on request per route (status, body, delay, reset, stall, held until
// released, refused upgrade). Every request it receives is recorded.
// Runs on its own thread; every member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/test_ca.hpp"

namespace quorvel::fakes {

struct ServiceEndpoints;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool websocket = false;
  std::string server_name;  // the TLS server name the client sent (SNI), empty without one

  std::optional<std::string> header(std::string_view name) const;
};

// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearer_of(const RecordedRequest& request);

struct Reply {
  // Raw: `body` is written as the whole response, bytes as they are, then the connection closes.
  enum class Action { Respond, Reset, Stall, Raw };

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // Waits, after the delay, until release_held() is called (a peer that stalls on purpose for as
  // long as a test needs, then acts as above).
  bool held = false;
  Action action = Action::Respond;
  // The fake service's own answer in place of this status and body, after this delay or hold.
  bool own_answer = false;

  static Reply json(unsigned status, std::string body);
  static Reply reset();
  static Reply stall();
  static Reply raw(std::string bytes);
  static Reply own();
};

// One request to a text model: the service's "/v1/text/process" or the OpenAI-compatible
// "/v1/chat/completions" of a user's provider, which the fake also serves.
struct TextCall {
  bool provider = false;
  std::string model;
  std::string system;
  std::string text;
  std::uint64_t max_tokens = 0;          // 0: not asked for
  std::optional<std::string> image_url;  // the user's image item of a chat call
};
// The model's answer to a call, or nothing for a failed upstream (answered 502). Called on the
// service's thread under its lock: it must not call back into the service.
using TextModel = std::function<std::optional<std::string>(const TextCall&)>;

// One step of a scripted recognition stream, played in order after the client's start message.
struct StreamStep {
  enum class Kind {
    Send,        // `text` as a text frame
    SendBinary,  // `text` as a binary frame
    Ping,        // a ping with `text` as its payload
    Frames,      // read until `count` audio frames in all have arrived (or finish/cancel)
    Finish,      // read until the client's finish or cancel
    Final,  // {"type":"final","text":<the words decoded from all frames so far>} plus `text` as extra members ("" or
            // ',"k":v')
    Sleep,  // wait `delay`
    AnswerClose,  // read until the client's close and answer it (the end of the script)
    Close,        // send a close frame, then read until the client answers
    Reset,        // TCP reset without a close frame
    Fin,          // TCP FIN without a close frame
    Stall,        // read nothing and send nothing for an hour
    RawBytes,     // `text` written as it is under the WebSocket framing (a malformed frame)
  };
  Kind kind = Kind::Send;
  std::string text;
  std::size_t count = 0;
  std::chrono::milliseconds delay{0};

  static StreamStep send(std::string text) { return {Kind::Send, std::move(text)}; }
  static StreamStep of(Kind kind) { return {kind, {}}; }
};

// The service's "started" message with a live-segment budget of `max_pcm_bytes`, and its message that
// the provider accepted the language.
std::string stream_started(std::uint64_t max_pcm_bytes);
inline const std::string kStreamLanguageAccepted =
    R"({"type":"languageStatus","language_status":{"provider_accepted":true}})";

// The default: "started" (with a live budget), provider accepted, every frame up to the finish,
// the final of the decoded words, settled, and the answer to the client's close.
std::vector<StreamStep> default_stream_script();

// What the client sent on one recognition stream connection.
struct RecordedStream {
  std::vector<std::pair<std::string, std::string>> headers;  // of the upgrade request
  std::string start;                                         // the first text frame
  std::vector<std::string> frames;                           // binary frames, in order
  std::vector<std::string> texts;                            // every text frame after the start
  std::optional<std::string> finish;                         // the finish message
  bool cancelled = false;                                    // {"type":"cancel"} arrived
  bool closed = false;                                       // the client sent a close frame
  bool ended = false;                                        // the connection is over

  std::optional<std::string> header(std::string_view name) const;
};

// The word index a chunk of 16-bit PCM codes: every sample the same value 1000 + index.
std::optional<std::uint32_t> decoded_word(std::string_view chunk);
// The words of a run of PCM: each stretch of equal samples of value 1000 + index is word `index`,
// however the stretch was cut into frames; other samples code nothing.
std::vector<std::uint32_t> decoded_words(std::string_view pcm);
// 100 ms (1,600 samples) of PCM that codes word `index`.
std::vector<std::uint8_t> word_chunk(std::uint32_t index);
// The fake's text for a list of decoded word indices: "w<index>" joined by spaces.
std::string words_text(const std::vector<std::uint32_t>& indices);

struct FakeServiceOptions {
  std::optional<TlsIdentity> tls;  // absent: plain HTTP
  std::uint16_t port = 0;          // 0: ephemeral
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;

  // The next `times` requests to method + path get `reply` instead of the service's own answer.
  // Scripts of one route are used in the order they were given. A WebSocket upgrade is "GET".
  void script(std::string method, std::string path, Reply reply, int times = 1);

  std::vector<RecordedRequest> requests() const;

  // The next recognition stream connection (an accepted upgrade of /v1/asr/stream) plays `steps`;
  // connections without a script play default_stream_script().
  void script_stream(std::vector<StreamStep> steps);
  std::vector<RecordedStream> streams() const;
  std::size_t count(std::string_view method, std::string_view path) const;

  // Lets every held reply go on, and the ones still to come pass without waiting.
  void release_held();

  // Service state.
  void set_bootstrap(std::string json_text);
  // JSON members added to every token reply (default {"expires_in":3600}).
  void set_token_expiry(std::string json_members_object);
  // Every access token issued so far is refused from now on.
  void revoke_access_tokens();
  // An account refresh token the service accepts (as if a user had signed in).
  std::string create_account_session();
  // The account's records as JSON texts: the user every account token names (the token replies'
  // `user` and GET /v1/me), GET /v1/me/membership, GET /v1/me/usage, and the catalogue of GET
  // /v1/plans and GET /v1/membership/prices (answered without a token). The account endpoints need
  // an account access token; POST /v1/auth/logout ends the token it carries, POST
  // /v1/auth/logout-all and DELETE /v1/me every account token.
  void set_account_profile(std::string json_text);
  // How long the Apple login sessions it opens from now on are valid (600 s unless told).
  void set_apple_login_lifetime(std::chrono::seconds lifetime);
  void set_membership(std::string json_text);
  void set_usage(std::string json_text);
  void set_plans(std::string json_text);
  void set_prices(std::string json_text);
  // The purchase (service_payments.hpp): the latest order as JSON text (nothing before the first);
  // its status and whether its membership is applied (a paid, applied order's plan becomes the
  // membership's); its expiry (RFC 3339); the code URL of every native payment from now on (nothing:
  // the default); the expiry of every quote made from now on (nothing: ten minutes after it).
  std::optional<std::string> latest_order() const;
  void settle_latest_order(std::string status, bool membership_applied);
  void set_latest_order_expiry(std::string expires_at);
  void set_payment_code_url(std::optional<std::string> url);
  void set_quote_expiry(std::optional<std::string> expires_at);
  // Orders are paid and applied at their second query or refresh after their code was handed out.
  void pay_orders_when_queried(bool on);
  // Whether the service still accepts this account refresh or access token.
  bool accepts_account_token(std::string_view token) const;
  std::size_t registrations() const;
  // Text models: the answers (default: the transcript of the call's <RAW_TRANSCRIPT> block), the
  // capabilities reply, and the API key the chat endpoint accepts (default "provider-key").
  void set_text_model(TextModel model);
  void set_text_capabilities(std::string json_text);
  void set_provider_key(std::string key);
  // What "/v1/asr/transcribe" recognises in every upload (default "hello world").
  void set_transcript(std::string text);
  // The body of "/v1/models" (default: default_models_json()).
  void set_models(std::string json_text);

  void stop();

  struct State;

 private:
  ServiceEndpoints& endpoints() const;

  std::shared_ptr<State> state_;
};

// The text of the <RAW_TRANSCRIPT> block of a unit's user text (empty when there is none).
std::string raw_transcript_of(std::string_view user_text);

// The model catalogue the service gives unless told otherwise: two speech models, one text model and
// one entry of another kind.
std::string default_models_json();

// The bootstrap record the service gives unless told otherwise: enabled, operational, every feature on.
std::string default_bootstrap_json();

// The account records the service gives unless told otherwise: the user "Test User" with the id
// kFakeAccountId and no avatar, a BASIC membership, its usage, two plans and two prices.
inline constexpr std::string_view kFakeAccountId = "6f1c2d3e-4a5b-4c6d-8e7f-001122334455";
std::string default_account_profile_json();
std::string default_membership_json();
std::string default_usage_json();
std::string default_plans_json();
std::string default_prices_json();

}  // namespace quorvel::fakes
