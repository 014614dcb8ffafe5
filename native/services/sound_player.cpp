/*
 * Parses a WAV file held in memory and plays it through a blocking PulseAudio stream on a
 * background thread. The single Player has one slot for the latest sound, so of several handed
 * over in quick succession the earlier ones can be dropped unheard. A generation number tells the
 * player thread that its current sound is out of date. The thread starts with the first sound and
 * is joined when the static player is destroyed.
 */
#include "native/services/sound_player.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/mutex.hpp"
#include "native/bridge.hpp"
#include "native/qv.h"

namespace quorvel::native {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

pa_sample_format_t pulse_format(WavSound::Format format) {
  switch (format) {
    case WavSound::Format::U8: return PA_SAMPLE_U8;
    case WavSound::Format::S16: return PA_SAMPLE_S16LE;
    case WavSound::Format::S24: return PA_SAMPLE_S24LE;
    case WavSound::Format::S32: return PA_SAMPLE_S32LE;
    case WavSound::Format::F32: return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_S16LE;
}

// One player thread; a sound handed over while another plays replaces it.
class Player {
 public:
  ~Player() {
    {
      MutexLock lock(mutex_);
      ending_ = true;
      // Makes a sound in progress stop at its next slice, so that the join need not wait for all
      // of it to be written.
      ++generation_;
    }
    wake_.notify_all();
    // Joined with the mutex released, since run() needs it to see ending_.
    if (thread_.joinable()) thread_.join();
  }

  void play(WavSound sound) {
    {
      MutexLock lock(mutex_);
      next_ = std::move(sound);
      ++generation_;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      WavSound sound;
      std::uint64_t generation = 0;
      {
        MutexLock lock(mutex_);
        wake_.wait(mutex_, [&]() QV_REQUIRES(mutex_) { return ending_ || next_.has_value(); });
        if (ending_) return;
        sound = std::move(*next_);
        next_.reset();
        // Read under the same lock as the sound, so the two belong together: if this is 1 and
        // play() then raises the counter to 2, the next replaced(1) is true and the sound is cut.
        generation = generation_;
      }
      play_now(sound, generation);
    }
  }

  bool replaced(std::uint64_t generation) {
    MutexLock lock(mutex_);
    return generation_ != generation;
  }

  void play_now(const WavSound& sound, std::uint64_t generation) {
    const pa_sample_spec sample_format{pulse_format(sound.format), sound.rate, sound.channels};
    if (!pa_sample_spec_valid(&sample_format)) return;
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "Quorvel", PA_STREAM_PLAYBACK, nullptr, "cue", &sample_format, nullptr, nullptr, &error);
    if (stream == nullptr) return;
    // Written in slices of about 10 ms, so that a newer sound cuts this one short.
    const std::size_t slice =
        std::max<std::size_t>(pa_frame_size(&sample_format), pa_usec_to_bytes(10'000, &sample_format));
    bool cut = false;
    // At 48,000 Hz, 16-bit stereo, a slice is 1,920 bytes. At very low rates 10 ms rounds down to
    // zero bytes, and the one-frame minimum keeps `at` moving. Slices and parsed data are whole
    // frames, as PulseAudio requires of each write.
    for (std::size_t at = 0; at < sound.frames.size(); at += slice) {
      if (replaced(generation)) {
        cut = true;
        break;
      }
      const std::size_t n = std::min(slice, sound.frames.size() - at);
      if (pa_simple_write(stream, sound.frames.data() + at, n, &error) < 0) {
        cut = true;
        break;
      }
    }
    // Drain waits until what is buffered has been heard, so the end is not lost when the stream is
    // freed; flush throws it away, so that a newer sound need not wait for it.
    if (cut) pa_simple_flush(stream, &error);
    else pa_simple_drain(stream, &error);
    pa_simple_free(stream);
  }

  Mutex mutex_;
  ConditionVariable wake_;
  std::optional<WavSound> next_ QV_GUARDED_BY(mutex_);
  std::uint64_t generation_ QV_GUARDED_BY(mutex_) = 0;
  bool ending_ QV_GUARDED_BY(mutex_) = false;
  std::thread thread_ QV_GUARDED_BY(mutex_);
};

Player& player() {
  static Player instance;
  return instance;
}

}  // namespace

std::optional<WavSound> parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<WavSound> sound;
  bool have_format = false;
  std::size_t at = 12;
  // Walks the chunks, each an 8-byte header and a body, skipping those it does not know. A `fmt `
  // chunk of 16 bytes at offset 12 has its body at 20 and leads on to 36.
  while (at + 8 <= bytes.size()) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::uint64_t size = le32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) return std::nullopt;
      const std::uint8_t* f = bytes.data() + body;
      std::uint16_t tag = le16(f);
      const std::uint16_t channels = le16(f + 2);
      const std::uint32_t rate = le32(f + 4);
      const std::uint16_t bits = le16(f + 14);
      if (tag == 0xFFFE && size >= 40) tag = le16(f + 24);  // WAVE_FORMAT_EXTENSIBLE: the sub-format
      WavSound s;
      s.rate = rate;
      if (channels == 0 || channels > 8) return std::nullopt;
      s.channels = static_cast<std::uint8_t>(channels);
      if (tag == 1 && bits == 8) s.format = WavSound::Format::U8;
      else if (tag == 1 && bits == 16) s.format = WavSound::Format::S16;
      else if (tag == 1 && bits == 24) s.format = WavSound::Format::S24;
      else if (tag == 1 && bits == 32) s.format = WavSound::Format::S32;
      else if (tag == 3 && bits == 32) s.format = WavSound::Format::F32;
      else return std::nullopt;
      sound = std::move(s);
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::nullopt;
      // A data chunk may claim more than the file holds (a stream written without its final size).
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, available));
      const pa_sample_spec sample_format{pulse_format(sound->format), sound->rate, sound->channels};
      if (!pa_sample_spec_valid(&sample_format)) return std::nullopt;
      const std::size_t frame = pa_frame_size(&sample_format);
      // Cuts a partial frame off the end: for 24-bit mono, with 3-byte frames, 100 bytes become
      // 99. The check above rules out a zero frame size.
      sound->frames.assign(bytes.data() + body, bytes.data() + body + (n / frame) * frame);
      if (sound->frames.empty()) return std::nullopt;
      return sound;
    }
    // A body of odd length is followed by a pad byte that its size leaves out: a size of 5 moves
    // on by 8 + 5 + 1 = 14 bytes.
    at = body + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

void play_sound(WavSound sound) { player().play(std::move(sound)); }

}  // namespace quorvel::native

extern "C" void qv_play_sound_data(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
  quorvel::native::guarded(
      [&] {
        // Bytes that do not parse are dropped silently. parse_wav copies the samples, so the
        // caller may release `bytes` once this returns.
        if (auto sound = quorvel::native::parse_wav({bytes, length})) quorvel::native::play_sound(std::move(*sound));
        return 0;
      },
      0);
}
