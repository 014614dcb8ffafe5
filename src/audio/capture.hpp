// What a recording shares between the recorder, the data callback and the error callback: the
// capture buffer (encoder, remaining byte budget and where finished chunks go, behind one mutex), the
// signals (the end event, sent at most once, and the closed flag), and the routing of finished chunks
// to the temporary recording and the live sink under the byte limit. A capture begun at the press
// holds its chunks in memory until the recording is committed; they are then routed first, in
// order. Thread-safe as annotated; nothing here waits on the disk or the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.hpp"
#include "src/audio/level_meter.hpp"
#include "src/audio/live_pcm_encoder.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/runtime/channel.hpp"

namespace quorvel::audio {

// Why a recording ended on its own; sent at most once per recording.
enum class RecorderEvent : std::uint8_t {
  DeviceUnavailable = 0,
  StreamInterrupted = 1,
  StreamFailed = 2,
  StreamFailedDescribed = 3,
  TempAudioBackpressure = 4,
  LimitReached = 255,
};

// The code `stop` fails with after `event` (nothing for the limit).
const char* stop_code(RecorderEvent event) noexcept;

// The live sink of a recording: takes one chunk by value, never blocks. Empty: none.
using LiveSink = std::function<void(Chunk)>;

class CaptureSignals {
 public:
  // Without a channel yet (a capture begun at the press): an end is recorded, its event not sent.
  CaptureSignals() = default;
  explicit CaptureSignals(runtime::Sender<RecorderEvent> events) : events_(std::move(events)) {}

  // Where the end event goes from now on.
  void attach(runtime::Sender<RecorderEvent> events);

  // Records the end of the recording once: the first call closes it, stores a failure code (any
  // event but the limit) and sends the event without waiting; later calls do nothing.
  void notify(RecorderEvent event);
  // Closes the recording without an event (stop and drop).
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The failure recorded by notify, if any.
  std::optional<RecorderEvent> failure() const;

 private:
  mutable Mutex mutex_;
  std::optional<runtime::Sender<RecorderEvent>> events_ QV_GUARDED_BY(mutex_);
  std::optional<RecorderEvent> failure_ QV_GUARDED_BY(mutex_);
  std::atomic<bool> closed_{false};
};

// The most a capture holds before its recording is committed (5 s of audio, well inside the
// temporary recording's queue); past it the held audio is dropped and the capture is of no use.
inline constexpr std::uint64_t kHeldBytesLimit = 160'000;

struct CaptureBuffer {
  explicit CaptureBuffer(std::uint32_t sample_rate) : encoder(sample_rate) {}

  Mutex mutex;
  LivePcmEncoder encoder QV_GUARDED_BY(mutex);
  std::uint64_t remaining_bytes QV_GUARDED_BY(mutex) = 0;
  std::optional<protected_audio::ProtectedAudioSink> temp QV_GUARDED_BY(mutex);  // set at the commit
  LiveSink live QV_GUARDED_BY(mutex);                                            // set at the commit
  // Before the commit: the finished chunks, in memory only.
  std::vector<Chunk> held QV_GUARDED_BY(mutex);
  std::uint64_t held_bytes QV_GUARDED_BY(mutex) = 0;
  bool held_overflow QV_GUARDED_BY(mutex) = false;
};

// How routing one chunk ended.
enum class Routed {
  Sent,          // both sinks have it; budget left
  LimitReached,  // both sinks have it; the budget is now spent
  NoBudget,      // nothing sent: the budget was already spent
  Refused,       // the temporary recording refused it; nothing sent
};

// Routes one chunk, with the capture buffer locked: cuts it to the remaining budget (even length),
// sends a copy to the temporary recording and then the chunk itself to the live sink.
Routed route_chunk(std::uint64_t& remaining_bytes, Chunk chunk, const protected_audio::ProtectedAudioSink& temp,
                   const LiveSink& live);

// Routes the chunks of one platform buffer in order, with the capture buffer locked; a refusal
// notifies TempAudioBackpressure and the limit LimitReached, and either drops the rest.
void route_batch(std::uint64_t& remaining_bytes, std::vector<Chunk> chunks,
                 const protected_audio::ProtectedAudioSink& temp, const LiveSink& live, CaptureSignals& signals);

// The chunks of one platform buffer, with the capture buffer locked: routed once the recording is
// committed, held before (beyond kHeldBytesLimit everything held is dropped and the overflow noted).
void deliver_batch(CaptureBuffer& buffer, std::vector<Chunk> chunks, CaptureSignals& signals) QV_REQUIRES(buffer.mutex);

// Commits the recording (takes the buffer's lock): its byte budget and sinks, then the held chunks
// routed first, in order; every later chunk goes straight to the sinks.
void commit_capture(CaptureBuffer& buffer, std::uint64_t byte_limit, protected_audio::ProtectedAudioSink temp,
                    LiveSink live, CaptureSignals& signals) QV_EXCLUDES(buffer.mutex);

}  // namespace quorvel::audio
