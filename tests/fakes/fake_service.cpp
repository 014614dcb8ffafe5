/*
 * Starts and stops the loopback service and hands each accepted socket to the TLS or the plain
 * half of its transport, as the options decide. Work that touches the connections' hold state is
 * posted to the I/O context instead of running on the caller's thread.
 */
#include "tests/fakes/fake_service.hpp"

#include <boost/asio/post.hpp>

#include "tests/fakes/service_transport.hpp"

namespace quorvel::fakes {
namespace {

asio::awaitable<void> connection(FakeService::State* state, tcp::socket socket) {
  if (state->listener.tls) {
    co_await state->serve_tls(std::move(socket));
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  co_await state->serve(stream);
}

}  // namespace

FakeService::FakeService(FakeServiceOptions options) : state_(std::make_shared<State>(options)) {
  state_->listener.start([state = state_.get()](tcp::socket socket) { return connection(state, std::move(socket)); });
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() { state_->listener.stop(); }

std::uint16_t FakeService::port() const { return state_->listener.port; }

std::string FakeService::origin() const {
  return std::string(state_->listener.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->listener.port);
}

ServiceEndpoints& FakeService::endpoints() const { return *state_->endpoints; }

void FakeService::release_held() {
  asio::post(state_->io, [state = state_.get()] {
    // Cancelling wakes only the waits already pending; the flag is for held replies that come
    // later.
    state->released = true;
    state->hold_gate.cancel();
  });
}

}  // namespace quorvel::fakes
