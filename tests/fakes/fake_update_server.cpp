/*
 * Serves update manifests and a package over plain HTTP, one request for each connection. A test
 * sets the content and the way it is delivered, and the serving coroutine copies what it needs
 * under the mutex before it writes, so no lock is held while it is suspended. The same mutex
 * guards the record of requests that the getters return.
 */
#include "tests/fakes/fake_update_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/mutex.hpp"
#include "tests/fakes/http_exchange.hpp"
#include "tests/fakes/loopback_listener.hpp"

namespace quorvel::fakes {

struct FakeUpdateServer::State {
  LoopbackListener listener{std::nullopt};
  mutable Mutex mutex;
  std::optional<std::string> manifest QV_GUARDED_BY(mutex);
  std::string package QV_GUARDED_BY(mutex);
  Delivery delivery QV_GUARDED_BY(mutex) = Delivery::WithLength;
  std::vector<std::string> manifest_targets QV_GUARDED_BY(mutex);
  std::vector<std::pair<std::string, std::string>> manifest_headers QV_GUARDED_BY(mutex);
  int package_requests QV_GUARDED_BY(mutex) = 0;
};

namespace {

// The text must live until the write ends; a temporary in the caller's co_await expression does. A
// failed write is ignored, since a client may well hang up during a broken delivery.
asio::awaitable<void> write_text(tcp::socket& socket, const std::string& text) {
  co_await asio::async_write(socket, asio::buffer(text), as_tuple(use_awaitable));
}

// Builds the status line and headers up to the blank line. Without a length the header is left out
// and the body ends where the connection does. Every status but 200 is given the "No Content"
// phrase, so only 200 and 204 fit.
std::string head(unsigned status, std::string_view type, std::optional<std::size_t> length) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " No Content") + "\r\n";
  if (!type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

// `state` outlives every connection: its listener ends them before it goes.
asio::awaitable<void> serve(FakeUpdateServer::State* state, tcp::socket socket) {
  const auto request = co_await read_request(socket);
  if (!request) co_return;
  const std::string target(request->target());
  // Any target under this prefix gets the same manifest; the recorded target includes the query
  // string.
  if (target.starts_with("/updates/")) {
    std::optional<std::string> manifest;
    {
      MutexLock lock(state->mutex);
      state->manifest_targets.push_back(target);
      // Targets pile up over all requests, whereas the headers are cleared so that only the latest
      // request's remain.
      state->manifest_headers.clear();
      for (const auto& field : *request)
        state->manifest_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      manifest = state->manifest;
    }
    // No manifest gives a 204, while an empty one still gives a 200 with length 0.
    if (manifest) co_await write_text(socket, head(200, "application/json", manifest->size()) + *manifest);
    else co_await write_text(socket, head(204, "", 0));
  } else if (target == "/package") {
    std::string package;
    FakeUpdateServer::Delivery delivery;
    {
      MutexLock lock(state->mutex);
      ++state->package_requests;
      package = state->package;
      delivery = state->delivery;
    }
    using Delivery = FakeUpdateServer::Delivery;
    const std::string_view type = "application/octet-stream";
    switch (delivery) {
      case Delivery::WithLength: co_await write_text(socket, head(200, type, package.size()) + package); break;
      case Delivery::WithoutLength: co_await write_text(socket, head(200, type, std::nullopt) + package); break;
      // Announces the full length but sends half, rounded down: of 5 bytes, 2 are sent before the
      // connection is shut down.
      case Delivery::Truncated:
        co_await write_text(socket, head(200, type, package.size()) + package.substr(0, package.size() / 2));
        break;
      // Sends at most the first 1024 bytes and then keeps the connection open. Of 5000 bytes the
      // client waits for 3976; a package of 1024 bytes or fewer arrives whole, but the close is
      // still held back.
      case Delivery::Stalled: {
        co_await write_text(socket, head(200, type, package.size()) + package.substr(0, 1024));
        asio::steady_timer never(socket.get_executor(), std::chrono::hours(1));
        co_await never.async_wait(as_tuple(use_awaitable));
        break;
      }
    }
  } else {
    co_await write_text(socket, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // The overload with an error code does not throw when the client has already disconnected. For a
  // body without a length, this shutdown is what marks its end.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() : state_(std::make_unique<State>()) {
  state_->listener.start([state = state_.get()](tcp::socket socket) { return serve(state, std::move(socket)); });
}

FakeUpdateServer::~FakeUpdateServer() { state_->listener.stop(); }

std::string FakeUpdateServer::origin() const { return "http://127.0.0.1:" + std::to_string(state_->listener.port); }

void FakeUpdateServer::set_manifest(std::optional<std::string> body) {
  MutexLock lock(state_->mutex);
  state_->manifest = std::move(body);
}

// Bytes and delivery change under one lock, so a request cannot pair new bytes with the old
// delivery. A download already under way goes on with its own copy.
void FakeUpdateServer::set_package(std::string bytes, Delivery delivery) {
  MutexLock lock(state_->mutex);
  state_->package = std::move(bytes);
  state_->delivery = delivery;
}

std::vector<std::string> FakeUpdateServer::manifest_targets() const {
  MutexLock lock(state_->mutex);
  return state_->manifest_targets;
}

// Empty until the first manifest request; package requests leave it as it is.
std::vector<std::pair<std::string, std::string>> FakeUpdateServer::last_manifest_headers() const {
  MutexLock lock(state_->mutex);
  return state_->manifest_headers;
}

// Counts requests as they arrive, before any byte is sent, so truncated and stalled downloads are
// included.
int FakeUpdateServer::package_requests() const {
  MutexLock lock(state_->mutex);
  return state_->package_requests;
}

}  // namespace quorvel::fakes
