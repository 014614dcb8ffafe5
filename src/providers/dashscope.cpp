/*
 * Runs one realtime recognition task over a WebSocket as a single event loop. Separate tasks read
 * the socket, wait out the start timer and, once the server has started the task, take the
 * caller's commands; they post into one event channel, so the loop alone touches the transcript
 * state. Commands are taken one per permit, and the loop grants the next permit only after the
 * previous audio has been sent. The loop ends by returning the text on "task-finished" or by
 * throwing, and leaving the scope aborts the tasks.
 */
#include "src/providers/dashscope.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/net/endpoint.hpp"
#include "src/providers/providers.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;

// The exchange's sources, each read by its own coroutine into one event channel.
struct StartTimerFired {};
struct SocketEvent {
  std::optional<net::Frame> frame;  // empty: the read failed or the stream ended
};
struct CommandEvent {
  std::optional<StreamCommand> command;  // empty: every sender is gone
};
using Event = std::variant<StartTimerFired, SocketEvent, CommandEvent>;

// Refuses control characters except tab, CR and LF among them, so a key cannot end its header line
// and begin another. The unsigned type matters: with a signed char, bytes from 0x80 up would be
// negative and fail the `< 0x20` test.
bool header_value_ok(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Aborts the exchange's tasks on a return as well as on a throw; otherwise a reader waiting on the
// socket, the timer or a permit could outlive the exchange.
struct Readers {
  std::vector<runtime::Task<void>> tasks;
  ~Readers() {
    for (auto& task : tasks) task.abort();
  }
};

}  // namespace

asio::awaitable<net::WebSocket> connect_provider(const settings::Provider& provider, std::string_view key,
                                                 const ProviderTransport& transport) {
  // The parsed endpoint is dropped: the call only gives a malformed URL its own code before a
  // connection is tried.
  try {
    net::parse_endpoint(provider.base_url, net::Protocol::WebSocket);
  } catch (const Failure&) { rethrow_as("PROVIDER_URL_INVALID"); }
  if (!header_value_ok(key)) throw Failure("PROVIDER_KEY_INVALID");
  net::WebSocketOptions options;
  options.handshake_timeout = std::chrono::seconds(provider.timeout_seconds);
  options.extra_ca_pem = transport.extra_ca_pem;
  try {
    co_return co_await net::WebSocket::connect(
        provider.base_url, {net::Header{"authorization", "Bearer " + std::string(key), true}}, std::move(options));
  } catch (const Failure& failure) {
    // Only a timeout keeps its meaning; every other Failure of the connect becomes one general
    // code.
    rethrow_as(failure.code() == net::kTimeout ? "PROVIDER_CONNECTION_TIMEOUT" : "PROVIDER_CONNECTION_FAILED");
  }
}

json::Value start_frame(std::string_view task_id, std::string_view model, const std::optional<std::string>& hint) {
  json::Value parameters{{"format", "pcm"}, {"sample_rate", 16000}, {"disfluency_removal_enabled", false}};
  if (hint) parameters["language_hints"] = json::Value::array({*hint});
  return json::Value{{"header", {{"action", "run-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
                     {"payload",
                      {{"task_group", "audio"},
                       {"task", "asr"},
                       {"function", "recognition"},
                       {"model", model},
                       {"parameters", std::move(parameters)},
                       {"input", json::Value::object()}}}};
}

json::Value finish_frame(std::string_view task_id) {
  return json::Value{{"header", {{"action", "finish-task"}, {"task_id", task_id}, {"streaming", "duplex"}}},
                     {"payload", {{"input", json::Value::object()}}}};
}

SentenceUpdate sentence_of(const json::Value& message) {
  SentenceUpdate update;
  // The first pointer that holds a string wins, even an empty one; a value of another type is
  // passed over and the next place is tried.
  for (const char* pointer :
       {"/payload/output/sentence/text", "/payload/output/text", "/payload/output/transcription/text"}) {
    const auto* text = json::find_at(message, pointer);
    if (text && text->is_string()) {
      update.text = text->get<std::string>();
      break;
    }
  }
  // "end" is looked at only when "sentence_end" is absent. A "sentence_end" that is not a boolean
  // counts as false and does not fall back.
  const auto* end = json::find_at(message, "/payload/output/sentence/sentence_end");
  if (!end) end = json::find_at(message, "/payload/output/sentence/end");
  update.end = end && end->is_boolean() && end->get<bool>();
  return update;
}

asio::awaitable<std::string> dashscope(std::string key, settings::Provider provider,
                                       runtime::Receiver<StreamCommand> commands, runtime::Sender<PartialText> partials,
                                       std::optional<std::string> hint, ProviderTransport transport) {
  const auto executor = co_await asio::this_coro::executor;
  net::WebSocket socket = co_await connect_provider(provider, key, transport);
  const std::string task_id = uuid::hyphenated(uuid::random_v4());
  co_await socket.send_text(json::write(start_frame(task_id, provider.model, hint)));

  auto [events, inbox] = runtime::unbounded_channel<Event>();
  // The command reader takes one command per permit, so commands stay in their channel until the
  // exchange can send them.
  auto [permit, permits] = runtime::unbounded_channel<bool>();
  // Declared after the channels and the socket, so it is destroyed before them and the tasks are
  // aborted first.
  Readers readers;
  readers.tasks.push_back(runtime::spawn(executor, [socket, events]() mutable -> asio::awaitable<void> {
    for (;;) {
      std::optional<net::Frame> frame;
      // A failed read leaves `frame` empty and is posted like the end of the stream, so the loop
      // handles both in one place.
      try {
        frame = co_await socket.read();
      } catch (const Failure&) {}
      // Worked out before the frame is moved into the event, since its content cannot be relied on
      // afterwards.
      const bool ended = !frame || frame->kind == net::FrameKind::Close;
      events.try_send(SocketEvent{std::move(frame)});
      if (ended) co_return;
    }
  }));
  readers.tasks.push_back(
      runtime::spawn(executor, [events, limit = provider.timeout_seconds]() -> asio::awaitable<void> {
        // The limit starts only after the connection is open and "run-task" is sent. With a
        // timeout of 10 seconds the handshake may take 10, and "task-started" may then take
        // another 10.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(limit));
        co_await timer.async_wait(asio::use_awaitable);
        events.try_send(StartTimerFired{});
      }));
  // Only built here. It is spawned on "task-started", so audio that arrives earlier stays in the
  // caller's channel.
  auto command_reader = [commands = std::move(commands), permits = std::move(permits),
                         events]() mutable -> asio::awaitable<void> {
    while (co_await permits.receive()) {
      auto command = co_await commands.receive();
      const bool closed = !command;
      events.try_send(CommandEvent{std::move(command)});
      if (closed) co_return;
    }
  };

  bool started = false;
  bool finishing = false;
  // `committed` holds the finished sentences, `current` the latest text of the open one; a partial
  // is the two joined.
  std::string committed;
  std::string current;
  std::uint64_t revision = 0;
  for (;;) {
    auto event = co_await inbox.receive();
    if (!event) throw Failure("ASR_STREAM_CLOSED");
    if (std::holds_alternative<StartTimerFired>(*event)) {
      // The timer is not stopped when the task starts, so it may still fire later and is then
      // ignored.
      if (!started) throw Failure("PROVIDER_CONNECTION_TIMEOUT");
      continue;
    }
    if (auto* command = std::get_if<CommandEvent>(&*event)) {
      // The senders went away without a Finish, which counts as a cancel.
      if (!command->command) throw Failure("ASR_STREAM_CANCELLED");
      auto& value = command->command->value;
      if (auto* audio = std::get_if<StreamCommand::Audio>(&value)) {
        co_await socket.send_binary(std::string(audio->pcm.begin(), audio->pcm.end()));
        // Granted after the send has completed, so at most one audio command is out of the
        // caller's channel at a time.
        permit.try_send(true);
      } else if (std::holds_alternative<StreamCommand::Finish>(value)) {
        // No permit follows a Finish, so the reader takes no further command, and a caller
        // dropping its sender now does not cancel the wait for the final text.
        finishing = true;
        co_await socket.send_text(json::write(finish_frame(task_id)));
      } else {
        throw Failure("ASR_STREAM_CANCELLED");
      }
      continue;
    }
    auto& frame = std::get<SocketEvent>(*event).frame;
    if (!frame || frame->kind == net::FrameKind::Close) throw Failure("ASR_STREAM_CLOSED");
    if (frame->kind != net::FrameKind::Text) continue;
    json::Value message;
    try {
      message = json::parse(frame->data);
    } catch (const Failure&) { rethrow_as("ASR_RESPONSE_INVALID"); }
    const auto* name = json::find_at(message, "/header/event");
    // A missing or non-string event gives an empty name, which matches no branch below, so the
    // message is ignored like an unknown event.
    const std::string event_name = name && name->is_string() ? name->get<std::string>() : std::string();
    if (event_name == "task-started") {
      // A repeated "task-started" must not get in here: `command_reader` is moved from by the
      // first one.
      if (!started && !finishing) {
        started = true;
        readers.tasks.push_back(runtime::spawn(executor, std::move(command_reader)));
        permit.try_send(true);
      }
      started = true;
    } else if (event_name == "result-generated") {
      SentenceUpdate update = sentence_of(message);
      if (!update.text) continue;
      // Replaces the open sentence instead of adding to it. With "One. " committed, the updates
      // "Tw" and then "Two." with the end flag give the partials "One. Tw" and "One. Two.", and
      // "Two." joins `committed`.
      current = std::move(*update.text);
      if (update.end) {
        committed += current;
        current.clear();
        // Finished sentences are never taken back: past the reply limit no final can pass.
        if (committed.size() > kMaxReplyTextBytes) throw Failure("PROVIDER_RESPONSE_INVALID");
      }
      ++revision;
      partials.try_send(PartialText{revision, committed + current});
    } else if (event_name == "task-finished") {
      // `current` is included because the last sentence may have come without its end flag. Its
      // length is checked only here, and a blank transcript fails.
      co_return bounded_text(committed + current);
    } else if (event_name == "task-failed") {
      throw Failure("PROVIDER_REQUEST_FAILED");
    }
  }
}

}  // namespace quorvel::providers
