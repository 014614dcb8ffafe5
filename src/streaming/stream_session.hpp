// One live recognition: the caller's handle (StreamingAsrSession), its audio entry
// (StreamingPcmSink), the object that stops it apart from the handle (StreamCancellation), and the
// streaming task behind them, which the handle only talks to through channels. The task takes the
// route the settings' speech model chooses (recognition::route_of): the on-device recogniser, a
// custom provider, or the service's stream on /v1/asr/stream.
// The sink never waits; finish, cancel and wait_closed are called from coroutines of the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/audio/stream_command.hpp"
#include "src/long_tasks/job.hpp"
#include "src/personalization/personalization.hpp"
#include "src/recognition/recognizer.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_store.hpp"
#include "src/streaming/stream_timings.hpp"

namespace quorvel::long_dictation {
class Input;
}

namespace quorvel::streaming {

// Called with the settled text and the resolved model once the service confirms settlement of a
// replay's final; a throw fails the stream with that failure.
using SettleHook = std::function<void(const std::string& text, const std::optional<std::string>& resolved_model)>;

// A file segment replayed through the stream.
struct StreamReplay {
  std::uint64_t pcm_bytes = 0;  // the budget the service acknowledges must cover this
  SettleHook on_settled;        // may be empty
};

// Written by the task (replay sessions), read by the owner after the result.
struct StreamReceipt {
  Mutex mutex;
  std::optional<std::string> resolved_model QV_GUARDED_BY(mutex);
  std::optional<std::string> final_text QV_GUARDED_BY(mutex);
  SettleHook settle_hook QV_GUARDED_BY(mutex);
  // The release check's outcome: true when the service reset the connection instead of closing it.
  std::optional<bool> release_unreported QV_GUARDED_BY(mutex);
};

// What a session needs besides its settings: the routes (the service client, the providers' keys
// and the on-device recogniser, whose absence fails that route "LOCAL_MODEL_NOT_READY").
struct StreamEnvironment {
  recognition::Recognizer recognizer;
  boost::asio::any_io_executor executor;
  StreamTimings timings;
};

struct StreamOutcome {
  std::optional<std::string> text;
  std::exception_ptr error;  // set when text is not
};

namespace detail {
struct StreamTask {
  runtime::Task<void> task;
  Mutex join_mutex;
  bool join_taken QV_GUARDED_BY(join_mutex) = false;
  std::atomic<bool> cancelled{false};
  ~StreamTask() {
    if (task.valid()) task.abort();
  }
};
using Overflow = std::shared_ptr<runtime::Watch<bool>>;
}  // namespace detail

// The audio entry of one session; copies share it. Runs on the audio input thread.
class StreamingPcmSink {
 public:
  StreamingPcmSink(runtime::Sender<StreamCommand> commands, detail::Overflow overflow,
                   std::shared_ptr<long_dictation::Input> input = nullptr)
      : commands_(std::move(commands)), overflow_(std::move(overflow)), input_(std::move(input)) {}
  // Queues the chunk without waiting; a full channel drops it and raises the overflow flag (the
  // stream then ends "ASR_STREAM_BACKPRESSURE"); after the task ended the chunk is dropped. A
  // dictation's chunk goes to its long-dictation input instead, which seals and queues it.
  void send(std::vector<std::uint8_t> chunk) const;

 private:
  runtime::Sender<StreamCommand> commands_;
  detail::Overflow overflow_;
  std::shared_ptr<long_dictation::Input> input_;
};

// Stops a session and waits for its task, apart from the handle.
class StreamCancellation {
 public:
  StreamCancellation(runtime::Sender<StreamCommand> commands, std::shared_ptr<detail::StreamTask> task,
                     std::uint64_t task_id)
      : commands_(std::move(commands)), task_(std::move(task)), task_id_(task_id) {}
  // Marks the session cancelled, offers Cancel to the task and aborts it. Never waits.
  void cancel() const;
  // Completes when the task has ended; a second waiter completes at once.
  boost::asio::awaitable<void> wait_closed() const;
  std::uint64_t task_id() const { return task_id_; }

 private:
  runtime::Sender<StreamCommand> commands_;
  std::shared_ptr<detail::StreamTask> task_;
  std::uint64_t task_id_;
};

class StreamingAsrSession {
 public:
  // Starts the streaming task on env.executor and returns at once; partial texts arrive on the
  // receiver with strictly growing revisions. Never fails.
  static std::pair<StreamingAsrSession, runtime::Receiver<PartialText>> begin(StreamEnvironment env,
                                                                              settings::DictationSettings settings,
                                                                              std::vector<std::string> canonical_terms,
                                                                              std::optional<StreamReplay> replay,
                                                                              std::uint64_t task_id);

  // A dictation: its journal is created first (with `store`, or in memory only when `ephemeral`,
  // as for a practice run) and its failure is the error; the audio then goes through a
  // long-dictation input and is recognised in segments whose texts are merged. The partial texts
  // (the merged text so far, and the live text of a service segment) are taken with partials().
  static StreamingAsrSession begin_long_streaming(StreamEnvironment env,
                                                  personalization::Personalization personalization,
                                                  settings::DictationSettings settings, std::uint64_t task_id,
                                                  storage::LocalStore store, bool ephemeral);

  StreamingAsrSession(StreamingAsrSession&&) noexcept = default;
  StreamingAsrSession& operator=(StreamingAsrSession&&) noexcept = default;
  ~StreamingAsrSession();

  // Sends Finish and gives the final text; consumes the session. "ASR_STREAM_TIMEOUT" past
  // `timeout`, "ASR_STREAM_CANCELLED" after cancel, "ASR_STREAM_CLOSED" when the task ended
  // without a result; every other failure is the task's own.
  static boost::asio::awaitable<std::string> finish_with_timeout(StreamingAsrSession session,
                                                                 std::chrono::milliseconds timeout);
  void cancel() const { cancellation_.cancel(); }

  StreamingPcmSink sink() const { return StreamingPcmSink(commands_, overflow_, input_); }
  // A sender on the session's command channel whose sends wait for room (the sink never waits).
  runtime::Sender<StreamCommand> commands() const { return commands_; }
  // The journal of a dictation; nothing for the other sessions.
  std::optional<long_tasks::Job> long_job() const;
  // A dictation's long-dictation input (null for the other sessions).
  const std::shared_ptr<long_dictation::Input>& long_input() const { return input_; }
  // A dictation's partial-text receiver, once; nothing for the other sessions.
  std::optional<runtime::Receiver<PartialText>> partials() {
    auto out = std::move(partials_);
    partials_.reset();
    return out;
  }
  const StreamCancellation& cancellation() const { return cancellation_; }
  const std::shared_ptr<StreamReceipt>& receipt() const { return receipt_; }
  const settings::DictationSettings& settings() const { return settings_; }
  const std::vector<std::string>& canonical_terms() const { return canonical_terms_; }
  std::uint64_t task_id() const { return task_id_; }  // for diagnostics
  // The number of commands the channel holds: 1024 on the on-device route, else 100.
  static std::size_t command_capacity(const settings::DictationSettings& settings);

 private:
  StreamingAsrSession(std::optional<runtime::OneshotReceiver<StreamOutcome>> result,
                      settings::DictationSettings settings, std::vector<std::string> terms,
                      std::shared_ptr<StreamReceipt> receipt, runtime::Sender<StreamCommand> commands,
                      detail::Overflow overflow, StreamCancellation cancellation, std::uint64_t task_id);

  std::optional<runtime::OneshotReceiver<StreamOutcome>> result_;
  settings::DictationSettings settings_;
  std::vector<std::string> canonical_terms_;
  std::shared_ptr<StreamReceipt> receipt_;
  runtime::Sender<StreamCommand> commands_;
  detail::Overflow overflow_;
  StreamCancellation cancellation_;
  std::shared_ptr<detail::StreamTask> task_;
  std::uint64_t task_id_ = 0;
  std::shared_ptr<long_dictation::Input> input_;
  std::optional<runtime::Receiver<PartialText>> partials_;
  std::optional<personalization::Personalization> personalization_;
};

// The start message of a service session, members in byte order of their keys.
std::string start_message(const settings::DictationSettings& settings, const std::vector<std::string>& terms,
                          const std::string& session_id, bool replay);

// The budget a replay's "started" message acknowledges: "ASR_SEGMENT_UNSUPPORTED" or "ASR_BUDGET_INVALID".
struct LiveBudget {
  std::string resolved_model;
  std::uint64_t usable_bytes = 0;
};
LiveBudget acknowledged_budget(const json::Value& started);

}  // namespace quorvel::streaming
