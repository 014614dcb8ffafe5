/*
 * Plays prepared samples as if they came from input devices, and reads and encodes such samples.
 * The host keeps a table of devices under mutex_ and holds only weak references to the streams
 * built on them; the FileInputStream given to the caller owns its Stream. Samples reach the data
 * callback either from the stream's own thread running play(), or, for a manual device, from the
 * thread that calls deliver(). Both paths end in hand_over, and close() shuts that gate for good.
 */
#include "src/platform/file_audio_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "base/failure.hpp"

namespace quorvel::platform {

// State shared by the caller's stream object, the playing thread and the host. callback_mutex
// covers the callbacks and is held while one runs; state_mutex covers the flags that `wake`
// signals. They are taken one after the other here, not nested, so a callback can call stop() or
// running().
struct FileAudioHost::Stream {
  Stream(std::shared_ptr<const FileInput> device_input, InputData on_data, InputError on_error)
      : input(std::move(device_input)), data(std::move(on_data)), error(std::move(on_error)) {}

  // Runs a data callback unless the stream is closed.
  void hand_over(std::span<const std::uint8_t> bytes) {
    MutexLock lock(callback_mutex);
    // The callback runs under callback_mutex, so close() waits for it to return. A callback must
    // therefore not destroy its own stream.
    if (alive && data) data(bytes);
  }

  void report(const StreamError& failure) {
    MutexLock lock(callback_mutex);
    if (alive && error) error(failure);
  }

  // The device went away: one error, and nothing is played afterwards.
  void lose() {
    {
      MutexLock lock(state_mutex);
      // Makes a second loss silent, for instance when remove() and the end of the samples both
      // report one.
      if (lost) return;
      lost = true;
      // Counts as played too, so that wait_played does not sit out its timeout on a device that is
      // gone.
      played = true;
    }
    wake.notify_all();
    report(StreamError{StreamErrorKind::DeviceNotAvailable, "device removed"});
  }

  void finish_playing() {
    {
      MutexLock lock(state_mutex);
      played = true;
    }
    wake.notify_all();
  }

  // Sleeps until `until` unless the stream is closed first; false when it was closed.
  bool sleep_until(std::chrono::steady_clock::time_point until) {
    MutexLock lock(state_mutex);
    // wait_until returns the predicate's value: true for a close, which is negated to false, and
    // false once the time has passed.
    return !wake.wait_until(state_mutex, until, [this]() QV_REQUIRES(state_mutex) { return quit; });
  }

  // Waits while the stream is paused; false once it is closed.
  bool wait_playing() {
    MutexLock lock(state_mutex);
    // A lost stream stays parked here, even if started again, until close() sets `quit`.
    wake.wait(state_mutex, [this]() QV_REQUIRES(state_mutex) { return quit || (playing && !lost); });
    return !quit;
  }

  void play() {
    const FileInput& in = *input;
    // Taking at least one channel keeps the division below from dividing by zero. For 16-bit
    // stereo a frame is 2 * 2 = 4 bytes, so 4002 bytes give 1000 frames and the last 2 bytes are
    // not played.
    const std::size_t frame_bytes = sample_bytes(in.config.format) * std::max<std::uint16_t>(in.config.channels, 1);
    const std::size_t total_frames = in.samples.size() / frame_bytes;
    const std::size_t per_buffer = std::max<std::size_t>(in.frames_per_buffer, 1);
    std::vector<std::uint8_t> silence(per_buffer * frame_bytes, 0);
    if (in.config.format == SampleFormat::U8) std::fill(silence.begin(), silence.end(), 0x80);
    std::size_t position = 0;
    // Deadlines are added up from this one start time, so a late wake-up does not delay all the
    // buffers after it.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      if (!wait_playing()) return;
      std::size_t frames = per_buffer;
      const std::uint8_t* bytes = silence.data();
      // Tested before the samples are, so the loss may come in the middle of them or later, during
      // the silence that follows, since position counts silent frames too.
      if (in.lose_after_frames && position >= *in.lose_after_frames) {
        lose();
        continue;
      }
      if (position < total_frames) {
        // The last buffer is short when the samples do not divide evenly: 1000 frames in buffers
        // of 480 go out as 480, 480 and 40.
        frames = std::min(per_buffer, total_frames - position);
        bytes = in.samples.data() + position * frame_bytes;
      } else if (in.at_end == FileInput::AtEnd::LoseDevice) {
        lose();
        continue;
      } else if (in.at_end == FileInput::AtEnd::Stop) {
        finish_playing();
        MutexLock lock(state_mutex);
        // Waits for `quit` alone, so stopping and starting again does not replay the samples. The
        // thread stays joinable, which also keeps start() from making another.
        wake.wait(state_mutex, [this]() QV_REQUIRES(state_mutex) { return quit; });
        return;
      } else {
        // Called again for each silent buffer, which is harmless because it only sets `played` to
        // true once more.
        finish_playing();
      }
      // Cuts the buffer so that exactly the set number of frames goes out before the loss: with
      // 600 and buffers of 480, the sizes are 480 and 120. The check above has returned to the
      // loop if position reached the limit, so the subtraction cannot wrap.
      if (in.lose_after_frames) frames = std::min(frames, *in.lose_after_frames - position);
      hand_over(std::span(bytes, frames * frame_bytes));
      position += frames;
      // A speed of zero or less means no pacing. Otherwise 480 frames at 48000 Hz take 10 ms, or 5
      // ms at speed 2.
      if (in.speed > 0) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            static_cast<double>(frames) / static_cast<double>(in.config.sample_rate) / in.speed));
        if (!sleep_until(next)) return;
      }
    }
  }

  void close() {
    {
      MutexLock lock(state_mutex);
      quit = true;
    }
    wake.notify_all();
    // Joined with neither mutex held, because the thread needs both to get out of a callback or a
    // wait.
    if (thread.joinable()) thread.join();
    MutexLock lock(callback_mutex);
    // Needed besides the join: deliver(), raise() and remove() may still hold this stream on other
    // threads and must find it closed.
    alive = false;
    data = nullptr;
    error = nullptr;
  }

  // The stream's own reference, so adding the device again with other samples does not alter a
  // stream already built.
  std::shared_ptr<const FileInput> input;
  Mutex callback_mutex;
  InputData data QV_GUARDED_BY(callback_mutex);
  InputError error QV_GUARDED_BY(callback_mutex);
  bool alive QV_GUARDED_BY(callback_mutex) = true;

  Mutex state_mutex;
  ConditionVariable wake;
  bool playing QV_GUARDED_BY(state_mutex) = false;
  bool quit QV_GUARDED_BY(state_mutex) = false;
  bool lost QV_GUARDED_BY(state_mutex) = false;
  bool played QV_GUARDED_BY(state_mutex) = false;
  // Guarded by neither mutex: start() creates it and close() joins it, so those calls must not
  // overlap on one stream.
  std::thread thread;  // started by the first start of a device that plays by itself
};

namespace {

class FileInputStream final : public InputStream {
 public:
  explicit FileInputStream(std::shared_ptr<FileAudioHost::Stream> stream) : stream_(std::move(stream)) {}
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;
  ~FileInputStream() override { stream_->close(); }

  void start() override {
    if (stream_->input->start_fails) throw Failure("FILE_HOST_START_FAILED", "device refused to start");
    {
      MutexLock lock(stream_->state_mutex);
      stream_->playing = true;
    }
    stream_->wake.notify_all();
    // Later starts find the thread joinable and merely resume it. The raw pointer stays valid
    // because close() joins the thread before stream_ is released.
    if (!stream_->input->manual && !stream_->thread.joinable())
      stream_->thread = std::thread([stream = stream_.get()] { stream->play(); });
  }

  void stop() override {
    MutexLock lock(stream_->state_mutex);
    // Needs no wake-up: the thread sees the flag at its next wait_playing. A buffer already on its
    // way may still arrive after this returns.
    stream_->playing = false;
  }

  bool running() const override {
    MutexLock lock(stream_->state_mutex);
    return stream_->playing && !stream_->lost;
  }

 private:
  std::shared_ptr<FileAudioHost::Stream> stream_;
};

[[noreturn]] void invalid_fixture(std::string_view why) { throw Failure("AUDIO_FIXTURE_INVALID", why); }

std::uint32_t le32(const std::uint8_t* at) {
  // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
  // sign bit. The bytes 10 27 00 00 (hex) give 0x2710 = 10000.
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t bytes[sizeof(T)];
  // Copies the value in the machine's byte order, as samples cross the seam.
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// round(v * 2^(bits-1)) saturated to the signed range of `bits`.
std::int64_t signed_value(double v, int bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  const double max = scale - 1.0;
  const double x = std::round(std::clamp(v, -1.0, 1.0) * scale);
  // For 16 bits the scale is 32768: 0.5 becomes 16384, while 1.0 reaches 32768 and is held at
  // 32767. For 64 bits a double cannot hold 2^63 - 1 and rounds it to 2^63, which would overflow
  // the cast, so the limit is named directly.
  if (x >= max) return bits == 64 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(max);
  if (x <= -scale) return bits == 64 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(-scale);
  return static_cast<std::int64_t>(x);
}

}  // namespace

void FileAudioHost::add(FileInput input) {
  MutexLock lock(mutex_);
  const std::string key = input.key;
  // Adding a known key keeps its place in the order, its streams and its build count, and only
  // replaces the input and marks the device present again.
  auto [at, inserted] = devices_.try_emplace(key);
  if (inserted) order_.push_back(key);
  at->second.input = std::make_shared<const FileInput>(std::move(input));
  at->second.present = true;
}

void FileAudioHost::remove(const std::string& key) {
  {
    MutexLock lock(mutex_);
    const auto at = devices_.find(key);
    if (at == devices_.end()) return;
    at->second.present = false;
  }
  // Runs after mutex_ is released, because live_streams locks it again and the error callbacks may
  // query the host. The device is already marked absent, so no new stream can be built on it
  // meanwhile.
  for (const auto& stream : live_streams(key)) stream->lose();
}

void FileAudioHost::set_default(std::optional<std::string> key) {
  MutexLock lock(mutex_);
  default_ = std::move(key);
}

void FileAudioHost::fail_enumeration(bool fails) {
  MutexLock lock(mutex_);
  enumeration_fails_ = fails;
}

void FileAudioHost::fail_default_query(bool fails) {
  MutexLock lock(mutex_);
  default_query_fails_ = fails;
}

std::vector<std::shared_ptr<FileAudioHost::Stream>> FileAudioHost::live_streams(const std::string& key) {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Stream>> out;
  const auto at = devices_.find(key);
  if (at == devices_.end()) return out;
  for (const auto& weak : at->second.streams)
    if (auto stream = weak.lock()) out.push_back(std::move(stream));
  return out;
}

bool FileAudioHost::deliver(const std::string& key, std::span<const std::uint8_t> interleaved) {
  bool delivered = false;
  for (const auto& stream : live_streams(key)) {
    {
      MutexLock lock(stream->state_mutex);
      // Paused and lost streams are passed over and do not count as delivered. The state lock ends
      // with this block, before the callback runs.
      if (!stream->playing || stream->lost) continue;
    }
    stream->hand_over(interleaved);
    delivered = true;
  }
  return delivered;
}

bool FileAudioHost::raise(const std::string& key, const StreamError& error) {
  const auto streams = live_streams(key);
  // Reaches paused streams as well, and does not mark any as lost; remove() is the call that does.
  for (const auto& stream : streams) stream->report(error);
  return !streams.empty();
}

bool FileAudioHost::wait_played(const std::string& key, std::chrono::milliseconds timeout) {
  // One deadline for all streams, so several of them together wait no longer than `timeout`. With
  // no live stream the answer is true at once. A manual stream is marked played only by losing its
  // device.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& stream : live_streams(key)) {
    MutexLock lock(stream->state_mutex);
    if (!stream->wake.wait_until(stream->state_mutex, deadline,
                                 [&]() QV_REQUIRES(stream->state_mutex) { return stream->played; }))
      return false;
  }
  return true;
}

std::size_t FileAudioHost::streams_built(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto at = devices_.find(key);
  // Counts every stream ever built for the key, closed ones included, unlike streams_alive.
  return at == devices_.end() ? 0 : at->second.built;
}

std::size_t FileAudioHost::streams_alive(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto at = devices_.find(key);
  if (at == devices_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(at->second.streams.begin(), at->second.streams.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

AudioDevice FileAudioHost::describe(const FileInput& input) {
  return AudioDevice{input.key, input.uid, input.name, input.has_input};
}

std::vector<AudioDevice> FileAudioHost::devices() {
  MutexLock lock(mutex_);
  if (enumeration_fails_) throw Failure("FILE_HOST_ENUMERATION_FAILED");
  std::vector<AudioDevice> out;
  for (const auto& key : order_)
    if (const Device& device = devices_.at(key); device.present) out.push_back(describe(*device.input));
  return out;
}

std::optional<AudioDevice> FileAudioHost::default_input_device() {
  MutexLock lock(mutex_);
  if (default_query_fails_) throw Failure("FILE_HOST_DEFAULT_FAILED");
  if (!default_) return std::nullopt;
  const auto at = devices_.find(*default_);
  // The default may name a device that was removed or not yet added; it counts as none until the
  // device is present.
  if (at == devices_.end() || !at->second.present) return std::nullopt;
  return describe(*at->second.input);
}

InputConfig FileAudioHost::default_input_config(const AudioDevice& device) {
  MutexLock lock(mutex_);
  const auto at = devices_.find(device.key);
  if (at == devices_.end() || !at->second.present) throw Failure("FILE_HOST_DEVICE_GONE");
  if (at->second.input->config_fails) throw Failure("FILE_HOST_CONFIG_FAILED");
  return at->second.input->config;
}

std::unique_ptr<InputStream> FileAudioHost::build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                               InputData data, InputError error) {
  MutexLock lock(mutex_);
  const auto at = devices_.find(device.key);
  if (at == devices_.end() || !at->second.present) throw Failure("MICROPHONE_STREAM_FAILED", "no such device");
  Device& entry = at->second;
  if (entry.input->build_failure) throw Failure("MICROPHONE_STREAM_FAILED", *entry.input->build_failure);
  const InputConfig& own = entry.input->config;
  // Samples are handed over as stored, without conversion, so only the device's exact
  // configuration can be accepted.
  if (config.sample_rate != own.sample_rate || config.channels != own.channels || config.format != own.format)
    throw Failure("MICROPHONE_STREAM_FAILED", "configuration not supported");
  auto stream = std::make_shared<Stream>(entry.input, std::move(data), std::move(error));
  std::erase_if(entry.streams, [](const auto& weak) { return weak.expired(); });
  // Stored as a weak reference; the FileInputStream returned below becomes the owner, so dropping
  // it lets the entry expire.
  entry.streams.push_back(stream);
  ++entry.built;
  return std::make_unique<FileInputStream>(std::move(stream));
}

std::vector<std::uint8_t> encode_samples(std::span<const double> values, SampleFormat format) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * sample_bytes(format));
  for (const double v : values) {
    switch (format) {
      case SampleFormat::I8: put(out, static_cast<std::int8_t>(signed_value(v, 8))); break;
      case SampleFormat::I16: put(out, static_cast<std::int16_t>(signed_value(v, 16))); break;
      case SampleFormat::I32: put(out, static_cast<std::int32_t>(signed_value(v, 32))); break;
      case SampleFormat::I64: put(out, signed_value(v, 64)); break;
      // Unsigned formats shift the signed value up by half the range: -1.0 gives 0, 0.0 gives 128
      // and 1.0 gives 255.
      case SampleFormat::U8: put(out, static_cast<std::uint8_t>(signed_value(v, 8) + 128)); break;
      case SampleFormat::U16: put(out, static_cast<std::uint16_t>(signed_value(v, 16) + 32768)); break;
      case SampleFormat::U32:
        // The sum is done in 64 bits, where it cannot overflow.
        put(out, static_cast<std::uint32_t>(signed_value(v, 32) + (std::int64_t{1} << 31)));
        break;
      case SampleFormat::U64:
        // Flipping the top bit equals adding 2^63, which signed 64-bit arithmetic could not hold.
        put(out, static_cast<std::uint64_t>(signed_value(v, 64)) ^ (std::uint64_t{1} << 63));
        break;
      case SampleFormat::I24:
      case SampleFormat::U24: {
        std::int64_t x = signed_value(v, 24);
        if (format == SampleFormat::U24) x += 1 << 23;
        const auto bits = static_cast<std::uint32_t>(x);
        // Packed low byte first: 0.5 is 0x400000 as I24, giving 00 00 40, and 0xC00000 as U24,
        // giving 00 00 C0.
        out.push_back(static_cast<std::uint8_t>(bits));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        break;
      }
      // Float formats keep values beyond -1.0 to 1.0, since signed_value and its clamp are not
      // used.
      case SampleFormat::F32: put(out, static_cast<float>(v)); break;
      case SampleFormat::F64: put(out, v); break;
    }
  }
  return out;
}

std::vector<std::uint8_t> read_pcm_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) invalid_fixture("cannot open " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

WavContents read_wav_file(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> file = read_pcm_file(path);
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
    invalid_fixture("not a WAV file");
  std::optional<InputConfig> config;
  // Walks the chunks, each an 8-byte header and a body; those other than "fmt " and "data" are
  // stepped over.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint8_t* chunk = file.data() + at;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = at + 8;
    // Limits a body that claims more than the file holds, so a cut-off data chunk yields the bytes
    // that are there. The loop condition keeps body within the file, so the subtraction cannot
    // wrap.
    const std::size_t available = std::min(size, file.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (available < 16) invalid_fixture("short fmt chunk");
      const std::uint8_t* fmt = file.data() + body;
      std::uint16_t tag = le16(fmt);
      const std::uint16_t channels = le16(fmt + 2);
      const std::uint32_t rate = le32(fmt + 4);
      const std::uint16_t bits = le16(fmt + 14);
      // The two bytes at offset 24 need at least 26; with fewer, the tag stays 0xFFFE and is
      // refused as unsupported.
      if (tag == 0xFFFE && available >= 26) tag = le16(fmt + 24);  // the sub-format of an extensible header
      std::optional<SampleFormat> format;
      if (tag == 1 && bits == 8) format = SampleFormat::U8;
      if (tag == 1 && bits == 16) format = SampleFormat::I16;
      if (tag == 1 && bits == 24) format = SampleFormat::I24;
      if (tag == 1 && bits == 32) format = SampleFormat::I32;
      if (tag == 3 && bits == 32) format = SampleFormat::F32;
      if (tag == 3 && bits == 64) format = SampleFormat::F64;
      if (!format) invalid_fixture("unsupported sample format");
      config = InputConfig{rate, channels, *format};
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!config) invalid_fixture("data before fmt");
      return WavContents{*config,
                         std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(body),
                                                   file.begin() + static_cast<std::ptrdiff_t>(body + available))};
    }
    // Chunks start at even offsets, so a body of 5 bytes is followed by one byte of padding and
    // the next header is 6 bytes on.
    at = body + size + (size & 1);
  }
  invalid_fixture("no data chunk");
}

}  // namespace quorvel::platform
