// The audio input seam: the machine's input devices, the system default input device, a device's
// default input configuration, and input streams that hand interleaved samples in the device's own
// format to a data callback and stream errors to an error callback. Implementations: PulseAudio
// (pulse_audio_host.hpp) and a file host that plays samples for tests (file_audio_host.hpp).
// Hosts are thread-safe. Callbacks run on the host's own threads and must never block; destroying
// a stream ends every callback of it before the destructor returns. Failures throw
// quorvel::Failure; codes are given by the caller's layer, hosts add the platform's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Sample types a device may report; integers are signed (I) or unsigned (U), 24-bit ones packed in
// three bytes. Samples cross the seam in the machine's byte order.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

std::size_t sample_bytes(SampleFormat format) noexcept;
std::string_view sample_format_name(SampleFormat format) noexcept;

struct AudioDevice {
  std::string key;                  // the host's own handle of the device
  std::optional<std::string> uid;   // its unique identifier; absent when the system gives none
  std::optional<std::string> name;  // its display name; absent when it cannot be read
  bool has_input = false;           // the device has at least one input configuration
};

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// The kinds of stream errors; the value is the code the recorder reports for it.
enum class StreamErrorKind : std::uint8_t {
  DeviceNotAvailable = 0,  // the device went away
  Interrupted = 1,
  Unspecified = 2,
  Described = 3,  // any other failure, with the platform's description
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Described;
  std::string description;
};

// One platform buffer of interleaved samples in the stream's format (possibly unaligned).
using InputData = std::function<void(std::span<const std::uint8_t> interleaved)>;
using InputError = std::function<void(const StreamError& error)>;

class InputStream {
 public:
  // Stops the device and ends every callback; the callbacks (and what they hold) are released.
  virtual ~InputStream() = default;
  // Throws a Failure with the platform's description when the device cannot be started.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Gets ready to open a stream at once (a host with a sound server connects to it now and keeps
  // the connection); a failure is left for the next query or stream to report. Blocks briefly.
  virtual void prepare() {}
  // Every device, in the system's order. Throws when the system's list cannot be read.
  virtual std::vector<AudioDevice> devices() = 0;
  // The system default input device; nothing when there is none. Throws when the query fails.
  virtual std::optional<AudioDevice> default_input_device() = 0;
  // The device's nominal rate, channel count and sample format. Throws when it cannot be read.
  virtual InputConfig default_input_config(const AudioDevice& device) = 0;
  // An input stream on the device in `config`, not yet started. Throws a Failure carrying the
  // platform's description when it cannot be built.
  virtual std::unique_ptr<InputStream> build_input_stream(const AudioDevice& device, const InputConfig& config,
                                                          InputData data, InputError error) = 0;
};

}  // namespace quorvel::platform
