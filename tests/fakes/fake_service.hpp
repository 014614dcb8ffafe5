// A loopback stand-in for the maker's service: plain HTTP/WebSocket or TLS on 127.0.0.1 with an
// ephemeral port, speaking the service's endpoints (bootstrap, device registration and refresh,
// account refresh, authenticated endpoints, WebSocket echo) and misbehaving on request per route
// (status, body, delay, reset, stall, refused upgrade). Every request it receives is recorded.
// Runs on its own thread; every member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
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

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The bootstrap record the service gives unless told otherwise: enabled, operational, every feature on.
std::string default_bootstrap_json();

}  // namespace quorvel::fakes
