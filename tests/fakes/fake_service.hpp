// A loopback stand-in for the maker's service: plain HTTP/WebSocket or TLS on 127.0.0.1 with an
// ephemeral port, speaking the service's endpoints (bootstrap, device registration and refresh,
// account refresh, authenticated endpoints, WebSocket echo) and misbehaving on request per route
// (status, body, delay, reset, stall, refused upgrade). Every request it receives is recorded.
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

struct Reply {
  // Raw: `body` is written as the whole response, bytes as they are, then the connection closes.
  enum class Action { Respond, Reset, Stall, Raw };

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  Action action = Action::Respond;

  static Reply json(unsigned status, std::string body);
  static Reply reset();
  static Reply stall();
  static Reply raw(std::string bytes);
};

// One request to a text model: the service's "/v1/text/process" or the OpenAI-compatible
// "/v1/chat/completions" of a user's provider, which the fake also serves.
struct TextCall {
  bool provider = false;
  std::string model;
  std::string system;
  std::string text;
  std::uint64_t max_tokens = 0;
};
// The model's answer to a call, or nothing for a failed upstream (answered 502). Called on the
// service's thread under its lock: it must not call back into the service.
using TextModel = std::function<std::optional<std::string>(const TextCall&)>;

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
  std::size_t count(std::string_view method, std::string_view path) const;

  // Service state.
  void set_bootstrap(std::string json_text);
  // JSON members added to every token reply (default {"expires_in":3600}).
  void set_token_expiry(std::string json_members_object);
  // Every access token issued so far is refused from now on.
  void revoke_access_tokens();
  // An account refresh token the service accepts (as if a user had signed in).
  std::string create_account_session();
  std::size_t registrations() const;
  // Text models: the answers (default: the transcript of the call's <RAW_TRANSCRIPT> block), the
  // capabilities reply, and the API key the chat endpoint accepts (default "provider-key").
  void set_text_model(TextModel model);
  void set_text_capabilities(std::string json_text);
  void set_provider_key(std::string key);
  // What "/v1/asr/transcribe" recognises in every upload (default "hello world").
  void set_transcript(std::string text);

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The text of the <RAW_TRANSCRIPT> block of a unit's user text (empty when there is none).
std::string raw_transcript_of(std::string_view user_text);

// The bootstrap record the service gives unless told otherwise: enabled, operational, every feature on.
std::string default_bootstrap_json();

}  // namespace quorvel::fakes
