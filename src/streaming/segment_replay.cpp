#include "src/streaming/segment_replay.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/timeout.hpp"
#include "src/runtime/unless_set.hpp"

namespace quorvel::streaming {
namespace {

namespace asio = boost::asio;
using file_transcription::FileFailure;

constexpr std::size_t kReplayChunkBytes = 3'200;

// How the feeding and the finish of a replay ended.
struct Fed {
  std::optional<std::string> text;
  std::exception_ptr error;  // the finish failed
  bool cut_short = false;    // the stream ended before all audio was sent
};

// Owns the session: it lives as long as this coroutine, so a cancel that wins the race in
// replay_segment leaves the stream running while it is asked to stop.
asio::awaitable<Fed> feed_and_finish(StreamingAsrSession session, std::vector<std::uint8_t> pcm,
                                     std::chrono::milliseconds limit) {
  Fed fed;
  const runtime::Sender<StreamCommand> commands = session.commands();
  for (std::size_t at = 0; at < pcm.size(); at += kReplayChunkBytes) {
    const auto begin = pcm.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end = pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + kReplayChunkBytes));
    try {
      co_await commands.send(StreamCommand{StreamCommand::Audio{std::vector<std::uint8_t>(begin, end)}});
    } catch (const Failure&) {
      fed.cut_short = true;  // the streaming task has ended and closed its channel
      co_return fed;
    }
  }
  try {
    fed.text = co_await StreamingAsrSession::finish_with_timeout(std::move(session), limit);
  } catch (...) { fed.error = std::current_exception(); }
  co_return fed;
}

// A Cancel after the commands already queued, then the end of the streaming task.
asio::awaitable<void> ask_to_stop(runtime::Sender<StreamCommand> commands, StreamCancellation cancellation) {
  try {
    co_await commands.send(StreamCommand{StreamCommand::Cancel{}});
  } catch (const Failure&) {
    // The task has ended already.
  }
  co_await cancellation.wait_closed();
}

std::string error_code(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) { return failure_code(failure); } catch (...) {
    return {};  // no code: FileFailure makes it "FILE_OPERATION_FAILED"
  }
}

struct AbortOnExit {
  const runtime::Task<Fed>& task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

asio::awaitable<SegmentResult> replay_segment(StreamEnvironment env, std::vector<std::uint8_t> pcm,
                                              settings::DictationSettings settings, runtime::WatchReceiver<bool> cancel,
                                              std::shared_ptr<SettledCallback> on_settled) {
  const StreamTimings timings = env.timings;
  StreamReplay replay{pcm.size(), {}};
  if (on_settled)
    replay.on_settled = [on_settled](const std::string& text, const std::optional<std::string>& model) {
      (*on_settled)(text, model);
    };
  // No hot words: the replay's start message carries none.
  auto [session, partials] = StreamingAsrSession::begin(std::move(env), std::move(settings), {}, std::move(replay), 0);
  { const auto unheard = std::move(partials); }
  const StreamCancellation cancellation = session.cancellation();
  const std::shared_ptr<StreamReceipt> receipt = session.receipt();
  const runtime::Sender<StreamCommand> commands = session.commands();

  const runtime::Task<Fed> work =
      runtime::spawn(co_await asio::this_coro::executor,
                     feed_and_finish(std::move(session), std::move(pcm), timings.file_segment_finish));
  const AbortOnExit stop_work{work};  // on every exit: the session goes with it
  std::optional<Fed> fed = co_await runtime::unless_set(work.join(), std::move(cancel));
  if (!fed) {
    try {
      co_await runtime::with_timeout(ask_to_stop(commands, cancellation), timings.file_segment_cancel);
    } catch (const Failure&) {
      // Not stopped in time: stopped below.
    }
    cancellation.cancel();
    co_return FileFailure::local("FILE_CANCELLED").mark_uncertain(true);
  }
  if (fed->cut_short) co_return FileFailure::local("ASR_STREAM_CLOSED").mark_uncertain(true);

  std::optional<std::string> model;
  std::optional<std::string> settled;
  std::optional<bool> release_unreported;
  {
    std::lock_guard lock(receipt->mutex);
    model = receipt->resolved_model;
    settled = receipt->final_text;
    release_unreported = receipt->release_unreported;
  }
  if (fed->text) co_return SegmentText{std::move(*fed->text), std::move(model), release_unreported};
  // A text the service confirmed stands, whatever happened to the stream after it.
  if (settled) co_return SegmentText{std::move(*settled), std::move(model), std::nullopt};
  co_return FileFailure::stream(error_code(fed->error));
}

asio::awaitable<SegmentResult> recognize_file_segment(StreamEnvironment env, std::vector<std::uint8_t> pcm,
                                                      std::vector<std::string> canonical_terms,
                                                      settings::DictationSettings settings,
                                                      runtime::WatchReceiver<bool> cancel,
                                                      std::shared_ptr<SettledCallback> on_settled) {
  const GatewayClient client = env.client;
  SegmentReplay replay = [env](std::vector<std::uint8_t> segment, settings::DictationSettings replayed,
                               runtime::WatchReceiver<bool> stop, std::shared_ptr<SettledCallback> settled) {
    return replay_segment(env, std::move(segment), std::move(replayed), std::move(stop), std::move(settled));
  };
  co_return co_await client.file_segment_durable(std::move(pcm), canonical_terms, settings, std::move(cancel),
                                                 std::move(on_settled), std::move(replay));
}

}  // namespace quorvel::streaming
