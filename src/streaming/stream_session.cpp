/*
 * Carries PCM from a queue of commands to one final text. StreamingAsrSession::begin spawns a task
 * that picks a route from the settings; the task takes commands and an overflow flag, gives out
 * partial texts on a channel, and delivers its outcome through a oneshot that finish_with_timeout
 * awaits after queuing Finish. On the service route small reader coroutines turn frames, commands,
 * overflow and a timer into events for a single loop, so the loop's own state needs no lock, while
 * the receipt shared with the session is guarded by its mutex. A replay holds its commands back
 * until the service has admitted it.
 */
#include "src/streaming/stream_session.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/diagnostics/trace.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/timeout.hpp"
#include "src/settings/selection.hpp"
#include "src/streaming/asr_codes.hpp"
#include "src/streaming/long_dictation.hpp"
#include "src/streaming/stream_connection.hpp"
#include "src/streaming/stream_parts.hpp"

namespace quorvel::streaming {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using recognition::Route;

// Taken off the acknowledged maximum. That maximum must exceed kSmallestBudget, so the least even
// one, 176,002, still leaves 16,002 usable bytes.
constexpr std::uint64_t kReserveBytes = 160'000;
constexpr std::uint64_t kSmallestBudget = 176'000;

struct ModelBudget {
  std::string_view model;
  std::uint64_t largest;
};
// The largest maximum accepted for each model. A replay resolved to a model not listed here fails
// with ASR_BUDGET_INVALID.
constexpr std::array<ModelBudget, 3> kModelBudgets = {{{"fun-asr-realtime", 7'840'000},
                                                       {"qwen3-asr-flash-realtime", 2'080'000},
                                                       {"qwen-audio-3.0-asr-flash-streaming", 5'920'000}}};

// Everything the task owns.
struct TaskInputs {
  // Its presence, not its value, selects budget mode in service_route.
  std::optional<std::uint64_t> replay_bytes;
  std::vector<std::string> terms;
  settings::DictationSettings settings;
  recognition::Recognizer recognizer;
  StreamTimings timings;
  // Shared so that the command reader can co-own the single receiver; local_route moves the
  // receiver out instead.
  std::shared_ptr<runtime::Receiver<StreamCommand>> commands;
  runtime::WatchReceiver<bool> overflow;
  runtime::Sender<PartialText> partials;
  std::shared_ptr<StreamReceipt> receipt;
  // Sent in the upgrade headers, whereas session_id goes into the start message; begin draws them
  // separately.
  std::string request_id;
  std::string session_id;
  std::uint64_t task_id = 0;  // the dictation's, for the phase traces
};

// Absent, non-integer and negative values all give nullopt. Unsigned numbers are read first,
// because one above the signed 64-bit range would not survive the signed read.
std::optional<std::uint64_t> non_negative(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Just a JSON true counts; a missing member, 1 or "true" reads as false, so a confirmation has to
// be explicit.
bool is_true(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Compares the setting in its written JSON form, hence the quotes inside the literals. Other
// languages give an empty string, and start_message then leaves the member out.
std::string language_hint(settings::DictationLanguage language) {
  const std::string name = json::write(json::encode(language));
  if (name == "\"zh-CN\"") return "zh";
  if (name == "\"en-US\"") return "en";
  return {};
}

// ---- the service route ----

// One event of the stream loop; each source has its own reader coroutine.
struct Event {
  enum class Kind { Command, Frame, FrameError, Overflow, Admission } kind = Kind::Command;
  std::optional<StreamCommand> command;  // empty: the command channel closed
  // Filled for Kind::Frame; error is filled for Kind::FrameError.
  net::Frame frame;
  std::exception_ptr error;
};

using Events = runtime::Sender<Event>;

// Hands over a Close frame or a read error before ending, so the loop learns why the frames
// stopped. The next read waits until the last event has been accepted.
asio::awaitable<void> read_frames(net::WebSocket ws, Events events) {
  for (;;) {
    Event event;
    try {
      event.kind = Event::Kind::Frame;
      event.frame = co_await ws.read();
    } catch (...) {
      event.kind = Event::Kind::FrameError;
      event.error = std::current_exception();
    }
    const bool last = event.kind == Event::Kind::FrameError || event.frame.kind == net::FrameKind::Close;
    co_await events.send(std::move(event));
    if (last) co_return;
  }
}

// Takes a command only after the last one was handed over, so when sending is slow the backlog
// stays in the bounded command channel, where the sink can notice it is full. A closed channel is
// passed on as an empty command, then the reader ends.
asio::awaitable<void> read_commands(std::shared_ptr<runtime::Receiver<StreamCommand>> commands, Events events) {
  for (;;) {
    Event event;
    event.kind = Event::Kind::Command;
    event.command = co_await commands->receive();
    const bool last = !event.command;
    co_await events.send(std::move(event));
    if (last) co_return;
  }
}

asio::awaitable<void> watch_overflow(runtime::WatchReceiver<bool> overflow, Events events) {
  for (;;) {
    // A change back to false is ignored, but a flag whose owner has gone counts as an overflow.
    const bool alive = co_await overflow.changed();
    if (!alive || overflow.get()) break;
  }
  co_await events.send(Event{Event::Kind::Overflow, {}, {}, {}});
}

// Fires once and does not know whether admission has happened; the loop decides that when the
// event arrives.
asio::awaitable<void> admission_timer(std::chrono::milliseconds limit, Events events) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  co_await events.send(Event{Event::Kind::Admission, {}, {}, {}});
}

// The reader tasks of one loop and the connection; all stopped when the loop ends. The frame
// reader is never aborted in the middle of a read: dropping the connection ends its read, and its
// next hand-over finds the loop gone.
struct Readers {
  net::WebSocket ws;
  std::vector<runtime::Task<void>> tasks;  // commands, overflow, admission timer
  // Runs on the loop's return and on each throw alike, so no exit path has to stop the readers
  // itself.
  ~Readers() {
    ws.abort();
    for (auto& task : tasks) task.abort();
  }
};

struct Connection {
  // Counts audio messages and becomes last_sequence in the finish message; bytes_sent is kept for
  // replays alone.
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  // Zero means no partial has been passed on yet, so the first one needs a revision of at least 1.
  std::uint64_t last_revision = 0;
  bool finish_sent = false;
  // Together with budget this forms the admission of a replay; live dictation does not wait for
  // either.
  bool provider_accepted = false;
  std::optional<LiveBudget> budget;
};

// Checks permission, connects, sends the start message, then handles events one at a time until a
// final text returns or a Failure is thrown. `in` belongs to the awaiting run_streaming, whose
// frame outlives this one.
asio::awaitable<std::string> service_route(TaskInputs& in) {
  const GatewayClient& client = in.recognizer.gateway();
  co_await client.require_cloud_dictation();
  const std::string url = stream_url(client.origin());
  const bool replay = in.replay_bytes.has_value();
  net::WebSocket socket = co_await connect_stream(
      client, in.timings,
      StreamConnectRequest{url, in.request_id, recognition::supports_wav_fallback(in.settings), replay, in.task_id});
  Readers readers{socket, {}};
  const auto limit = in.timings.send_limit;
  // Sent before any command is read, so it precedes all audio.
  co_await send_stream_message(socket, start_message(in.settings, in.terms, in.session_id, replay), false, limit);
  diagnostics::task_event(in.task_id, diagnostics::TaskPhase::Upload, diagnostics::outcome::kStart);

  auto executor = co_await asio::this_coro::executor;
  auto [events, incoming] = runtime::channel<Event>(1);
  const auto start = [&](auto work) { readers.tasks.push_back(runtime::spawn(executor, std::move(work))); };
  // Left out of readers.tasks so that the destructor does not abort it. It owns copies of the
  // socket and the sender, since it may run on briefly after this coroutine has ended.
  runtime::spawn(executor, [socket, events]() { return read_frames(socket, events); });
  start([overflow = in.overflow, events]() { return watch_overflow(overflow, events); });
  bool commands_started = false;
  // Called by whichever message completes the admission and again by later status messages. The
  // flag keeps it to one reader; two would compete for commands and could reorder the audio.
  const auto start_commands = [&] {
    if (commands_started) return;
    commands_started = true;
    start([commands = in.commands, events]() { return read_commands(commands, events); });
  };
  // A replay's audio waits in its channel until admission, which also guarantees that state.budget
  // is set when the first Audio command is handled. Live audio flows at once.
  if (replay) start([limit = in.timings.admission_limit, events]() { return admission_timer(limit, events); });
  else start_commands();

  Connection state;
  const auto admitted = [&] { return state.budget.has_value() && state.provider_accepted; };
  for (;;) {
    auto next = co_await incoming.receive();
    if (!next) throw Failure("ASR_STREAM_CLOSED");
    Event& event = *next;
    switch (event.kind) {
      case Event::Kind::Admission:
        // The timer keeps running after admission, so its event is then simply ignored.
        if (!admitted()) throw Failure("ASR_BUDGET_TIMEOUT");
        break;
      case Event::Kind::Overflow: throw Failure("ASR_STREAM_BACKPRESSURE");
      // Rethrown so that websocket_failure can map it as a failure of an open connection (false),
      // unlike the handshake failures in connect_stream's file (true).
      case Event::Kind::FrameError: try { std::rethrow_exception(event.error);
        } catch (...) { websocket_failure(false); }
      case Event::Kind::Command: {
        if (!event.command) throw Failure("ASR_STREAM_CLOSED");
        auto& command = event.command->value;
        if (auto* audio = std::get_if<StreamCommand::Audio>(&command)) {
          // The finish message has already stated the number of audio messages, so later audio is
          // dropped.
          if (state.finish_sent) break;
          if (replay) {
            const std::uint64_t size = audio->pcm.size();
            // A sum past 64 bits is held at the maximum, which exceeds any budget, instead of
            // wrapping to a small number. With 1,000,000 usable bytes and 998,400 sent, a chunk of
            // 3,200 makes 1,001,600 and fails before any of it leaves.
            const std::uint64_t total = state.bytes_sent > std::numeric_limits<std::uint64_t>::max() - size
                                            ? std::numeric_limits<std::uint64_t>::max()
                                            : state.bytes_sent + size;
            if (total > state.budget->usable_bytes) throw Failure("FILE_SEGMENT_BUDGET_CHANGED");
            state.bytes_sent = total;
          }
          // One command becomes one binary message, and it is counted after the send has
          // succeeded.
          co_await send_stream_message(socket, std::string(audio->pcm.begin(), audio->pcm.end()), true, limit);
          if (state.frames_sent < std::numeric_limits<std::uint64_t>::max()) ++state.frames_sent;
        } else if (std::holds_alternative<StreamCommand::Finish>(command)) {
          // A repeated Finish is ignored, so the service gets a single finish message.
          if (state.finish_sent) break;
          state.finish_sent = true;
          json::Ordered finish;
          // After three audio messages this is 3; without audio it is 0.
          finish["last_sequence"] = state.frames_sent;
          finish["type"] = "finish";
          co_await send_stream_message(socket, json::write(finish), false, limit);
          diagnostics::task_event(in.task_id, diagnostics::TaskPhase::Upload, diagnostics::outcome::kComplete);
        } else {
          // A failed send must not replace ASR_STREAM_CANCELLED as the result, so its error is
          // swallowed; the send limit bounds the delay.
          try {
            co_await send_stream_message(socket, R"({"type":"cancel"})", false, limit);
          } catch (...) {}
          throw Failure("ASR_STREAM_CANCELLED");
        }
        break;
      }
      case Event::Kind::Frame: {
        // An accepted final leaves this function, so a Close seen here came before one.
        if (event.frame.kind == net::FrameKind::Close) throw Failure("ASR_STREAM_CLOSED");
        // Other frame kinds, JSON that is not an object and unknown message types are passed over;
        // text that does not parse ends the stream.
        if (event.frame.kind != net::FrameKind::Text) break;
        json::Value message;
        try {
          message = json::parse(event.frame.data);
        } catch (...) { rethrow_as("ASR_STREAM_RESPONSE_INVALID"); }
        if (!message.is_object()) break;
        const auto type_it = message.find("type");
        if (type_it == message.end() || !type_it->is_string()) break;
        const std::string& kind = type_it->get_ref<const std::string&>();
        if (kind == "partial") {
          // A missing or malformed revision reads as 0 and is therefore dropped below.
          const std::uint64_t revision = non_negative(message, "revision").value_or(0);
          const auto text_it = message.find("text");
          const std::string text = text_it != message.end() && text_it->is_string()
                                       ? trim_unicode(text_it->get_ref<const std::string&>())
                                       : "";
          // Revisions 1, 3, 2 pass on 1 and 3. An empty text does not raise last_revision, so the
          // same revision may still arrive with words.
          if (revision > state.last_revision && !text.empty()) {
            state.last_revision = revision;
            // The result is ignored: recognition goes on even when nobody listens for partials.
            in.partials.try_send(PartialText{revision, text});
          }
        } else if (kind == "started") {
          if (!replay) break;
          // A second acknowledgement is refused, so the budget cannot change once audio may have
          // been sent.
          if (state.budget) throw Failure("ASR_BUDGET_INVALID");
          LiveBudget budget = acknowledged_budget(message);
          // Compares the declared size of the whole segment before any audio flows; the check per
          // chunk catches a caller that sends more than it declared.
          if (*in.replay_bytes > budget.usable_bytes) throw Failure("FILE_SEGMENT_BUDGET_CHANGED");
          {
            MutexLock lock(in.receipt->mutex);
            in.receipt->resolved_model = budget.resolved_model;
          }
          state.budget = std::move(budget);
          // The budget and the provider's acceptance may come in either order; the later one
          // starts the command reader.
          if (admitted()) start_commands();
        } else if (kind == "languageStatus") {
          const auto status = message.find("language_status");
          if (status != message.end() && status->is_object() && is_true(*status, "provider_accepted")) {
            state.provider_accepted = true;
            if (replay && admitted()) start_commands();
          }
        } else if (kind == "error") {
          const auto code_it = message.find("code");
          // Stands for a missing or unknown code, so text from the service does not become a
          // failure code by itself.
          std::string code = "UPSTREAM_FAILED";
          if (code_it != message.end() && code_it->is_string())
            if (const auto known = known_asr_code(code_it->get_ref<const std::string&>())) code = std::string(*known);
          throw Failure(code);
        } else if (kind == "final") {
          const auto text_it = message.find("text");
          if (text_it == message.end() || !text_it->is_string()) throw Failure("ASR_STREAM_RESPONSE_INVALID");
          std::string text = trim_unicode(text_it->get_ref<const std::string&>());
          if (text.empty()) throw Failure("ASR_EMPTY");
          // Live dictation ends at its first final, even before a Finish, and drops the connection
          // without waiting for a closing handshake.
          if (!replay) co_return text;
          // A replay's final counts only after its finish was sent and with an explicit
          // settlement; otherwise the text is not reported.
          if (!state.finish_sent || !is_true(message, "settlement_confirmed"))
            throw Failure("ASR_SETTLEMENT_UNCERTAIN");
          SettleHook hook;
          std::optional<std::string> model;
          {
            // The text is stored before the release check, so it stays in the receipt if that
            // check fails. The hook is copied here and called after the lock is gone, so it may
            // take time or use the receipt without blocking on this mutex.
            MutexLock lock(in.receipt->mutex);
            in.receipt->final_text = text;
            hook = in.receipt->settle_hook;
            model = in.receipt->resolved_model;
          }
          if (hook) hook(text, model);
          // A throw here turns the task's outcome into an error although the hook has already
          // heard the text.
          const bool reset = co_await observe_release(socket, "file_replay", in.timings.release_limit);
          {
            MutexLock lock(in.receipt->mutex);
            in.receipt->release_unreported = reset;
          }
          co_return text;
        }
        break;
      }
    }
  }
}

// ---- the on-device and custom-provider routes ----

asio::awaitable<void> until_overflow(runtime::WatchReceiver<bool> overflow) {
  for (;;) {
    const bool alive = co_await overflow.changed();
    if (!alive || overflow.get()) co_return;
  }
}

// The result of `work`, or "ASR_STREAM_BACKPRESSURE" as soon as the overflow flag rises or goes away.
asio::awaitable<std::string> racing_overflow(asio::awaitable<std::string> work, runtime::WatchReceiver<bool> overflow) {
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one cancels the other coroutine as soon as one completes. order[0] is the index of
  // the first to complete: 0 for the work, 1 for the overflow watch.
  auto [order, work_error, outcome, overflow_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, runtime::detail::capture_async<std::string>(std::move(work)), asio::deferred),
          asio::co_spawn(executor, until_overflow(std::move(overflow)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return runtime::detail::unwrap<std::string>(std::move(*outcome));
  }
  throw Failure("ASR_STREAM_BACKPRESSURE");
}

// Takes audio off the queue and drops it, so the bounded channel keeps draining and raises no
// overflow. It has no successful end: Finish gives ASR_FILE_REQUIRED, a Cancel or a closed channel
// ASR_STREAM_CANCELLED.
asio::awaitable<std::string> without_live_recognition(std::shared_ptr<runtime::Receiver<StreamCommand>> commands) {
  for (;;) {
    auto command = co_await commands->receive();
    if (!command || std::holds_alternative<StreamCommand::Cancel>(command->value))
      throw Failure("ASR_STREAM_CANCELLED");
    if (std::holds_alternative<StreamCommand::Finish>(command->value)) throw Failure("ASR_FILE_REQUIRED");
  }
}

asio::awaitable<std::string> local_route(TaskInputs& in) {
  const local_asr::LocalAsr* local = in.recognizer.local();
  if (!local) throw Failure("LOCAL_MODEL_NOT_READY");
  // The recogniser takes over the receiver; in.commands holds a moved-from one afterwards and must
  // not be read again.
  runtime::Receiver<StreamCommand> commands = std::move(*in.commands);
  co_return co_await local->recognize_stream(in.terms, std::move(commands), in.partials);
}

// Takes the inputs by value, so they live in this frame while the routes work on references to
// them. The service route needs no racing_overflow because its loop has its own overflow reader.
asio::awaitable<std::string> run_streaming(TaskInputs in) {
  switch (recognition::route_of(in.settings)) {
    case Route::OnDevice: co_return co_await racing_overflow(local_route(in), in.overflow);
    case Route::CustomProvider: {
      const settings::Provider& provider = *settings::speech_provider(in.settings);
      if (provider.protocol == "openAiTranscriptions" || provider.protocol == "openAiMultimodalChat")
        co_return co_await racing_overflow(without_live_recognition(in.commands), in.overflow);
      if (!in.recognizer.providers().keys().key(settings::ProviderKind::Speech, provider.id))
        throw Failure("PROVIDER_KEY_REQUIRED");
      // The realtime provider protocol has no client in this build yet.
      throw Failure("ASR_STREAM_UNAVAILABLE");
    }
    // Settings that select the upload route are also streamed when they reach this task.
    case Route::ServiceStream:
    case Route::ServiceUpload: break;
  }
  co_return co_await service_route(in);
}

}  // namespace

std::string trim_unicode(std::string_view text) { return std::string(text::trim(text)); }

asio::awaitable<void> send_stream_message(const net::WebSocket& socket, std::string text, bool binary,
                                          std::chrono::milliseconds limit) {
  // A copy in this frame, so the send does not rest on the caller's reference while it is
  // suspended.
  net::WebSocket ws = socket;
  try {
    if (binary) co_await runtime::with_timeout(ws.send_binary(std::move(text)), limit, "ASR_STREAM_TIMEOUT");
    else co_await runtime::with_timeout(ws.send_text(std::move(text)), limit, "ASR_STREAM_TIMEOUT");
  } catch (const Failure& failure) {
    // The time limit keeps its own code; all else is mapped as a failure of an open connection.
    if (failure.code() == "ASR_STREAM_TIMEOUT") throw;
    websocket_failure(false);
  } catch (...) { websocket_failure(false); }
}

// The closing handshake after a settled final: true when the service reset the connection instead
// of answering. The close frame is sent and the answer read in one call, so every failure of the
// call counts as one of the reading phase.
asio::awaitable<bool> observe_release(net::WebSocket ws, std::string_view path, std::chrono::milliseconds limit) {
  const std::string phase = "close_read";
  std::string category;
  try {
    // 1005 is the WebSocket standard's reserved value for a close without a status code.
    co_await runtime::with_timeout(ws.close(1005), limit, "RELEASE_TIMEOUT");
    co_return false;
  } catch (const Failure& failure) {
    const std::string& code = failure.code();
    // A connection that is already closed or was ended by the peer counts as released. A reset is
    // tolerated too, but reported to the caller as true.
    if (code == net::kSocketClosed || code == net::kPeerEnded) co_return false;
    if (code == net::kPeerReset) {
      log::warn("asr_transport_end", {{"path", path},
                                      {"phase", "close_read"},
                                      {"category", "reset_without_close"},
                                      {"settled_final", "true"},
                                      {"server_release", "unreported"}});
      co_return true;
    }
    // The category is for the log alone; each of these cases throws the same failure.
    if (code == "RELEASE_TIMEOUT" || code == net::kTimeout) category = "timeout";
    else if (code == net::kIoFailed) category = "io";
    else if (code == net::kTlsFailed) category = "tls";
    else if (code == net::kResponseTooLarge) category = "capacity";
    else if (code == net::kWsProtocol || code == net::kWsInvalidUtf8) category = "protocol";
    else category = "other";
  }
  log::warn("asr_release_unconfirmed",
            {{"path", path}, {"phase", phase}, {"category", category}, {"settled_final", "true"}});
  throw Failure("ASR_CONNECTION_RELEASE_UNCONFIRMED");
}

// For "fun-asr-realtime" with a maximum of 7,840,000 the usable budget is 7,680,000. The support
// flag is checked first, so a service without the feature gives ASR_SEGMENT_UNSUPPORTED rather
// than an invalid budget.
LiveBudget acknowledged_budget(const json::Value& started) {
  if (!is_true(started, "long_live_segment_supported")) throw Failure("ASR_SEGMENT_UNSUPPORTED");
  const auto model_it = started.find("resolved_model");
  const auto max = non_negative(started, "max_pcm_bytes");
  if (model_it == started.end() || !model_it->is_string() || !max) throw Failure("ASR_BUDGET_INVALID");
  const std::string& model = model_it->get_ref<const std::string&>();
  const auto budget =
      std::find_if(kModelBudgets.begin(), kModelBudgets.end(), [&](const ModelBudget& b) { return b.model == model; });
  // Exactly 176,000 is refused, while the model's largest value is accepted. The lower bound also
  // keeps the subtraction below from wrapping under zero.
  if (budget == kModelBudgets.end() || *max % 2 != 0 || *max <= kSmallestBudget || *max > budget->largest)
    throw Failure("ASR_BUDGET_INVALID");
  return LiveBudget{model, *max - kReserveBytes};
}

std::string start_message(const settings::DictationSettings& settings, const std::vector<std::string>& terms,
                          const std::string& session_id, bool replay) {
  json::Value start = json::Value::object();  // a sorted object: members in byte order of key
  // A replay sends no terms, even though service_route passes them in.
  if (!replay) start["canonical_terms"] = terms;
  start["channels"] = 1;
  if (const std::string language = language_hint(settings.recognition_language); !language.empty())
    start["language"] = language;
  start["model"] = settings.asr_model;
  start["protocol_version"] = 2;
  start["result_mode"] = "raw";
  start["sample_rate"] = 16000;
  start["session_id"] = session_id;
  start["session_purpose"] = replay ? "long_live_segment" : "dictation";
  start["type"] = "start";
  return json::write(start);
}

// Does not wait for room in the channel. When it is full the chunk is lost, so the flag is raised
// to end the stream with ASR_STREAM_BACKPRESSURE instead of a text with a gap. A closed channel is
// ignored here; the task's outcome tells why.
void StreamingPcmSink::send(std::vector<std::uint8_t> chunk) const {
  if (input_) {
    input_->push(std::move(chunk));
    return;
  }
  const auto sent = commands_.try_send(StreamCommand{StreamCommand::Audio{std::move(chunk)}});
  if (sent == runtime::TrySend::full) overflow_->set(true);
}

// The flag is set before the task is stopped, so an outcome that still arrives is reported as
// cancelled even if it holds a text. try_send does not wait: with a full queue the Cancel is
// dropped and the abort alone remains.
void StreamCancellation::cancel() const {
  diagnostics::task_event(task_id_, diagnostics::TaskPhase::Asr, diagnostics::outcome::kCancelled);
  task_->cancelled.store(true);
  commands_.try_send(StreamCommand{StreamCommand::Cancel{}});
  task_->task.abort();
}

// The first caller joins the task; later callers return at once, perhaps before it has ended. The
// lock is released before the await, and errors are ignored because the outcome travels through
// the oneshot.
asio::awaitable<void> StreamCancellation::wait_closed() const {
  {
    MutexLock lock(task_->join_mutex);
    if (task_->join_taken) co_return;
    task_->join_taken = true;
  }
  try {
    co_await task_->task.join();
  } catch (...) {}
}

std::optional<long_tasks::Job> StreamingAsrSession::long_job() const {
  if (!input_) return std::nullopt;
  return input_->job();
}

// Counted in commands, not bytes: with 100 waiting on a service route, the next chunk raises the
// overflow flag.
std::size_t StreamingAsrSession::command_capacity(const settings::DictationSettings& settings) {
  return recognition::route_of(settings) == Route::OnDevice ? 1024 : 100;
}

// Leaves task_ empty; begin sets it afterwards, and until then the destructor has nothing to
// abort.
StreamingAsrSession::StreamingAsrSession(std::optional<runtime::OneshotReceiver<StreamOutcome>> result,
                                         settings::DictationSettings settings, std::vector<std::string> terms,
                                         std::shared_ptr<StreamReceipt> receipt,
                                         runtime::Sender<StreamCommand> commands, detail::Overflow overflow,
                                         StreamCancellation cancellation, std::uint64_t task_id)
    : result_(std::move(result)),
      settings_(std::move(settings)),
      canonical_terms_(std::move(terms)),
      receipt_(std::move(receipt)),
      commands_(std::move(commands)),
      overflow_(std::move(overflow)),
      cancellation_(std::move(cancellation)),
      task_id_(task_id) {}

// finish_with_timeout holds its session by value, so the task is also stopped when that call ends
// in a timeout or is abandoned.
StreamingAsrSession::~StreamingAsrSession() {
  // A moved-from session has nothing to stop.
  if (task_) task_->task.abort();
}

// Returns without waiting for a connection; connection errors surface later, through the outcome.
std::pair<StreamingAsrSession, runtime::Receiver<PartialText>> StreamingAsrSession::begin(
    StreamEnvironment env, settings::DictationSettings settings, std::vector<std::string> canonical_terms,
    std::optional<StreamReplay> replay, std::uint64_t task_id) {
  auto [commands, command_receiver] = runtime::channel<StreamCommand>(command_capacity(settings));
  auto overflow = std::make_shared<runtime::Watch<bool>>(false);
  auto [partials, partial_receiver] = runtime::unbounded_channel<PartialText>();
  auto [result_sender, result_receiver] = runtime::oneshot<StreamOutcome>();
  auto receipt = std::make_shared<StreamReceipt>();
  // Must be in place before the spawn, since the task may copy the hook at any time after it.
  if (replay) {
    MutexLock lock(receipt->mutex);
    receipt->settle_hook = replay->on_settled;
  }

  // Initialised by position, so the order has to follow TaskInputs; swapping the two identifiers
  // would still compile. Terms and settings are copied because the session takes the originals
  // below.
  TaskInputs inputs{replay ? std::optional<std::uint64_t>(replay->pcm_bytes) : std::nullopt,
                    canonical_terms,
                    settings,
                    env.recognizer,
                    env.timings,
                    std::make_shared<runtime::Receiver<StreamCommand>>(std::move(command_receiver)),
                    overflow->subscribe(),
                    std::move(partials),
                    receipt,
                    uuid::hyphenated(uuid::random_v4()),
                    uuid::hyphenated(uuid::random_v4()),
                    task_id};
  // The inputs and the sender live in the closure, not in the coroutine's frame, so the closure
  // has to be kept until the body ends.
  auto body = [inputs = std::move(inputs), sender = std::move(result_sender)]() mutable -> asio::awaitable<void> {
    StreamOutcome outcome;
    try {
      // Errors are carried in the outcome and rethrown by finish_with_timeout. An aborted task may
      // send no outcome at all.
      outcome.text = co_await run_streaming(std::move(inputs));
    } catch (...) { outcome.error = std::current_exception(); }
    sender.send(std::move(outcome));
  };
  auto task = std::make_shared<detail::StreamTask>();
  task->task = runtime::spawn(env.executor, std::move(body));
  // Gets its own copy of the command sender, because the original moves into the session next.
  StreamCancellation cancellation(commands, task, task_id);
  StreamingAsrSession session(std::move(result_receiver), std::move(settings), std::move(canonical_terms),
                              std::move(receipt), std::move(commands), std::move(overflow), std::move(cancellation),
                              task_id);
  session.task_ = std::move(task);
  return {std::move(session), std::move(partial_receiver)};
}

asio::awaitable<std::string> StreamingAsrSession::finish_with_timeout(StreamingAsrSession session,
                                                                      std::chrono::milliseconds timeout) {
  auto result = std::move(session.result_);
  if (session.input_) session.input_->close();
  auto task = session.task_;
  auto commands = session.commands_;
  // Captures nothing and takes its state as parameters, so that state lives in the coroutine's
  // frame rather than in the closure.
  const auto waiting = [](runtime::OneshotReceiver<StreamOutcome> receiver, runtime::Sender<StreamCommand> sender,
                          std::shared_ptr<detail::StreamTask> stream) -> asio::awaitable<std::string> {
    std::optional<StreamOutcome> outcome;
    try {
      // An outcome that is already there, such as an early final or failure, is used without
      // sending a Finish.
      outcome = receiver.try_receive();
    } catch (const Failure&) { throw Failure("ASR_STREAM_CLOSED"); }
    if (!outcome) {
      try {
        // Waits for room and queues behind the audio already sent, so no earlier chunk is cut off.
        co_await sender.send(StreamCommand{StreamCommand::Finish{}});
      } catch (const Failure&) {
        // The task has ended; its outcome (or its absence) says why.
      }
      try {
        outcome = co_await receiver.receive();
      } catch (const Failure&) { throw Failure("ASR_STREAM_CLOSED"); }
    }
    // A cancel outranks both a text and an error that arrived in the meantime.
    if (stream->cancelled.load()) throw Failure("ASR_STREAM_CANCELLED");
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->text);
  };
  const std::uint64_t id = session.task_id_;
  diagnostics::task_event(id, diagnostics::TaskPhase::AsrFinalize, diagnostics::outcome::kStart);
  try {
    if (task->cancelled.load()) throw Failure("ASR_STREAM_CANCELLED");
    if (!result) throw Failure("ASR_STREAM_CLOSED");
    constexpr auto kNever = std::chrono::hours(24 * 365 * 100);
    // A negative timeout means no limit, as does one above 100 years. That cap is 876,000 hours,
    // about 3.15e18 ns, which still fits a signed 64-bit count of nanoseconds; a larger one could
    // overflow when a deadline is formed.
    const auto limit = timeout > kNever || timeout.count() < 0 ? std::chrono::milliseconds(kNever) : timeout;
    auto outcome = co_await runtime::with_timeout(waiting(std::move(*result), std::move(commands), task), limit,
                                                  "ASR_STREAM_TIMEOUT");
    diagnostics::task_event(id, diagnostics::TaskPhase::AsrFinalize, diagnostics::outcome::kComplete);
    co_return outcome;
  } catch (const std::exception& error) {
    // Traces a cancel apart from real failures, then passes the error on unchanged.
    diagnostics::task_event(id, diagnostics::TaskPhase::AsrFinalize,
                            failure_code(error) == "ASR_STREAM_CANCELLED" ? diagnostics::outcome::kCancelled
                                                                          : diagnostics::outcome::kFailed);
    throw;
  }
}

}  // namespace quorvel::streaming
