/*
 * Carries finished chunks to the temporary recording and the live sink within a byte budget. Until
 * commit_capture installs the sinks, deliver_batch keeps the chunks in memory; afterwards it
 * passes them to route_batch. A refused chunk or a spent budget ends the recording through
 * CaptureSignals, where the first notification wins.
 */
#include "src/audio/capture.hpp"

#include <algorithm>
#include <utility>

#include "base/failure.hpp"

namespace quorvel::audio {

const char* stop_code(RecorderEvent event) noexcept {
  switch (event) {
    case RecorderEvent::DeviceUnavailable: return "MICROPHONE_UNAVAILABLE";
    case RecorderEvent::StreamInterrupted:
    case RecorderEvent::StreamFailed:
    case RecorderEvent::StreamFailedDescribed: return "AUDIO_CAPTURE_FAILED";
    case RecorderEvent::TempAudioBackpressure: return "TEMP_AUDIO_BACKPRESSURE";
    case RecorderEvent::LimitReached: return nullptr;
  }
  // Reached by a number cast to RecorderEvent that matches no enumerator; it counts as a stream
  // failure.
  return "AUDIO_CAPTURE_FAILED";
}

void CaptureSignals::attach(runtime::Sender<RecorderEvent> events) {
  MutexLock lock(mutex_);
  events_ = std::move(events);
}

void CaptureSignals::notify(RecorderEvent event) {
  MutexLock lock(mutex_);
  // close() sets the same flag, so after a stop no event is sent and no failure stored.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (event != RecorderEvent::LimitReached) failure_ = event;
  // A receiver that is gone is no longer interested.
  if (events_) (void)events_->try_send(event);
}

std::optional<RecorderEvent> CaptureSignals::failure() const {
  MutexLock lock(mutex_);
  return failure_;
}

Routed route_chunk(std::uint64_t& remaining_bytes, Chunk chunk, const protected_audio::ProtectedAudioSink& temp,
                   const LiveSink& live) {
  // With 1000 bytes left, a 1600-byte chunk is cut to 1000, the budget falls to 0 and the result
  // is LimitReached. Clearing the lowest bit keeps the length even.
  const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), remaining_bytes) & ~std::uint64_t{1};
  remaining_bytes -= n;
  if (n == 0) return Routed::NoBudget;
  chunk.resize(static_cast<std::size_t>(n));
  try {
    // Goes first, so a refusal keeps the chunk from the live sink as well; its bytes stay
    // deducted.
    temp.send(chunk);
  } catch (const Failure&) { return Routed::Refused; }
  if (live) live(std::move(chunk));
  return remaining_bytes == 0 ? Routed::LimitReached : Routed::Sent;
}

void route_batch(std::uint64_t& remaining_bytes, std::vector<Chunk> chunks,
                 const protected_audio::ProtectedAudioSink& temp, const LiveSink& live, CaptureSignals& signals) {
  for (auto& chunk : chunks) {
    switch (route_chunk(remaining_bytes, std::move(chunk), temp, live)) {
      case Routed::Sent: continue;
      case Routed::NoBudget: return;
      case Routed::Refused: signals.notify(RecorderEvent::TempAudioBackpressure); return;
      case Routed::LimitReached: signals.notify(RecorderEvent::LimitReached); return;
    }
  }
}

void deliver_batch(CaptureBuffer& buffer, std::vector<Chunk> chunks, CaptureSignals& signals) {
  if (buffer.temp) {
    route_batch(buffer.remaining_bytes, std::move(chunks), *buffer.temp, buffer.live, signals);
    return;
  }
  if (buffer.held_overflow) return;
  for (auto& chunk : chunks) {
    buffer.held_bytes += chunk.size();
    // The new chunk is already counted: a total of exactly 160,000 bytes is kept, anything above
    // drops everything held.
    if (buffer.held_bytes > kHeldBytesLimit) {
      buffer.held_overflow = true;
      buffer.held.clear();
      buffer.held.shrink_to_fit();
      return;
    }
    buffer.held.push_back(std::move(chunk));
  }
}

void commit_capture(CaptureBuffer& buffer, std::uint64_t byte_limit, protected_audio::ProtectedAudioSink temp,
                    LiveSink live, CaptureSignals& signals) {
  // Held until the old chunks are routed, so that a data callback cannot slip a newer chunk in
  // ahead of them.
  MutexLock lock(buffer.mutex);
  buffer.remaining_bytes = byte_limit;
  buffer.temp.emplace(std::move(temp));
  buffer.live = std::move(live);
  std::vector<Chunk> held = std::exchange(buffer.held, {});
  buffer.held_bytes = 0;
  route_batch(buffer.remaining_bytes, std::move(held), *buffer.temp, buffer.live, signals);
}

}  // namespace quorvel::audio
