// The connection test of a saved custom provider: one real request by the provider's protocol,
// reduced to a code on failure (the underlying error is dropped, so no transport or parser text
// leaves this file).
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/net/endpoint.hpp"
#include "src/providers/client.hpp"
#include "src/providers/dashscope.hpp"
#include "src/providers/providers.hpp"
#include "src/runtime/task.hpp"
#include "src/settings/document.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCheckSystem = "Reply with OK.";
constexpr std::string_view kCheckText = "Connection test";
constexpr std::string_view kCheckFile = "connection-test.wav";

constexpr std::string_view kConnectionFailed = "PROVIDER_CONNECTION_FAILED";
constexpr std::string_view kConnectionTimeout = "PROVIDER_CONNECTION_TIMEOUT";
constexpr std::string_view kRequestFailed = "PROVIDER_REQUEST_FAILED";
constexpr std::string_view kResponseInvalid = "PROVIDER_RESPONSE_INVALID";

[[noreturn]] void fail(std::string_view code) { throw Failure(std::string(code)); }

// What a test answers for a code of the shared provider requests: a reply the test cannot read is
// "PROVIDER_RESPONSE_INVALID", an unsuccessful status "PROVIDER_REQUEST_FAILED"; the rest stand.
std::string check_code(const std::string& code) {
  // For example "PROVIDER_HTTP_STATUS_401" from transcribe() becomes "PROVIDER_REQUEST_FAILED",
  // while "PROVIDER_KEY_REQUIRED" passes through unchanged.
  if (code == "AI_RESPONSE_INVALID" || code == "ASR_RESPONSE_INVALID") return std::string(kResponseInvalid);
  if (code.starts_with("PROVIDER_HTTP_STATUS_")) return std::string(kRequestFailed);
  return code;
}

// Timeouts count in units of `timings.second`: 30 gives 30,000 ms when the unit is 1000 ms and 300
// ms when it is 10 ms, so a smaller unit shortens the waits in proportion.
std::chrono::milliseconds scaled(std::uint64_t seconds, const ProviderCheckTimings& timings) {
  return timings.second * static_cast<std::int64_t>(seconds);
}

// Drops the connection and stops the deadline when the exchange ends, however it ends.
struct ExchangeGuard {
  net::WebSocket socket;
  // Not valid until the start frame has been sent; the destructor has to cope with leaving
  // earlier.
  runtime::Task<void> deadline;
  ~ExchangeGuard() {
    if (deadline.valid()) deadline.abort();
    socket.abort();
  }
};

}  // namespace

// Returns normally when the provider works and throws a Failure carrying only a code otherwise.
// Text providers go through chat() and multimodal ones through transcribe(); the other two
// protocols are exercised right here. Each way out by exception ends in the handlers at the
// bottom, which keep the code alone.
asio::awaitable<void> ProviderClient::check(settings::ProviderKind kind, const settings::Provider& provider) const {
  std::optional<std::string> code;
  try {
    if (kind == settings::ProviderKind::Text) {
      co_await chat(provider, std::string(kCheckSystem), std::string(kCheckText), std::nullopt, nullptr, false);
      co_return;
    }
    if (provider.protocol == settings::protocol::kOpenAiMultimodalChat) {
      // Silence is sent, so an empty transcript must be allowed to count as success.
      co_await transcribe(silent_wav(), provider, settings::DictationSettings{}.recognition_language, true);
      co_return;
    }
    // Needed only by the two protocols below; chat() and transcribe() look up the key themselves.
    const auto key = keys_.key(settings::ProviderKind::Speech, provider.id);
    if (!key) fail("PROVIDER_KEY_REQUIRED");
    const ProviderCheckTimings& timings = check_timings_;

    if (provider.protocol == settings::protocol::kOpenAiTranscriptions) {
      const std::vector<std::uint8_t> wav = silent_wav();
      net::Request request;
      request.method = "POST";
      request.url = endpoint(provider.base_url, "audio/transcriptions");
      request.multipart({{"model", std::nullopt, "", provider.model},
                         {"file", std::string(kCheckFile), "audio/wav", std::string(wav.begin(), wav.end())}});
      request.set_header("Authorization", "Bearer " + *key, true);
      // The key goes over TLS, or in the clear to this machine only; refused before anything is sent.
      bool url_usable = true;
      // The result goes through a flag because a Failure from parse_endpoint() would otherwise
      // reach the outer handler with its own code, and check_code() lets codes it does not know
      // stand. The same pattern is used for the other steps below.
      try {
        net::parse_endpoint(request.url, net::Protocol::Http);
      } catch (const Failure&) { url_usable = false; }
      if (!url_usable) fail(settings::kProviderUrlInvalid);
      bool key_usable = true;
      // Checked before sending, since anything send() throws is reported as a failed connection
      // and would hide an unusable key.
      try {
        net::validate_headers(request.headers);
      } catch (const Failure&) { key_usable = false; }
      if (!key_usable) fail("PROVIDER_KEY_INVALID");

      const net::HttpClient client = http(scaled(provider.timeout_seconds, timings));
      std::optional<net::Response> reply;
      try {
        reply = co_await client.send(std::move(request));
      } catch (const std::exception&) {}
      if (!reply) fail(kConnectionFailed);
      if (!reply->ok()) fail(kRequestFailed);
      std::optional<json::Value> answer;
      try {
        answer = json::parse(reply->body);
      } catch (const std::exception&) {}
      // The body must be an object with a string under "text": {"text": ""} passes, {"text": null}
      // and [] do not.
      if (!answer || !answer->is_object()) fail(kResponseInvalid);
      const auto text = answer->find("text");
      if (text == answer->end() || !text->is_string()) fail(kResponseInvalid);
      co_return;  // an empty transcript of silence is a success
    }

    // DashScope realtime: the task must start and be finished and the socket closed in time.
    ExchangeGuard guard;
    // Connecting and sending the start frame come before the deadline task exists; its limit
    // covers the time from there through close().
    guard.socket = co_await connect_provider(provider, *key, transport_);
    const std::string task_id = uuid::hyphenated(uuid::random_v4());
    bool sent = true;
    try {
      co_await guard.socket.send_text(json::write(start_frame(task_id, provider.model, std::nullopt)));
    } catch (const std::exception&) { sent = false; }
    if (!sent) fail(kConnectionFailed);
    // Shared with the deadline task, so the flag lives as long as either side needs it.
    const auto timed_out = std::make_shared<std::atomic<bool>>(false);
    guard.deadline = runtime::spawn(co_await asio::this_coro::executor,
                                    [socket = guard.socket, timed_out,
                                     limit = scaled(provider.timeout_seconds, timings)]() -> asio::awaitable<void> {
                                      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
                                      co_await timer.async_wait(asio::use_awaitable);
                                      // Set before the abort: the abort makes the pending read
                                      // fail, and the reader then consults this flag to tell a
                                      // timeout from a lost connection.
                                      timed_out->store(true);
                                      socket.abort();
                                    });
    // Called at the moment of failure, not earlier, so it sees the flag's current value.
    const auto transport_code = [&] { return timed_out->load() ? kConnectionTimeout : kConnectionFailed; };

    for (;;) {
      std::optional<net::Frame> frame;
      try {
        frame = co_await guard.socket.read();
      } catch (const std::exception&) {}
      // A close frame before "task-started" counts as a lost connection, just like a failed read.
      if (!frame || frame->kind == net::FrameKind::Close) fail(transport_code());
      // Skipping frames can't keep the loop going forever, because the deadline aborts the socket.
      if (frame->kind != net::FrameKind::Text) continue;
      std::optional<json::Value> message;
      try {
        message = json::parse(frame->data);
      } catch (const std::exception&) {}
      if (!message) fail(kResponseInvalid);
      const json::Value::json_pointer event_path("/header/event");
      // contains() guards at(), which throws when the path is missing. A message such as
      // {"header": {"event": "task-started"}} ends the loop; one without a string event, or with
      // another event name, is passed over.
      const json::Value* event = message->contains(event_path) ? &message->at(event_path) : nullptr;
      if (!event || !event->is_string()) continue;
      if (event->get_ref<const std::string&>() == "task-failed") fail(kRequestFailed);
      if (event->get_ref<const std::string&>() == "task-started") break;
    }
    bool finished = true;
    try {
      // The test does not wait for the provider to confirm the end of the task; sending the finish
      // frame and closing the socket is enough.
      co_await guard.socket.send_text(json::write(finish_frame(task_id)));
      co_await guard.socket.close();
    } catch (const std::exception&) { finished = false; }
    // The flag is checked even after a normal close(), so a deadline that fired meanwhile is still
    // a timeout.
    if (!finished || timed_out->load()) fail(transport_code());
  } catch (const Failure& failure) { code = check_code(failure.code()); } catch (const std::exception& other) {
    code = failure_code(other);
  }
  // Thrown after the handlers have ended, so the underlying error is neither active nor attached.
  if (code) throw Failure(*code);
}

}  // namespace quorvel::providers
