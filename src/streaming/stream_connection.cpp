/*
 * Builds the stream URL from a service origin and drives the WebSocket upgrade until a socket is
 * open or a Failure is thrown. connect_stream puts the overall time limit and the phase traces
 * around attempts, whose loop keeps the tokens, the renewal flag and the busy deadline in locals,
 * so concurrent connects share just the client. A refused handshake either changes that state and
 * goes round again or ends the loop with a failure.
 */
#include "src/streaming/stream_connection.hpp"

#include "src/diagnostics/trace.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/timeout.hpp"
#include "src/streaming/asr_codes.hpp"

namespace quorvel::streaming {
namespace {

namespace asio = boost::asio;

// Tab and the characters from space to '~' pass, so a CR or LF in a token cannot end its header
// line early. An empty value passes too.
bool valid_header_value(std::string_view value) {
  for (const char c : value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return false;
  return true;
}

// Built anew for each attempt, because connecting consumes the headers and a renewal may have
// replaced the tokens. A token that cannot stand in a header counts as expired.
std::vector<net::Header> upgrade_headers(const StreamConnectRequest& request, const std::string& device,
                                         const std::optional<std::string>& account) {
  if (!valid_header_value(device) || (account && !valid_header_value(*account))) throw Failure("AUTH_EXPIRED");
  std::vector<net::Header> headers;
  headers.push_back({"Authorization", "Bearer " + device, true});
  headers.push_back({"X-Murmelin-Request-Id", request.request_id, false});
  if (request.fallback_capable) headers.push_back({"X-Murmelin-Fallback-Capable", "1", false});
  headers.push_back({"X-Quorvel-Platform", "macos", false});
  headers.push_back({"X-Quorvel-Channel", "direct", false});
  if (account) headers.push_back({"X-Murmelin-Account-Token", *account, true});
  return headers;
}

// The inner try gives the error its own code; the outer handler passes that on, or rethrows it as
// `over` when one is given.
[[noreturn]] void fail_with(const std::exception_ptr& error, std::optional<std::string> over = std::nullopt) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const Failure& failure) {
      // These two codes already name the cause, so they skip the general mapping.
      if (failure.code() == "ASR_STREAM_URL_INVALID" || failure.code() == "STREAM_CONNECT_TIMEOUT") throw;
      if (failure.code() == net::kRequestInvalid) rethrow_as("ASR_STREAM_URL_INVALID");
      websocket_failure(true);
    } catch (...) { websocket_failure(true); }
  } catch (...) {
    if (over) rethrow_as(*over);
    throw;
  }
}

asio::awaitable<net::WebSocket> attempts(const GatewayClient& client, const StreamTimings& timings,
                                         StreamConnectRequest request) {
  std::string device = co_await client.refresh_device(std::nullopt);
  std::optional<std::string> account = co_await client.account_access_token();
  std::int32_t attempt = 0;
  bool recovered = false;
  const runtime::Clock& clock = runtime::Clock::system();
  // Set by the first busy answer and not moved by later ones, so one window covers all the
  // retries.
  std::optional<std::chrono::steady_clock::time_point> busy_deadline;
  std::size_t busy_retry = 0;
  net::WebSocketOptions options;
  options.extra_ca_pem = client.extra_ca_pem();
  options.handshake_timeout = timings.connect_limit;
  options.close_timeout = timings.release_limit;
  for (;;) {
    ++attempt;
    auto headers = upgrade_headers(request, device, account);
    std::exception_ptr error;
    std::optional<net::Response> refused;
    try {
      if (busy_deadline) {
        // With a window of 10 s of which 4 s are gone, this attempt gets 6 s; with nothing left it
        // fails without connecting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*busy_deadline - clock.now());
        if (left.count() <= 0) throw Failure("STREAM_CONNECT_TIMEOUT");
        co_return co_await runtime::with_timeout(net::WebSocket::connect(request.url, std::move(headers), options),
                                                 left, "STREAM_CONNECT_TIMEOUT");
      }
      co_return co_await net::WebSocket::connect(request.url, std::move(headers), options);
    } catch (const net::HandshakeRejected& rejected) {
      // Kept for later, since a catch handler may not contain the co_await that the renewal and
      // the back-off need.
      error = std::current_exception();
      refused = rejected.response();
    } catch (...) { error = std::current_exception(); }
    if (!refused) fail_with(error);

    if (refused->status == 401) {
      // The flag is not reset, so a second 401 ends the connect even when busy retries lie between
      // the two.
      if (recovered) {
        client.reject_tokens(device, account ? std::optional<std::string_view>(*account) : std::nullopt);
        throw Failure("AUTH_EXPIRED");
      }
      recovered = true;
      std::tie(device, account) = co_await client.recover_tokens(device, account);
      continue;
    }
    if (is_device_busy(*refused)) {
      const auto now = clock.now();
      if (!busy_deadline) busy_deadline = now + timings.busy_window;
      // Indexes 0 to 3 allow at most four waits, so busy_backoff needs four entries. A wait that
      // would reach the deadline is not begun; the failure comes at once.
      if (busy_retry <= 3 && now + timings.busy_backoff[busy_retry] < *busy_deadline) {
        const auto wait = timings.busy_backoff[busy_retry];
        ++busy_retry;
        log::info("asr_admission", {{"path", "handshake"},
                                    {"status", "429"},
                                    {"category", "device_busy"},
                                    {"attempt", std::to_string(attempt)},
                                    {"retry", std::to_string(busy_retry)},
                                    {"body_complete", "true"},
                                    {"upgraded", "false"}});
        co_await clock.sleep_until(now + wait);
        continue;
      }
      fail_with(error, "ASR_DEVICE_BUSY");
    }
    // A 429 that is_device_busy does not recognise is logged and fails without a retry.
    if (refused->status == 429) {
      log::warn("asr_admission", {{"path", "handshake"},
                                  {"status", "429"},
                                  {"category", "not_verified_device_busy"},
                                  {"retry", "false"},
                                  {"body_bytes", std::to_string(refused->body.size())},
                                  {"declared_body_bytes", declared_length_text(*refused)},
                                  {"request_id", request.request_id}});
    }
    fail_with(error);
  }
}

}  // namespace

std::string stream_url(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos || separator == 0) throw Failure("ASR_STREAM_URL_INVALID");
  const std::string_view scheme = origin.substr(0, separator);
  std::string_view rest = origin.substr(separator + 3);
  // Cuts at the first '/', '?' or '#': "host:8080/x?y" leaves "host:8080". Without any of them the
  // whole rest stays.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) throw Failure("ASR_STREAM_URL_INVALID");
  return std::string(scheme == "http" ? "ws" : "wss") + "://" + std::string(rest) + "/v1/asr/stream";
}

asio::awaitable<net::WebSocket> connect_stream(const GatewayClient& client, const StreamTimings& timings,
                                               StreamConnectRequest request) {
  // Copied first, because the request is moved into attempts below.
  const std::uint64_t task = request.task_id;
  diagnostics::task_event(task, diagnostics::TaskPhase::Asr, diagnostics::outcome::kStart);
  try {
    // The limit spans token refresh, each handshake and the busy waits together.
    net::WebSocket socket = co_await runtime::with_timeout(attempts(client, timings, std::move(request)),
                                                           timings.connect_limit, "STREAM_CONNECT_TIMEOUT");
    diagnostics::task_event(task, diagnostics::TaskPhase::Asr, diagnostics::outcome::kComplete);
    co_return socket;
  } catch (...) {
    diagnostics::task_event(task, diagnostics::TaskPhase::Asr, diagnostics::outcome::kFailed);
    throw;
  }
}

}  // namespace quorvel::streaming
