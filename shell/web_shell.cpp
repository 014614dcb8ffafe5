/*
 * Offers the application to a browser over a local HTTP server with a WebSocket for commands and
 * events. Two threads share the State: the network thread runs the connections and peers, the main
 * thread runs the GLib application and takes the commands, and each passes work to the other by
 * posting. A command goes from bridge through call to the dispatcher, and its reply is posted back
 * to the peer it came from; events go to the authenticated peers. claim_instance, surfaces and run
 * must come in that order, as run uses what the first two made.
 */
#include "shell/web_shell.hpp"

#include <gio/gio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/application_config.hpp"
#include "shell/bridge.hpp"
#include "shell/glib_main_thread.hpp"
#include "shell/page_assets.hpp"
#include "src/app/dispatcher.hpp"
#include "src/storage/startup_alert.hpp"

namespace quorvel::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr std::string_view kBridgePath = "/bridge";
constexpr std::string_view kAssetPrefix = "/asset/";
constexpr std::string_view kTokenProtocolPrefix = "quorvel.";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kAuthTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// Gives 64 hexadecimal digits from 32 random bytes, and throws when the generator fails rather
// than go on without a token. The raw bytes are wiped once encoded.
std::string new_token() {
  std::uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("WEB_SHELL_TOKEN_FAILED");
  std::string token = text::lower_hex(bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

}  // namespace

bool loopback_peer(std::string_view address) {
  boost::system::error_code error;
  const auto parsed = asio::ip::make_address(std::string(address), error);
  if (error) return false;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
  return parsed.is_loopback();
}

// Compares the Host header as a whole, port included: for port 8123, "localhost:8123" passes,
// "localhost" and "example.org:8123" do not. A page that reached the port under another name is
// thereby turned away.
bool own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool own_origin(std::string_view origin, std::uint16_t port) {
  return origin.starts_with("http://") && own_host(origin.substr(7), port);
}

bool token_matches(std::string_view presented, std::string_view token) {
  // CRYPTO_memcmp needs equal lengths and takes the same time wherever the texts differ. An empty
  // token matches nothing, not even an empty one.
  if (presented.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// One authenticated page: its socket and the queue of frames going out, both used on the network
// thread only.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Beast allows one write at a time on a socket, so a frame is written at once only if it is
  // alone in the queue; otherwise the running write's handler picks it up.
  void send(std::string text) {
    if (closed_) return;
    outgoing_.push_back(std::move(text));
    if (outgoing_.size() == 1) write_next();
  }
  void close() { closed_ = true; }
  // Every frame queued so far was written to the socket.
  bool sent() const { return outgoing_.empty(); }

 private:
  void write_next() {
    ws_.text(true);
    // The frame stays at the front until written, as the buffer points into it, and the captured
    // pointer keeps the peer alive meanwhile.
    ws_.async_write(asio::buffer(outgoing_.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->outgoing_.pop_front();
      if (error) {
        // After a failed write the rest is dropped, which also lets sent() answer true, so that
        // wait_sent doesn't wait for a broken page.
        self->closed_ = true;
        self->outgoing_.clear();
        return;
      }
      if (!self->outgoing_.empty()) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> outgoing_;
  bool closed_ = false;
};

struct WebShell::State : std::enable_shared_from_this<WebShell::State> {
  WebShellOptions options;
  std::string token = new_token();
  GApplication* app = nullptr;
  std::vector<std::string> urls;
  std::shared_ptr<GlibMainThread> main_thread;
  std::shared_ptr<RecordingScope> recordings;
  CommandDispatcher* dispatcher = nullptr;

  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string csp;
  std::set<std::shared_ptr<Peer>> peers;  // network thread only
  std::thread network;

  // From any thread: to every authenticated page.
  void broadcast(std::string text) {
    asio::post(io, [self = shared_from_this(), text = std::move(text)] {
      for (const auto& peer : self->peers) peer->send(text);
    });
  }

  // From any thread but the network thread: waits until every page's frames so far were written,
  // or until `deadline`.
  void wait_sent(std::chrono::steady_clock::time_point deadline) {
    // The question is posted behind the broadcasts made before it, so their frames are counted. On
    // the network thread the wait would block the very thread that has to answer.
    for (;;) {
      auto answer = std::make_shared<std::promise<bool>>();
      auto sent = answer->get_future();
      asio::post(io, [self = shared_from_this(), answer] {
        answer->set_value(
            std::all_of(self->peers.begin(), self->peers.end(), [](const auto& peer) { return peer->sent(); }));
      });
      if (sent.wait_until(deadline) != std::future_status::ready || sent.get()) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> bridge(websocket::stream<beast::tcp_stream> ws, std::string protocol_token);
  void call(const std::shared_ptr<Peer>& peer, const json::Value& message);
};

namespace {

using State = WebShell::State;

template <class Body>
http::response<http::string_body> plain(const http::request<Body>& request, http::status status) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

http::response<http::string_body> from_page(const PageResponse& page, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(page.status), version};
  if (!page.mime.empty()) response.set(http::field::content_type, page.mime);
  for (const auto& [name, value] : page.headers) response.set(name, value);
  response.body() = page.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// The token from "quorvel.<token>" among the offered subprotocols.
std::string token_protocol(std::string_view offered) {
  // Of "chat, quorvel.ab12" the first piece is passed over and the second, freed of its spaces,
  // gives "ab12". The first piece with the prefix counts; without one the result is empty.
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    std::string_view item = offered.substr(0, comma);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    if (item.starts_with(kTokenProtocolPrefix)) return std::string(item.substr(kTokenProtocolPrefix.size()));
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return {};
}

// The value of "token" in the query of a request target, empty without one. A recording's address
// carries it because <audio> can send no header of the page's choosing.
std::string_view query_token(std::string_view target) {
  // "/asset/a.wav?x=1&token=ab12#t" gives "ab12". The value isn't percent-decoded, which
  // hexadecimal digits don't need, and the view is good only as long as the target's text.
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Turns events into frames for the pages. It holds the State weakly, so events sent after the
// shell is gone are dropped.
class SocketEvents final : public EventSink {
 public:
  explicit SocketEvents(std::weak_ptr<State> state) : state_(std::move(state)) {}
  void emit(std::string_view event, const json::Ordered& payload) override {
    const auto state = state_.lock();
    if (!state) return;
    json::Ordered message = json::Ordered::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    state->broadcast(json::write(message));
  }
  void flush(std::chrono::milliseconds limit) override {
    if (const auto state = state_.lock()) state->wait_sent(std::chrono::steady_clock::now() + limit);
  }

 private:
  std::weak_ptr<State> state_;
};

}  // namespace

asio::awaitable<void> State::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> State::serve(tcp::socket socket) {
  boost::system::error_code peer_error;
  const auto peer = socket.remote_endpoint(peer_error);
  if (peer_error || !loopback_peer(peer.address().to_string())) {
    log::warn("web_shell_peer_refused", {}, "WEB_SHELL_PEER_REFUSED");
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, since a read may take in bytes of the next one; the parser is new for
  // each.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    // Set anew for each request: the 30 seconds cover the idle wait on a kept connection, the
    // reading and the writing of the answer.
    stream.expires_after(kRequestTimeout);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (read_error) co_return;
    http::request<http::string_body> request = parser.release();
    const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
    http::response<http::string_body> response;
    if (!own_host(host, port)) {
      response = plain(request, http::status::forbidden);
    } else if (websocket::is_upgrade(request)) {
      const std::string_view origin(request[http::field::origin].data(), request[http::field::origin].size());
      const std::string_view target(request.target().data(), request.target().size());
      // A WebSocket isn't held back by the browser's same-origin rule, so the server has to
      // compare the origin itself.
      if (target != kBridgePath || !own_origin(origin, port)) {
        log::warn("web_shell_bridge_refused", {}, "WEB_SHELL_ORIGIN_REFUSED");
        response = plain(request, http::status::forbidden);
      } else {
        const std::string offered(request[http::field::sec_websocket_protocol]);
        std::string protocol_token = token_protocol(offered);
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.read_message_max(kMaxMessage);
        // A browser gives up the connection if the answer names none of the subprotocols it
        // offered, so the one with the token is echoed. It isn't checked yet; bridge does that.
        if (!protocol_token.empty()) {
          const std::string protocol = std::string(kTokenProtocolPrefix) + protocol_token;
          ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& answer) {
            answer.set(http::field::sec_websocket_protocol, protocol);
          }));
        }
        // The stream's own 30-second limit would end a long-lived socket; the WebSocket layer's
        // timeouts take its place.
        beast::get_lowest_layer(ws).expires_never();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(use_awaitable));
        if (accept_error) co_return;
        co_await bridge(std::move(ws), std::move(protocol_token));
        co_return;
      }
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response = plain(request, http::status::method_not_allowed);
    } else {
      const std::string_view target(request.target().data(), request.target().size());
      PageResponse page;
      try {
        if (target.starts_with(kAssetPrefix)) {
          std::string_view encoded = target.substr(kAssetPrefix.size());
          encoded = encoded.substr(0, encoded.find_first_of("?#"));
          // Recordings need the token, checked before the path is even decoded; the page's own
          // files are served without it.
          if (token_matches(query_token(target), token)) {
            page = recordings->serve(encoded, std::string_view(request[http::field::range]));
          } else {
            log::warn("web_shell_asset_refused", {}, "WEB_SHELL_TOKEN_REFUSED");
            page = {403, "text/plain; charset=utf-8", "", {}};
          }
        } else {
          page = page_response(target, csp);
        }
      } catch (const std::exception& error) {
        log::error("page_request_failed", {}, failure_code(error));
        page = {500, "text/plain; charset=utf-8", "", {}};
      }
      response = from_page(page, request.version(), request.keep_alive());
      // Cleared after from_page has set Content-Length, so a HEAD answer still states the size a
      // GET would have.
      if (request.method() == http::verb::head) response.body().clear();
    }
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(use_awaitable));
    if (write_error || !response.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> State::bridge(websocket::stream<beast::tcp_stream> ws, std::string protocol_token) {
  auto peer = std::make_shared<Peer>(std::move(ws));
  beast::flat_buffer buffer;
  // A page proves itself either by the token in the subprotocol or by the one in its first
  // message. A wrong subprotocol token closes the socket without a second try; until a token
  // matches, the peer isn't in peers and gets no events.
  bool authenticated = token_matches(protocol_token, token);
  if (!protocol_token.empty() && !authenticated) {
    log::warn("web_shell_token_refused", {}, "WEB_SHELL_TOKEN_REFUSED");
    co_await peer->ws().async_close(websocket::close_code::policy_error, asio::as_tuple(use_awaitable));
    co_return;
  }
  if (!authenticated) {
    // The first message must carry the token, and soon.
    asio::steady_timer deadline(io, kAuthTimeout);
    // When the time is up the socket is closed, which makes the pending read fail and ends the
    // coroutine; a cancelled timer arrives with an error and does nothing.
    deadline.async_wait([peer](beast::error_code error) {
      if (!error) beast::get_lowest_layer(peer->ws()).close();
    });
    auto [error, read] = co_await peer->ws().async_read(buffer, asio::as_tuple(use_awaitable));
    deadline.cancel();
    if (error) co_return;
    std::string presented;
    try {
      const json::Value first = json::parse(beast::buffers_to_string(buffer.data()));
      if (first.is_object() && first.contains("token") && first["token"].is_string())
        presented = first["token"].get<std::string>();
    } catch (const Failure&) {}
    buffer.consume(buffer.size());
    if (!token_matches(presented, token)) {
      log::warn("web_shell_token_refused", {}, "WEB_SHELL_TOKEN_REFUSED");
      co_await peer->ws().async_close(websocket::close_code::policy_error, asio::as_tuple(use_awaitable));
      co_return;
    }
  }
  peers.insert(peer);
  log::info("web_shell_page_connected");
  for (;;) {
    auto [error, read] = co_await peer->ws().async_read(buffer, asio::as_tuple(use_awaitable));
    if (error) break;
    json::Value message;
    // Text that isn't valid JSON becomes null, which call ignores, so one bad message doesn't cost
    // the page its connection.
    try {
      message = json::parse_last_key_wins(beast::buffers_to_string(buffer.data()));
    } catch (const Failure&) { message = nullptr; }
    buffer.consume(buffer.size());
    call(peer, message);
  }
  // A write under way can keep the peer alive past this point; once closed, it takes no more
  // frames.
  peer->close();
  peers.erase(peer);
}

// A message needs an id, which may be of any JSON type and comes back unchanged in the reply, and
// a cmd that is a string; others are dropped without an answer.
void State::call(const std::shared_ptr<Peer>& peer, const json::Value& message) {
  if (!message.is_object() || !message.contains("id") || !message.contains("cmd") || !message["cmd"].is_string())
    return;
  const json::Value id = message["id"];
  const std::string name = message["cmd"].get<std::string>();
  const json::Value args = message.contains("args") ? message["args"] : json::Value::object();
  std::weak_ptr<Peer> target = peer;
  // Builds the text on the thread that calls it and posts the sending to the network thread, where
  // the peer's queue lives. The peer is held weakly, so an answer that comes after the page has
  // left is dropped.
  auto reply = [self = shared_from_this(), target, id](commands::Answer answer) {
    json::Ordered out = answer_json(answer);
    out["id"] = id;
    asio::post(self->io, [target, text = json::write(out)] {
      if (const auto p = target.lock()) p->send(text);
    });
  };
  main_thread->post_main([self = shared_from_this(), name, args, reply = std::move(reply)]() mutable {
    // Names with "plugin:" are answered here, without the dispatcher; one for which shell_command
    // has no answer gets command_not_found.
    if (name.starts_with("plugin:")) {
      const auto answer = shell_command(name, args);
      reply(answer ? *answer : commands::Answer{false, commands::command_not_found(name)});
      return;
    }
    self->dispatcher->dispatch(name, args.is_object() ? json::write(args) : std::string("null"), std::move(reply));
  });
}

WebShell::WebShell(WebShellOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

// Main-thread work is stopped first, then the network thread is stopped and joined, and only then
// is the application released. Where run() already joined the thread, or never started it, the
// join is skipped.
WebShell::~WebShell() {
  if (state_->main_thread) state_->main_thread->stop();
  state_->io.stop();
  if (state_->network.joinable()) state_->network.join();
  if (state_->app) g_object_unref(state_->app);
}

bool WebShell::claim_instance(const std::vector<std::string>& urls) {
  state_->urls = urls;
  state_->app = g_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_HANDLES_OPEN);
  return claim_primary(state_->app, urls);
}

ShellSurfaces WebShell::surfaces(const std::filesystem::path& recordings) {
  state_->main_thread = std::make_shared<GlibMainThread>();
  state_->recordings = std::make_shared<RecordingScope>(recordings);
  ShellSurfaces out;
  out.events = std::make_unique<SocketEvents>(state_);
  out.asset_scope = scope_for_context(state_->recordings);
  out.main_thread = state_->main_thread;
  return out;
}

void WebShell::show_startup_alert(std::string_view code) {
  const storage::StartupAlert alert = storage::startup_alert(code);
  std::fprintf(stderr, "quorvel: %s %s (%.*s)\n", std::string(alert.message).c_str(),
               std::string(alert.informative).c_str(), static_cast<int>(code.size()), code.data());
}

int WebShell::run(CommandDispatcher& dispatcher, const RunHandlers& handlers) {
  State& state = *state_;
  state.dispatcher = &dispatcher;
  state.acceptor.emplace(state.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), state.options.port));
  // With port 0 in the options the system picks one, so the number is read back from the socket.
  // The policy, the origin checks and the address depend on it, so this comes before the network
  // thread starts.
  state.port = state.acceptor->local_endpoint().port();
  const std::string own = "http://127.0.0.1:" + std::to_string(state.port);
  const std::string port = std::to_string(state.port);
  state.csp = content_security_policy("http://127.0.0.1:" + port + "/asset/ http://localhost:" + port + "/asset/",
                                      "ws://127.0.0.1:" + port + " ws://localhost:" + port);
  asio::co_spawn(state.io, state.accept_loop(), asio::detached);
  state.network = std::thread([&io = state.io] { io.run(); });
  // The token is in the fragment, which a browser keeps to itself and doesn't send in the request.
  const std::string address = own + "/#token=" + state.token;
  if (state.options.announce) state.options.announce(address);
  else std::cout << "quorvel: the page is at " << address << std::endl;
  log::info("web_shell_listening", {{"port", std::to_string(state.port)}});

  const int status = run_application(state.app, handlers, state.urls, {});
  state.main_thread->stop();
  // The acceptor and the peers belong to the network thread, so it closes them itself. The task
  // refers to `state` directly, which holds because the thread is joined before run returns.
  asio::post(state.io, [&state] {
    boost::system::error_code ignored;
    state.acceptor->close(ignored);
    for (const auto& peer : state.peers) beast::get_lowest_layer(peer->ws()).close();
    state.peers.clear();
    state.io.stop();
  });
  if (state.network.joinable()) state.network.join();
  return status;
}

}  // namespace quorvel::shell
