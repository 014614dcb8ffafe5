// The audio of one dictation on its way to recognition (`long_dictation::Input`): the recorder's
// chunks sealed with AES-256-GCM under a key of the session's own (never stored) and queued in
// memory, at most 60 s of them, until the segmenting task takes them in order. Also the merge of
// the segment texts and the code of a service's error reply.
// push() runs on the audio thread and never waits for recognition; next() has one consumer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/long_tasks/job.hpp"
#include "src/long_tasks/record.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/watch.hpp"
#include "src/storage/aes_gcm.hpp"

namespace quorvel::long_dictation {

inline constexpr std::uint64_t kWaitingLimit = 1'920'000;  // plaintext bytes, 60 s of audio
inline constexpr std::size_t kCarryBytes = 16'000;         // 0.5 s repeated at the start of the next segment

// One sealed chunk: ciphertext followed by its tag; `position` (the chunk's first byte in the
// recording) is the associated data.
struct Frame {
  std::vector<std::uint8_t> sealed;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, storage::kAesGcmNonceBytes> nonce{};
};

// Plain audio from `position` on.
struct Piece {
  std::uint64_t position = 0;
  std::vector<std::uint8_t> bytes;
};

class Input {
 public:
  // Draws the frame key ("TEMP_AUDIO_ENCRYPTION_FAILED" when the generator fails).
  static std::shared_ptr<Input> open(long_tasks::Job job);
  Input(long_tasks::Job job, storage::AesGcmKey key);

  // Seals and queues a chunk. An empty chunk, and every chunk once the input is closed or failed,
  // is dropped. A chunk of odd length, or one that would leave more than kWaitingLimit bytes
  // waiting, fails the dictation "ASR_CACHE_EXHAUSTED" (and marks the journal failed); a refused
  // seal fails it "TEMP_AUDIO_ENCRYPTION_FAILED".
  void push(std::vector<std::uint8_t> chunk);
  // No more audio will come; what is queued is still handed out.
  void close();
  // The oldest waiting audio, nothing once closed and drained; throws the failure of the
  // dictation, or "TEMP_AUDIO_AUTHENTICATION_FAILED" for a frame that does not open.
  boost::asio::awaitable<std::optional<Piece>> next();

  // Replaces the failure of the dictation and wakes the consumer.
  void fail(std::string code);
  std::optional<std::string> error() const { return error_cell_.get(); }
  runtime::WatchReceiver<std::optional<std::string>> watch_error() const { return error_cell_.subscribe(); }

  const long_tasks::Job& job() const noexcept { return job_; }
  // Bytes offered so far, refused chunks included.
  std::uint64_t position() const;
  std::uint64_t buffered() const;

  // Test seam: the frames waiting (sealed), so a test can see and tamper with them.
  template <class F>
  void inspect_queue(F&& visit) {
    MutexLock lock(mutex_);
    visit(queue_);
  }

 private:
  void wake() { ready_.try_send(true); }

  long_tasks::Job job_;
  storage::AesGcmKey key_;
  runtime::Watch<std::optional<std::string>> error_cell_{std::nullopt};
  mutable Mutex mutex_;
  std::deque<Frame> queue_ QV_GUARDED_BY(mutex_);
  std::uint64_t buffered_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t position_ QV_GUARDED_BY(mutex_) = 0;
  bool closed_ QV_GUARDED_BY(mutex_) = false;
  // A wake-up given while nobody waits stays in the channel and ends the next wait at once.
  runtime::Sender<bool> ready_;
  runtime::Receiver<bool> ready_wait_;
};

// The segments' texts, each trimmed, in order; between two texts the longest overlap (2 to 120
// characters) that does not cut through a run of ASCII letters or digits is dropped, elsewhere the
// texts are joined with a line feed.
std::string merge_segments(const std::vector<long_tasks::ConfirmedSegment>& segments);

// The allow-listed `code` of a reply object, else "UPSTREAM_FAILED".
std::string response_error(const json::Value& reply);

}  // namespace quorvel::long_dictation
