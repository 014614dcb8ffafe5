// The file worker: one long-lived coroutine that takes the queue's waiting tasks one at a time,
// decodes each source to 16 kHz mono PCM, cuts it into segments, has each unfinished segment
// recognised by the task's route (keeping every text the moment it arrives, and saving the task with
// the segment in flight before each request), merges the texts, applies the task's vocabulary and
// snippets, resolves a failure into its end state and writes the result into history. Every change
// goes through the queue (file_tasks.hpp). Runs on the runtime; decoding, reading and the store on
// the blocking pool; it never holds the queue's lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/file_transcription/segment.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kHistoryActionEvent = "quorvel://history-action";
inline constexpr std::string_view kHistoryChangedEvent = "quorvel://history-changed";
inline constexpr std::size_t kMaxCanonicalTerms = 2000;

// One recognised segment: its text, the model that recognised it, and the release state of the
// recognition connection (0 none recorded, 1 released, 2 not confirmed).
struct SegmentReply {
  std::string text;
  std::optional<std::string> model;
  std::uint8_t release = 0;
};
using SegmentOutcome = std::variant<SegmentReply, FileFailure>;
// Hears a segment's text as soon as the route knows it for certain, before the request answers.
using TextArrived = std::function<void(const std::string& text, const std::optional<std::string>& model)>;

// The recognition routes the worker sends segments through.
class FileRecognition {
 public:
  virtual ~FileRecognition() = default;
  // Who the service bills: "account" for a signed-in user, else "device".
  virtual boost::asio::awaitable<std::string> file_identity() const = 0;
  // The stored API key of speech provider `provider_id`, or nothing; throws when it cannot be read.
  // Blocks (the keychain).
  virtual std::optional<std::string> provider_key(std::string_view provider_id) const = 0;
  // One segment of 16 kHz mono 16-bit little-endian PCM by the settings' route, cancelled when
  // `cancel` turns true; failures carry whether the request may have been billed.
  virtual boost::asio::awaitable<SegmentOutcome> recognize(std::vector<std::uint8_t> pcm,
                                                           std::vector<std::string> canonical_terms,
                                                           settings::DictationSettings settings,
                                                           runtime::WatchReceiver<bool> cancel,
                                                           std::shared_ptr<TextArrived> on_text) const = 0;
};

struct WorkerSeams {
  std::shared_ptr<const FileRecognition> recognition;
  // Runs `reserve` only while the application lets a file task start (no local-data clearing, no
  // session that could start or is running, no long task, the busy flag clear) and answers its
  // result; false otherwise. Must not wait for any lock.
  std::function<bool(const std::function<bool()>& reserve)> gate;
  // Sends a page event; may throw.
  std::function<void(std::string_view event, const json::Ordered& payload)> emit;
  std::chrono::milliseconds idle_poll{500};
};

// The terms sent with each cloud segment: each vocabulary pair's preferred form trimmed, without
// blanks, forms over 128 characters or holding control characters, and repeats (compared
// lower-cased); the first 2,000.
std::vector<std::string> canonical_terms(const std::vector<VocabularyEvidence>& vocabulary);

// Starts the worker on `executor`; it ends when the queue is shut down. `tasks` outlives it.
runtime::Task<void> start_file_worker(FileTasks& tasks, WorkerSeams seams,
                                      const boost::asio::any_io_executor& executor);

}  // namespace quorvel::file_transcription
