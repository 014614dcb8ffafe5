/*
 * Turns the queued audio of one dictation into a transcript, segment by segment, and keeps the
 * journal in step. begin_long_streaming creates the journal and the input, then spawns
 * run_long_capture, whose loop takes a first piece and recognises a segment either as one whole
 * buffer or over a live stream. Both ways hand back audio that did not fit and up to 16,000
 * closing bytes, and the loop must use these before it asks the input for more. In a streamed
 * segment two readers, one for messages and one for audio, feed a single event channel that one
 * loop consumes. Failures rise as exceptions to run_long_capture, which marks the journal and the
 * input failed and rethrows.
 */
#include "src/streaming/long_session.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "src/diagnostics/trace.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/timeout.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/selection.hpp"
#include "src/streaming/asr_codes.hpp"
#include "src/streaming/segment_replay.hpp"
#include "src/streaming/stream_connection.hpp"
#include "src/streaming/stream_parts.hpp"
#include "src/streaming/stream_session.hpp"

namespace quorvel::streaming {
namespace {

namespace asio = boost::asio;
using long_dictation::Piece;
using long_tasks::Record;

// Appends first and trims the front afterwards, so the tail can span several small pieces. With
// 15,000 bytes held and 3,200 added, the oldest 2,200 go and 16,000 stay.
void keep_tail(std::vector<std::uint8_t>& tail, const std::uint8_t* data, std::size_t size) {
  tail.insert(tail.end(), data, data + size);
  if (tail.size() > long_dictation::kCarryBytes)
    tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(long_dictation::kCarryBytes));
}

// ---- a service segment ----

struct SegmentEvent {
  enum class Kind { Message, Audio } kind = Kind::Message;
  json::Value message;
  std::optional<Piece> piece;  // Audio: nothing once the recording has ended
  // When set, the consumer rethrows it before it looks at the other fields.
  std::exception_ptr error;
};
using SegmentEvents = runtime::Sender<SegmentEvent>;

// The service's messages as JSON; a Close, the end of the stream or a transport error ends the
// reading with "ASR_STREAM_CLOSED", text that is not JSON with "ASR_STREAM_RESPONSE_INVALID".
asio::awaitable<void> read_messages(net::WebSocket ws, SegmentEvents events) {
  for (;;) {
    SegmentEvent event;
    bool last = false;
    try {
      const net::Frame frame = co_await ws.read();
      // Skipped without an event, so a binary frame neither wakes the segment nor ends the
      // reading.
      if (frame.kind == net::FrameKind::Binary) continue;
      if (frame.kind == net::FrameKind::Close) throw Failure("ASR_STREAM_CLOSED");
      try {
        event.message = json::parse(frame.data);
      } catch (...) { rethrow_as("ASR_STREAM_RESPONSE_INVALID"); }
    } catch (const Failure& failure) {
      last = true;
      // Two codes pass unchanged; every other failure is turned into "ASR_STREAM_CLOSED", so the
      // segment sees one code for a lost connection whatever the transport reported.
      event.error = failure.code() == "ASR_STREAM_RESPONSE_INVALID" || failure.code() == "ASR_STREAM_CLOSED"
                        ? std::current_exception()
                        : std::make_exception_ptr(Failure("ASR_STREAM_CLOSED"));
    } catch (...) {
      last = true;
      event.error = std::make_exception_ptr(Failure("ASR_STREAM_CLOSED"));
    }
    // The error travels through the channel because this coroutine's task is not kept: an
    // exception thrown here would not reach the segment.
    co_await events.send(std::move(event));
    if (last) co_return;
  }
}

// Takes one frame from the input for every request, so that no frame is taken that the segment
// does not want.
asio::awaitable<void> read_audio(std::shared_ptr<long_dictation::Input> input, runtime::Receiver<bool> requests,
                                 SegmentEvents events) {
  // Tests whether a request arrived, not the bool it carries; the loop ends when the channel
  // yields nothing more.
  while (co_await requests.receive()) {
    SegmentEvent event;
    event.kind = SegmentEvent::Kind::Audio;
    try {
      // A failure of the input is passed on as an event and rethrown in the segment's own loop,
      // where it ends the segment.
      event.piece = co_await input->next();
    } catch (...) { event.error = std::current_exception(); }
    co_await events.send(std::move(event));
  }
}

// Gives an empty string for a non-object or for a missing or non-string type. That matches none of
// the kinds the callers compare with, so such a message is ignored instead of failing the segment.
std::string kind_of(const json::Value& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("type");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Strict on purpose of the type: the string "true" or the number 1 counts as false, as does a
// missing key.
bool is_json_true(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The connection and the segment's readers; the frame reader ends when the connection is dropped.
struct SegmentLink {
  net::WebSocket ws;
  runtime::Task<void> audio;
  // Runs on every way out of the segment, exceptions included. The audio reader has to be stopped
  // because it may be waiting in the input's next(), which allows one consumer, and the next
  // segment starts a reader of its own. The task is not yet valid when sending the start message
  // throws.
  ~SegmentLink() {
    ws.abort();
    if (audio.valid()) audio.abort();
  }
};

// Walks the chain of causes, since the rejection may be wrapped in other failures; the first
// HandshakeRejected found decides the answer.
bool refused_as_busy(const std::exception& error) {
  for (const std::exception* link : failure_chain(error))
    if (const auto* rejected = dynamic_cast<const net::HandshakeRejected*>(link))
      return is_device_busy(rejected->response());
  return false;
}

}  // namespace

// Sizes follow from 32,000 bytes per second of audio: 3,840,000 is 120 s, 5,600,000 is 175 s and
// 7,680,000 is 240 s. An empty result is what sends run_long_capture down the streamed path.
std::optional<std::uint64_t> file_segment_bytes(const settings::DictationSettings& settings) {
  const recognition::Route route = recognition::route_of(settings);
  if (route == recognition::Route::OnDevice) return 3'840'000;
  if (route != recognition::Route::CustomProvider) return std::nullopt;
  const settings::Provider* provider = settings::speech_provider(settings);
  if (provider->protocol == "dashscopeRealtime") return provider->model == "fun-asr" ? 7'680'000 : 5'600'000;
  if (provider->protocol == "openAiMultimodalChat") return 5'600'000;
  return 7'680'000;
}

// Runs in a fixed order: connect, start, admission, audio, finish, final text, journal, release. A
// failure at any step leaves by exception; the journal gets the segment only once the service has
// confirmed settlement.
asio::awaitable<SegmentOutcome> long_managed_segment(Piece first, LongCapture& capture,
                                                     const std::vector<std::uint8_t>& overlap,
                                                     std::uint64_t& sequence) {
  const auto& job = capture.input->job();
  const auto& timings = capture.timings;
  const GatewayClient& client = capture.recognizer.gateway();
  co_await client.require_cloud_dictation();
  const std::string url = stream_url(client.origin());
  net::WebSocket socket;
  try {
    socket = co_await connect_stream(
        client, timings, StreamConnectRequest{url, uuid::hyphenated(uuid::random_v4()), false, false, capture.task_id});
  } catch (const std::exception& error) {
    // Any other connection failure keeps the billing_uncertain mark that run_long_capture set
    // before the call, because it does not prove that the service refused the work.
    if (!refused_as_busy(error)) throw;
    // Never admitted, so nothing was billed.
    job.update([](Record& record) { record.billing_uncertain = false; });
    throw;
  }
  // Built before anything is sent, so that each later exception also aborts the connection.
  SegmentLink link{socket, {}};

  json::Value start =
      json::parse(start_message(capture.settings, capture.terms, uuid::hyphenated(uuid::random_v4()), true));
  start["canonical_terms"] = capture.terms;
  co_await send_stream_message(socket, json::write(start), false, timings.send_limit);
  const runtime::Clock& clock = runtime::Clock::system();
  // One deadline for the whole admission: messages that arrive without completing it do not extend
  // the wait.
  const auto admission_deadline = clock.now() + timings.admission_limit;

  auto executor = co_await asio::this_coro::executor;
  auto [events, incoming] = runtime::channel<SegmentEvent>(1);
  auto [requests, request_receiver] = runtime::channel<bool>(1);
  runtime::spawn(executor, [socket, events]() { return read_messages(socket, events); });
  link.audio =
      runtime::spawn(executor, [input = capture.input, receiver = std::move(request_receiver), events]() mutable {
        return read_audio(std::move(input), std::move(receiver), std::move(events));
      });

  // The coroutine reaches its captures through this lambda object, so it must be awaited while the
  // enclosing frame is alive, as each call here is. The code is taken by value and so lives in the
  // coroutine's own frame.
  const auto next_event = [&](std::chrono::steady_clock::time_point deadline,
                              std::string code) -> asio::awaitable<SegmentEvent> {
    // A deadline already passed gives a wait of zero, not a negative one.
    const auto left = std::max(deadline - clock.now(), std::chrono::steady_clock::duration::zero());
    auto event = co_await runtime::with_timeout(incoming.receive(), left, std::move(code));
    if (!event) throw Failure("ASR_STREAM_CLOSED");
    if (event->error) std::rethrow_exception(event->error);
    co_return std::move(*event);
  };

  // Admission: a budget and the provider's acceptance.
  std::optional<LiveBudget> budget;
  bool accepted = false;
  // The budget and the acceptance may come in either order, but a second "started" is an error. No
  // audio is requested until both are there, so frames stay queued in the input meanwhile and
  // count towards its 60 s limit.
  while (!budget || !accepted) {
    SegmentEvent event = co_await next_event(admission_deadline, "ASR_BUDGET_TIMEOUT");
    const std::string kind = kind_of(event.message);
    if (kind == "error") throw Failure(long_dictation::response_error(event.message));
    if (kind == "final") throw Failure("ASR_EARLY_TERMINAL");
    if (kind == "started") {
      if (budget) throw Failure("ASR_BUDGET_INVALID");
      budget = acknowledged_budget(event.message);
    } else if (kind == "languageStatus") {
      const auto status = event.message.find("language_status");
      if (status != event.message.end() && status->is_object() && is_json_true(*status, "provider_accepted"))
        accepted = true;
    }
  }

  // Streaming: the overlap again, the pending part, then the input's frames, until the budget is used.
  std::uint64_t sent = 0;
  std::uint64_t frames = 0;
  // Starts at the first new byte so that repeating the overlap does not move the journal back.
  // With first.position 320,000 and 16,000 bytes of overlap, the repeat covers 304,000 to 320,000
  // and the mark stays at 320,000.
  std::uint64_t submitted_end = first.position;
  std::uint64_t last_revision = 0;
  std::vector<std::uint8_t> tail;
  std::optional<Piece> leftover;
  const std::uint64_t usable = budget->usable_bytes;

  const auto send_piece = [&](const Piece& piece) -> asio::awaitable<void> {
    // Cuts the piece to what the budget still allows. With 100,000 usable and 98,000 sent, a piece
    // of 3,200 bytes gives 2,000 to this segment, and the other 1,200 become the leftover,
    // positioned 2,000 bytes further on.
    const std::uint64_t keep = std::min<std::uint64_t>(usable - sent, piece.bytes.size());
    if (keep < piece.bytes.size())
      leftover =
          Piece{piece.position + keep,
                std::vector<std::uint8_t>(piece.bytes.begin() + static_cast<std::ptrdiff_t>(keep), piece.bytes.end())};
    // With the budget used up the whole piece is already in the leftover. An empty frame must not
    // be sent or counted either.
    if (keep == 0) co_return;
    submitted_end = std::max(submitted_end, piece.position + keep);
    // Written before the send: if the send fails midway, the journal still covers bytes that may
    // have reached the service.
    job.update([&](Record& record) {
      record.submitted = submitted_end;
      record.captured = capture.input->position();
    });
    keep_tail(tail, piece.bytes.data(), keep);
    net::WebSocket ws = socket;
    co_await runtime::with_timeout(
        ws.send_binary(std::string(piece.bytes.begin(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(keep))),
        timings.segment_frame_send, "ASR_SEGMENT_DELAY_EXCEEDED");
    // Overlap bytes count too, since they use up the budget like new audio.
    sent += keep;
    ++frames;
  };

  if (!overlap.empty()) {
    // The positions are unsigned, so a plain subtraction would wrap around if the overlap were
    // longer than the audio before this piece.
    const std::uint64_t at = first.position >= overlap.size() ? first.position - overlap.size() : 0;
    co_await send_piece(Piece{at, overlap});
  }
  diagnostics::task_event(capture.task_id, diagnostics::TaskPhase::Upload, diagnostics::outcome::kStart);
  co_await send_piece(first);
  // Keeps one request outstanding at most. The budget can only run out after an audio event, which
  // clears this flag, so the loop does not end on a full budget with a frame still on its way.
  bool requested = false;
  while (sent < usable) {
    if (!requested) {
      requests.try_send(true);
      requested = true;
    }
    // Waits without a deadline, because the pace here is set by the recording, not by the service.
    auto event = co_await incoming.receive();
    if (!event) throw Failure("ASR_STREAM_CLOSED");
    if (event->error) std::rethrow_exception(event->error);
    if (event->kind == SegmentEvent::Kind::Audio) {
      requested = false;
      // The recording has ended: the segment finishes with less audio than its budget allows.
      if (!event->piece) break;
      co_await send_piece(*event->piece);
      continue;
    }
    const json::Value& message = event->message;
    const std::string kind = kind_of(message);
    if (kind == "final") throw Failure("ASR_EARLY_TERMINAL");
    if (kind == "error") throw Failure(long_dictation::response_error(message));
    if (kind != "partial") continue;
    const auto revision = message.find("revision");
    if (revision == message.end() || !revision->is_number_integer()) continue;
    // A negative number would turn into a huge unsigned one, and every later revision would then
    // look outdated.
    if (!revision->is_number_unsigned() && revision->get<std::int64_t>() < 0) continue;
    const auto value = revision->get<std::uint64_t>();
    // Drops repeated and late partials. As the count starts at 0, a revision of 0 is dropped as
    // well.
    if (value <= last_revision) continue;
    last_revision = value;
    // This is the caller's counter, so the numbers keep rising from segment to segment although
    // last_revision starts again at 0 for each stream.
    ++sequence;
    const auto text = message.find("text");
    if (text == message.end() || !text->is_string()) continue;
    // The live text is put after the confirmed text with a plain line feed. Words from the overlap
    // can therefore show twice until merge_segments removes the repetition on confirmation.
    const std::string raw = job.record().raw;
    const std::string& live = text->get_ref<const std::string&>();
    capture.partials.try_send(PartialText{sequence, raw.empty() ? live : raw + "\n" + live});
  }
  link.audio.abort();

  // Finish and the settled final.
  json::Ordered finish;
  finish["type"] = "finish";
  // The number of binary frames sent, with the repeated overlap as a frame of its own and empty
  // pieces left out.
  finish["last_sequence"] = frames;
  co_await send_stream_message(socket, json::write(finish), false, timings.send_limit);
  diagnostics::task_event(capture.task_id, diagnostics::TaskPhase::Upload, diagnostics::outcome::kComplete);
  // Covers the whole wait for the final, so late partials do not prolong it.
  const auto final_deadline = clock.now() + timings.segment_final;
  std::string text;
  for (;;) {
    SegmentEvent event = co_await next_event(final_deadline, "ASR_SEGMENT_DELAY_EXCEEDED");
    if (event.kind != SegmentEvent::Kind::Message) continue;
    const std::string kind = kind_of(event.message);
    if (kind == "error") throw Failure(long_dictation::response_error(event.message));
    if (kind != "final") continue;
    // Thrown before the journal is touched, so billing_uncertain stays set for a result whose
    // settlement is not confirmed.
    if (!is_json_true(event.message, "settlement_confirmed")) throw Failure("ASR_SETTLEMENT_UNCERTAIN");
    const auto it = event.message.find("text");
    if (it == event.message.end() || !it->is_string()) throw Failure("ASR_STREAM_RESPONSE_INVALID");
    text = trim_unicode(it->get_ref<const std::string&>());
    if (text.empty()) throw Failure("ASR_EMPTY");
    break;
  }

  // Confirm, then release.
  const std::uint64_t end = submitted_end;
  // The sent bytes include the overlap, so this is where the overlap began. With an end of 944,000
  // and 640,000 bytes sent, the segment starts at 304,000.
  const std::uint64_t start_position = end >= sent ? end - sent : 0;
  // Stored before waiting for the release, so that trouble on the stream afterwards cannot lose a
  // text the service has settled.
  job.update([&](Record& record) {
    // A segment whose end the journal already holds is confirmed once only.
    const bool known = std::any_of(record.segments.begin(), record.segments.end(),
                                   [&](const long_tasks::ConfirmedSegment& s) { return s.end == end; });
    if (!known)
      record.segments.push_back(long_tasks::ConfirmedSegment{start_position, end, budget->resolved_model, text});
    record.confirmed = end;
    record.captured = capture.input->position();
    record.billing_uncertain = false;
    record.raw = long_dictation::merge_segments(record.segments);
  });
  // A reset alone does not undo the confirmed segment; it becomes an error only when the dictation
  // itself has failed, and then with that failure's code.
  const bool reset = co_await observe_release(socket, "long_live_segment", timings.release_limit);
  if (reset)
    if (const auto failure = capture.input->error()) throw Failure(*failure);
  co_return SegmentOutcome{std::move(text), budget->resolved_model, std::move(tail), end, std::move(leftover)};
}

namespace {

struct FileSegment {
  // The carried bytes of the previous segment, followed by the new audio.
  std::vector<std::uint8_t> buffer;
  std::uint64_t end = 0;
  std::optional<Piece> leftover;
};

// Gathers audio until the limit is reached or the recording ends. The carry counts towards the
// limit: with 3,840,000 bytes allowed and 16,000 carried, 3,824,000 are new, which is 119.5 s.
asio::awaitable<FileSegment> long_file_segment(Piece first, long_dictation::Input& input,
                                               const std::vector<std::uint8_t>& carry, std::uint64_t limit) {
  FileSegment segment;
  segment.buffer = carry;
  segment.end = first.position;
  std::optional<Piece> piece = std::move(first);
  while (piece) {
    // Taking the smaller value first keeps the unsigned subtraction at zero when the buffer is
    // already at or over the limit.
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, segment.buffer.size());
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece->bytes.size()));
    segment.buffer.insert(segment.buffer.end(), piece->bytes.begin(),
                          piece->bytes.begin() + static_cast<std::ptrdiff_t>(take));
    segment.end = piece->position + take;
    if (take < piece->bytes.size()) {
      segment.leftover = Piece{
          piece->position + take,
          std::vector<std::uint8_t>(piece->bytes.begin() + static_cast<std::ptrdiff_t>(take), piece->bytes.end())};
      break;
    }
    // Checked before the next request, so that no frame is taken from the input when there is no
    // room for it.
    if (segment.buffer.size() >= limit) break;
    piece = co_await input.next();
  }
  co_return segment;
}

struct Recognized {
  std::string text;
  // Empty when the recogniser names no model; run_long_capture then records the one from the
  // settings.
  std::optional<std::string> model;
};

asio::awaitable<Recognized> recognise_whole(const LongCapture& capture, std::vector<std::uint8_t> pcm) {
  // A cancellation that never fires: its sender lives until the segment returns.
  runtime::Watch<bool> never(false);
  const StreamEnvironment env{capture.recognizer, co_await asio::this_coro::executor, capture.timings};
  auto result =
      co_await recognize_file_segment(env, std::move(pcm), capture.terms, capture.settings, never.subscribe(), nullptr);
  // Turns the returned failure into an exception, so that whole and streamed segments fail in the
  // same way for run_long_capture.
  if (auto* failure = std::get_if<file_transcription::FileFailure>(&result)) throw Failure(failure->code);
  auto& text = std::get<recognition::SegmentText>(result);
  co_return Recognized{std::move(text.text), std::move(text.model)};
}

}  // namespace

asio::awaitable<std::string> run_long_capture(LongCapture capture) {
  const long_tasks::Job job = capture.input->job();
  const auto position = [&] { return capture.input->position(); };
  try {
    std::vector<std::uint8_t> carry;
    std::optional<Piece> leftover;
    std::uint64_t count = 0;
    const auto file_limit = file_segment_bytes(capture.settings);
    const bool on_device = recognition::route_of(capture.settings) == recognition::Route::OnDevice;
    for (;;) {
      // The leftover comes before anything still queued in the input; asking the input first would
      // put the audio out of order.
      std::optional<Piece> first = std::move(leftover);
      leftover.reset();
      if (!first) first = co_await capture.input->next();
      // Reached only with no leftover and a drained input, so audio cut off by a limit still gets
      // a segment of its own after the recording has closed.
      if (!first) break;
      const std::uint64_t start = first->position >= carry.size() ? first->position - carry.size() : 0;
      // Written before the segment starts, so an interruption leaves the journal showing work in
      // flight. Billing stays uncertain until the segment is confirmed, except on the device.
      job.update([&](Record& record) {
        record.captured = position();
        record.phase = "asrInFlight";
        record.billing_uncertain = !on_device;
      });

      std::string text;
      std::string model;
      std::uint64_t end = 0;
      if (file_limit) {
        FileSegment segment = co_await long_file_segment(std::move(*first), *capture.input, carry, *file_limit);
        end = segment.end;
        leftover = std::move(segment.leftover);
        job.update([&](Record& record) { record.submitted = end; });
        // Copied before the buffer is moved into recognise_whole. A segment shorter than 16,000
        // bytes is carried over whole.
        const std::size_t keep = std::min(segment.buffer.size(), long_dictation::kCarryBytes);
        carry.assign(segment.buffer.end() - static_cast<std::ptrdiff_t>(keep), segment.buffer.end());
        // The limit covers recognition only; gathering the audio above takes as long as the
        // speaker does.
        Recognized recognized =
            co_await runtime::with_timeout(recognise_whole(capture, std::move(segment.buffer)),
                                           capture.timings.file_segment_delay, "ASR_SEGMENT_DELAY_EXCEEDED");
        text = std::move(recognized.text);
        model = recognized.model.value_or(capture.settings.asr_model);
      } else {
        SegmentOutcome outcome = co_await long_managed_segment(std::move(*first), capture, carry, count);
        text = std::move(outcome.text);
        model = std::move(outcome.model);
        end = outcome.end;
        leftover = std::move(outcome.leftover);
        carry = std::move(outcome.tail);
      }

      // A streamed segment is in the journal by now, so the search by end position keeps it from
      // being added twice; a whole segment is added here for the first time. Either way the phase
      // returns to capturing.
      job.update([&](Record& record) {
        const bool known = std::any_of(record.segments.begin(), record.segments.end(),
                                       [&](const long_tasks::ConfirmedSegment& s) { return s.end == end; });
        if (!known) record.segments.push_back(long_tasks::ConfirmedSegment{start, end, model, text});
        record.confirmed = end;
        record.captured = position();
        record.billing_uncertain = false;
        record.phase = long_tasks::phase::kCapturing;
        record.raw = long_dictation::merge_segments(record.segments);
      });
      // Gives the merged transcript a higher number than the live partials sent before it.
      ++count;
      capture.partials.try_send(PartialText{count, job.record().raw});
    }

    std::string raw = job.record().raw;
    // Also catches a recording that produced no segment at all. Trimming serves this test only;
    // the text is returned as it was merged.
    if (trim_unicode(raw).empty()) throw Failure("ASR_EMPTY");
    job.update([&](Record& record) {
      record.captured = position();
      record.phase = long_tasks::phase::kRecognized;
    });
    // Gives up the sender once the last partial is out, before the result is returned.
    capture.partials = runtime::Sender<PartialText>();
    co_return raw;
  } catch (...) {
    const auto error = std::current_exception();
    // Updating the journal may throw as well. That must neither replace the original error nor
    // keep the input from being marked failed below, after which it drops further chunks.
    try {
      job.update([&](Record& record) {
        record.captured = position();
        record.phase = long_tasks::phase::kFailed;
      });
    } catch (...) {
      // The dictation fails with its own error.
    }
    capture.input->fail(failure_code(error));
    std::rethrow_exception(error);
  }
}

StreamingAsrSession StreamingAsrSession::begin_long_streaming(StreamEnvironment env,
                                                              personalization::Personalization personalization,
                                                              settings::DictationSettings settings,
                                                              std::uint64_t task_id, storage::LocalStore store,
                                                              bool ephemeral) {
  // An ephemeral dictation gets a job without a store.
  long_tasks::Job job = long_tasks::Job::create(
      ephemeral ? std::nullopt : std::optional<storage::LocalStore>(std::move(store)), settings);
  auto input = long_dictation::Input::open(job);
  std::vector<std::string> terms = personalization.canonical_terms();
  if (terms.size() > 100) terms.resize(100);

  // A dictation's audio goes through the input: the command channel is never read.
  auto [commands, command_receiver] = runtime::channel<StreamCommand>(1);
  auto overflow = std::make_shared<detail::Overflow::element_type>(false);
  // Unbounded, so a slow reader of the partials does not hold up recognition.
  auto [partial_sender, partial_receiver] = runtime::unbounded_channel<PartialText>();
  auto [result_sender, result_receiver] = runtime::oneshot<StreamOutcome>();

  // Settings and terms are copied here because the session constructor below takes the originals
  // by move.
  LongCapture capture{env.recognizer, env.timings, input, settings, terms, std::move(partial_sender), task_id};
  // The task holds the unread receiver so that the command channel stays open while the capture
  // runs. It is let go only after the outcome has been sent.
  auto body = [capture = std::move(capture), unread = std::move(command_receiver),
               sender = std::move(result_sender)]() mutable -> asio::awaitable<void> {
    StreamOutcome outcome;
    try {
      outcome.text = co_await run_long_capture(std::move(capture));
    } catch (...) { outcome.error = std::current_exception(); }
    sender.send(std::move(outcome));
    unread = {};
  };
  auto task = std::make_shared<detail::StreamTask>();
  task->task = runtime::spawn(env.executor, std::move(body));
  // Takes its own copy of the command sender, so it has to come before the original is moved into
  // the session.
  StreamCancellation cancellation(commands, task, task_id);
  StreamingAsrSession session(std::move(result_receiver), std::move(settings), std::move(terms),
                              std::make_shared<StreamReceipt>(), std::move(commands), std::move(overflow),
                              std::move(cancellation), task_id);
  session.task_ = std::move(task);
  session.input_ = std::move(input);
  session.partials_ = std::move(partial_receiver);
  session.personalization_ = std::move(personalization);
  return session;
}

}  // namespace quorvel::streaming
