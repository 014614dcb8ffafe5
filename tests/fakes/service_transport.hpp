// The fake service's transport: HTTP and WebSocket over plain TCP or TLS with Beast, each request
// answered as ServiceEndpoints says, with the scripted misbehaviour (delays, holds, resets, stalls,
// raw bytes) and the scripted recognition streams. Its coroutines run on the listener's thread and
// hold no reference to the state: they end with the io_context, which the state owns.
// For the fakes' own sources only (fake_service.cpp serves plain TCP, fake_service_tls.cpp TLS).
#pragma once

#include <limits>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "tests/fakes/http_exchange.hpp"
#include "tests/fakes/loopback_listener.hpp"
#include "tests/fakes/service_endpoints.hpp"
#include "tests/fakes/stand_in.hpp"

namespace quorvel::fakes {

// Members are built in declaration order and each needs the ones before it: io refers to the
// listener's io_context, hold_gate runs on io, and the endpoints' origin is made from the
// listener's TLS setting and port. Moving the listener below them would have them read an object
// that does not exist yet.
struct FakeService::State {
  explicit State(const FakeServiceOptions& options) : listener(options.tls, options.port) {}
  LoopbackListener listener;
  asio::io_context& io = listener.io;
  // Held replies wait on this timer, which never expires: release_held() cancels it. Used on the
  // service's thread only.
  asio::steady_timer hold_gate{io, asio::steady_timer::time_point::max()};
  // Tested before waiting on hold_gate. Cancelling a timer wakes only the waits already pending,
  // so a held reply that arrives after the release would otherwise wait without end.
  bool released = false;
  std::shared_ptr<ServiceEndpoints> endpoints = std::make_shared<ServiceEndpoints>(
      std::string(listener.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(listener.port));

  // Reads one client frame and records it; false once the connection is over (or the client closed).
  template <class Stream>
  asio::awaitable<bool> read_client(websocket::stream<Stream>& ws, std::size_t index) {
    beast::flat_buffer buffer;
    // as_tuple turns a failure into a value, so a client that goes away is an ordinary result here
    // and not an exception.
    const auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) {
      endpoints->record_stream(index, [&](RecordedStream& r) {
        // closed is set for a proper WebSocket close alone; ended is set for that and for every
        // other failure, such as a reset, so a test can tell the two apart.
        if (ec == websocket::error::closed) r.closed = true;
        r.ended = true;
      });
      co_return false;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    const bool binary = ws.got_binary();
    endpoints->record_stream(index, [&](RecordedStream& r) {
      if (binary) {
        r.frames.push_back(std::move(data));
        return;
      }
      const auto message = parse_object(data);
      const auto type = message ? string_member(*message, "type") : std::nullopt;
      // The first "start" goes to r.start and stays out of r.texts. A second one, like text that
      // is no JSON object or has no type, lands in r.texts; a finish or cancel is noted in its own
      // member and is listed there as well.
      if (r.start.empty() && type == "start") r.start = data;
      else {
        if (type == "finish") r.finish = data;
        if (type == "cancel") r.cancelled = true;
        r.texts.push_back(std::move(data));
      }
    });
    co_return true;
  }

  template <class Stream>
  asio::awaitable<void> recognition(websocket::stream<Stream>& ws, const RecordedRequest& request) {
    // The steps are this connection's script, and index names its record in the endpoints for
    // every later read_client and read_stream.
    auto [steps, index] = endpoints->open_stream(request);
    // Whether the client has sent `frames` audio frames, its finish or its cancel.
    const auto reached = [&, index = index](std::size_t frames) {
      return endpoints->read_stream(index, [frames](const RecordedStream& r) {
        return r.frames.size() >= frames || r.finish.has_value() || r.cancelled;
      });
    };
    // The script starts only after the client's first frame, whatever it is. From then on frames
    // are read only by the steps that wait for the client and by the loop at the end, so during a
    // sleep or a stall nothing is recorded.
    if (!co_await read_client(ws, index)) co_return;
    auto& socket = beast::get_lowest_layer(ws).socket();
    for (const StreamStep& step : steps) {
      switch (step.kind) {
        case StreamStep::Kind::Send:
        case StreamStep::Kind::SendBinary: {
          // The binary option stays set on the stream until it is changed, so each write sets it
          // anew.
          ws.binary(step.kind == StreamStep::Kind::SendBinary);
          const auto [ec, n] = co_await ws.async_write(asio::buffer(step.text), as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        case StreamStep::Kind::Ping: {
          const auto [ec] = co_await ws.async_ping(websocket::ping_data(step.text), as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        case StreamStep::Kind::Frames:
          // The count is of all audio frames since the start, not since the last step: Frames 3
          // followed by Frames 5 waits for two more. A finish or cancel also ends the wait, so a
          // short recording does not hang the script.
          while (!reached(step.count))
            if (!co_await read_client(ws, index)) co_return;
          break;
        case StreamStep::Kind::Finish:
          // No recording has this many frames, which leaves the finish or the cancel as the only
          // ways out of the wait.
          while (!reached(std::numeric_limits<std::size_t>::max()))
            if (!co_await read_client(ws, index)) co_return;
          break;
        case StreamStep::Kind::Final: {
          const std::string audio = endpoints->read_stream(index, [](const RecordedStream& r) {
            std::string all;
            for (const auto& frame : r.frames) all += frame;
            return all;
          });
          const std::string heard = stand_in_enabled() && !marker_audio(audio) ? stand_in_transcript(audio.size())
                                                                               : words_text(decoded_words(audio));
          // The transcript is escaped by dump(), but step.text is pasted in raw before the closing
          // brace. It must be empty or begin with a comma: ,"x":1 after the transcript hi gives
          // {"type":"final","text":"hi","x":1}.
          const std::string text = R"({"type":"final","text":)" + Json(heard).dump() + step.text + "}";
          ws.binary(false);
          const auto [ec, n] = co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        case StreamStep::Kind::Sleep: {
          asio::steady_timer timer(io, step.delay);
          co_await timer.async_wait(as_tuple(use_awaitable));
          break;
        }
        case StreamStep::Kind::AnswerClose:
          // Beast answers the client's close frame inside the read, so reading until it fails is
          // what completes the closing handshake.
          while (co_await read_client(ws, index)) {}
          co_return;
        case StreamStep::Kind::Close: {
          // Sends the close frame and waits for the client's. The read that fails afterwards is
          // what marks the stream as ended in its record.
          co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
          while (co_await read_client(ws, index)) {}
          co_return;
        }
        case StreamStep::Kind::Reset: reset_connection(socket); co_return;
        case StreamStep::Kind::Fin: {
          boost::system::error_code ignored;
          // Ends the sending side of the TCP connection with no WebSocket close frame, and under
          // TLS no closing alert. The socket is then kept open for a while, so that the client
          // meets a bare end of stream and not a reset.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          asio::steady_timer timer(io, std::chrono::seconds(30));
          co_await timer.async_wait(as_tuple(use_awaitable));
          co_return;
        }
        case StreamStep::Kind::RawBytes: {
          const auto [ec, n] =
              co_await asio::async_write(ws.next_layer(), asio::buffer(step.text), as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        case StreamStep::Kind::Stall: {
          // Keeps the connection open and silent: nothing is read or sent while this timer runs.
          asio::steady_timer timer(io, std::chrono::hours(1));
          co_await timer.async_wait(as_tuple(use_awaitable));
          co_return;
        }
      }
    }
    // The script is over: keep recording until the client goes.
    while (co_await read_client(ws, index)) {}
  }

  // ---- connections ----

  template <class Stream>
  static asio::awaitable<void> echo(websocket::stream<Stream>& ws) {
    for (;;) {
      // A fresh buffer per message; async_read appends, so a shared one would carry earlier
      // messages into the next echo.
      beast::flat_buffer buffer;
      const auto [ec, read] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      if (ec) co_return;
      const std::string data = beast::buffers_to_string(buffer.data());
      // "close:CODE:REASON" asks the service to close the connection itself.
      if (!ws.got_binary() && data.starts_with("close:")) {
        // Position 6 is just past "close:". In "close:4001:bye" the next colon is at 10, which
        // gives the code 4001 and the reason "bye"; in "close:4001" there is none, so the rest is
        // the code and the reason stays empty.
        const auto colon = data.find(':', 6);
        websocket::close_reason reason;
        reason.code = static_cast<std::uint16_t>(std::stoi(data.substr(6, colon - 6)));
        if (colon != std::string::npos) reason.reason = data.substr(colon + 1);
        co_await ws.async_close(reason, as_tuple(use_awaitable));
        // Read until the peer answers the close.
        for (;;) {
          beast::flat_buffer rest;
          const auto [closed, n] = co_await ws.async_read(rest, as_tuple(use_awaitable));
          if (closed) co_return;
        }
      }
      // Echoes in the kind the message came in, text or binary.
      ws.binary(ws.got_binary());
      const auto [write_error, written] = co_await ws.async_write(asio::buffer(data), as_tuple(use_awaitable));
      if (write_error) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::string server_name = {}) {
    // One request per connection: each path below ends the coroutine after its answer. A request
    // that cannot be read gets no answer.
    const auto read = co_await read_request(stream);
    if (!read) co_return;
    const HttpRequest& message = *read;
    RecordedRequest request = record_of(message);
    request.server_name = std::move(server_name);
    // The reply is fixed here, before any delay or hold, so changing the script while this request
    // waits does not alter its answer.
    const Reply reply = endpoints->reply_for(request);

    auto& socket = beast::get_lowest_layer(stream).socket();
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io, reply.delay);
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
    // Comes after the delay, so a reply with both waits for the delay first and then for the
    // release. The misbehaviour below is held back in the same way.
    if (reply.held && !released) co_await hold_gate.async_wait(as_tuple(use_awaitable));
    if (reply.action == Reply::Action::Reset) {
      reset_connection(socket);
      co_return;
    }
    if (reply.action == Reply::Action::Raw) {
      // The body is the whole answer, sent without a status line or headers of our own; the
      // shutdown then shows the client the end of the stream.
      co_await asio::async_write(stream, asio::buffer(reply.body), as_tuple(use_awaitable));
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (reply.action == Reply::Action::Stall) {
      asio::steady_timer timer(io, std::chrono::hours(1));
      co_await timer.async_wait(as_tuple(use_awaitable));
      co_return;
    }
    // A WebSocket request whose scripted reply has another status falls through to the plain HTTP
    // answer, which is how an upgrade is refused.
    if (request.websocket && reply.status == 101) {
      // Wraps the stream by reference, so the caller keeps owning it. The request has already been
      // read off the wire and is therefore handed to async_accept.
      websocket::stream<Stream&> ws(stream);
      const auto [accept_error] = co_await ws.async_accept(message, as_tuple(use_awaitable));
      if (accept_error) co_return;
      // 64 MiB, above Beast's default of 16 MiB; a larger message fails the read and so ends the
      // stream.
      ws.read_message_max(64 * 1024 * 1024);
      if (request.path == "/v1/asr/stream") co_await recognition(ws, request);
      else co_await echo(ws);
      co_return;
    }
    HttpResponse response = response_of(reply, message.version());
    // A write error is dropped: the client may have gone, and the connection ends here either way.
    co_await http::async_write(stream, response, as_tuple(use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A TLS connection: the handshake, then serve() (fake_service_tls.cpp).
  asio::awaitable<void> serve_tls(tcp::socket socket);
};

}  // namespace quorvel::fakes
