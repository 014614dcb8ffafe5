// An audio host that plays prepared samples as microphones, for tests and benchmarks: each device
// has a configuration in any sample format and interleaved samples (from raw PCM, a WAV file or
// synthesised values), played by a thread of its own in buffers at real time, faster, or as fast as
// possible, or delivered by the caller (manual devices). Device loss is scripted (after a number of
// frames, at the end of the samples, or at a call), and so are the failures of every query.
// Thread-safe; callbacks of one stream never overlap, and destroying a stream waits for a running one.
// The playing thread stands in for the audio thread of a platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "src/platform/audio_host.hpp"

namespace quorvel::platform {

struct FileInput {
  enum class AtEnd { Stop, Silence, LoseDevice };

  std::string key;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  bool has_input = true;
  InputConfig config;
  std::vector<std::uint8_t> samples;  // interleaved, in config.format, machine byte order
  std::size_t frames_per_buffer = 480;
  // 1 plays in real time, 8 eight times faster, 0 as fast as possible.
  double speed = 1.0;
  // Nothing is played; the caller hands buffers over with FileAudioHost::deliver.
  bool manual = false;
  AtEnd at_end = AtEnd::Stop;
  // The device goes away after this many frames were delivered.
  std::optional<std::size_t> lose_after_frames;
  // Scripted failures.
  bool config_fails = false;
  std::optional<std::string> build_failure;
  bool start_fails = false;
};

class FileAudioHost final : public AudioHost {
 public:
  FileAudioHost() = default;
  ~FileAudioHost() override = default;

  // Adds (or replaces) a device; devices are listed in the order they were first added.
  void add(FileInput input);
  // Unplugs the device: it is no longer listed, and its running streams report DeviceNotAvailable.
  void remove(const std::string& key);
  void set_default(std::optional<std::string> key);
  void fail_enumeration(bool fails);
  void fail_default_query(bool fails);

  // Hands one buffer to the running stream of `key` on the calling thread; false when none runs.
  bool deliver(const std::string& key, std::span<const std::uint8_t> interleaved);
  // Reports `error` to the streams of `key`; false when none exists.
  bool raise(const std::string& key, const StreamError& error);
  // Waits until a stream of `key` has played all its samples (or was lost); false on the time-out.
  bool wait_played(const std::string& key, std::chrono::milliseconds timeout);
  // Streams built on `key` so far, and those still alive.
  std::size_t streams_built(const std::string& key) const;
  std::size_t streams_alive(const std::string& key) const;

  std::vector<AudioDevice> devices() override;
  std::optional<AudioDevice> default_input_device() override;
  InputConfig default_input_config(const AudioDevice& device) override;
  std::unique_ptr<InputStream> build_input_stream(const AudioDevice& device, const InputConfig& config, InputData data,
                                                  InputError error) override;

  struct Stream;  // internal

 private:
  struct Device {
    std::shared_ptr<const FileInput> input;
    bool present = true;
    std::size_t built = 0;
    std::vector<std::weak_ptr<Stream>> streams;
  };
  std::vector<std::shared_ptr<Stream>> live_streams(const std::string& key);
  static AudioDevice describe(const FileInput& input);

  mutable Mutex mutex_;
  std::vector<std::string> order_ QV_GUARDED_BY(mutex_);
  std::map<std::string, Device> devices_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> default_ QV_GUARDED_BY(mutex_);
  bool enumeration_fails_ QV_GUARDED_BY(mutex_) = false;
  bool default_query_fails_ QV_GUARDED_BY(mutex_) = false;
};

// Interleaved samples from values in -1..1 (clamped), for the given format; integers are scaled by
// 2^(bits-1) and saturated, unsigned ones offset by the middle value.
std::vector<std::uint8_t> encode_samples(std::span<const double> values, SampleFormat format);

// A WAV file's configuration and samples: PCM of 8 (unsigned), 16, 24 or 32 bits, or float of 32
// or 64 bits, plain or extensible. Throws "AUDIO_FIXTURE_INVALID" for anything else.
struct WavContents {
  InputConfig config;
  std::vector<std::uint8_t> samples;
};
WavContents read_wav_file(const std::filesystem::path& path);

// The bytes of a file (raw PCM fixtures). Throws "AUDIO_FIXTURE_INVALID" when it cannot be read.
std::vector<std::uint8_t> read_pcm_file(const std::filesystem::path& path);

}  // namespace quorvel::platform
