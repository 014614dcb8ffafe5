/*
 * Builds a microphone stream whose data callback turns raw interleaved samples into mono floats
 * for the recording. make_data_callback picks a TypedCallback by sample format once, so no format
 * is tested per sample while the stream runs. Each buffer is down-mixed and metered, then encoded
 * and handed to deliver_batch under the capture buffer's lock; stream errors go to the same
 * CaptureSignals. sample_to_f32 and downmix offer the same conversion without a stream.
 */
#include "src/audio/input_stream.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

#include "base/failure.hpp"
#include "base/mutex.hpp"

namespace quorvel::audio {
namespace {

using platform::SampleFormat;

// Copies the bytes because `at` need not be aligned for T; reading through a cast pointer would be
// undefined behaviour. The value is taken in the machine's own byte order.
template <class T>
T load(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A signed integer of `bits` bits, converted to f32 (rounding to nearest) and scaled by 2^-(bits-1).
template <class Signed>
float scaled(Signed centred) noexcept {
  // For 16 bits the divisor is 32768: -32768 becomes -1.0, 16384 becomes 0.5 and 32767 stays just
  // below 1.0. The shift is done in 64 bits so that it also holds 2^63 for I64.
  constexpr float kScale = 1.0f / static_cast<float>(std::uint64_t{1} << (sizeof(Signed) * 8 - 1));
  return static_cast<float>(centred) * kScale;
}

// An unsigned sample centred on zero as the signed integer of its width (x - 2^(bits-1)).
template <class Unsigned>
float centred(Unsigned x) noexcept {
  using Signed = std::make_signed_t<Unsigned>;
  constexpr Unsigned kMiddle = Unsigned{1} << (sizeof(Unsigned) * 8 - 1);
  // Small types are promoted to int by the subtraction; the inner cast wraps the result back to
  // the sample's width. For U8, 0 - 128 wraps to 128, which as a signed byte is -128 and scales to
  // -1.0; 128 gives 0.0.
  return scaled(static_cast<Signed>(static_cast<Unsigned>(x - kMiddle)));
}

// Both comparisons are false for a NaN, so it passes through unchanged.
float clamp_keeping_nan(float v) noexcept { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

// Integer formats land in [-1, 1] by scaling. F32 and F64 are taken as they are and may lie
// outside that range until the mono value is clamped.
template <SampleFormat F>
float convert(const std::uint8_t* at) noexcept {
  if constexpr (F == SampleFormat::I8) return scaled(load<std::int8_t>(at));
  else if constexpr (F == SampleFormat::I16) return scaled(load<std::int16_t>(at));
  else if constexpr (F == SampleFormat::I32) return scaled(load<std::int32_t>(at));
  else if constexpr (F == SampleFormat::I64) return scaled(load<std::int64_t>(at));
  else if constexpr (F == SampleFormat::U8) return centred(load<std::uint8_t>(at));
  else if constexpr (F == SampleFormat::U16) return centred(load<std::uint16_t>(at));
  else if constexpr (F == SampleFormat::U32) return centred(load<std::uint32_t>(at));
  else if constexpr (F == SampleFormat::U64) return centred(load<std::uint64_t>(at));
  else if constexpr (F == SampleFormat::F32) return load<float>(at);
  else if constexpr (F == SampleFormat::F64) return static_cast<float>(load<double>(at));
  else return 0.0f;
}

// The final 4 serves I32, U32 and F32; a new format of another width needs its own case here.
template <SampleFormat F>
constexpr std::size_t kBytes = F == SampleFormat::I8 || F == SampleFormat::U8                               ? 1
                               : F == SampleFormat::I16 || F == SampleFormat::U16                           ? 2
                               : F == SampleFormat::I64 || F == SampleFormat::U64 || F == SampleFormat::F64 ? 8
                                                                                                            : 4;

// The frames of one buffer, down-mixed; `each` sees every mono value in order.
template <SampleFormat F, class Each>
void for_each_frame(std::uint16_t channels, std::span<const std::uint8_t> interleaved, Each&& each) {
  constexpr std::size_t bytes = kBytes<F>;
  const std::size_t frame_bytes = bytes * channels;
  // The division drops an incomplete frame at the end: 16-bit stereo has 4-byte frames, so 4098
  // bytes give 1024 frames and the last 2 bytes are ignored. `channels` must not be 0.
  const std::size_t frames = interleaved.size() / frame_bytes;
  const auto divisor = static_cast<float>(channels);
  const std::uint8_t* at = interleaved.data();
  for (std::size_t f = 0; f < frames; ++f) {
    // Negative zero is the neutral start of a float sum: a frame of -0.0 samples stays -0.0, which
    // a start at +0.0 would turn into +0.0.
    float sum = -0.0f;
    for (std::uint16_t c = 0; c < channels; ++c, at += bytes) sum += convert<F>(at);
    // Clamping follows the averaging, so channels of 1.5 and 0.5 give 1.0 without being cut, while
    // 1.5 and 1.5 are limited to 1.0.
    each(clamp_keeping_nan(sum / divisor));
  }
}

// The state of one stream's data callback for samples of type F.
template <SampleFormat F>
class TypedCallback {
 public:
  TypedCallback(const platform::InputConfig& config, StreamShares shares)
      : shares_(std::move(shares)), channels_(config.channels), meter_(config.sample_rate) {}

  void operator()(std::span<const std::uint8_t> interleaved) {
    // Skips all work once the recording has ended. The flag is read only here, so a buffer already
    // past this point is still delivered.
    if (shares_.signals->closed()) return;
    std::vector<float> batch;
    batch.reserve(interleaved.size() / (kBytes<F> * channels_));
    LevelCell& level = *shares_.level;
    for_each_frame<F>(channels_, interleaved, [&](float mono) {
      meter_.add(mono, level);
      batch.push_back(mono);
    });
    CaptureBuffer& buffer = *shares_.buffer;
    // Taken after the conversion and metering to keep the locked part short. Encoding and delivery
    // share one hold, since the encoder is guarded by this mutex and deliver_batch requires it.
    MutexLock lock(buffer.mutex);
    deliver_batch(buffer, buffer.encoder.push(batch), *shares_.signals);
  }

 private:
  StreamShares shares_;
  std::uint16_t channels_;
  // Carried from buffer to buffer and used without a lock, so calls for one stream must not
  // overlap.
  LevelMeter meter_;
};

template <SampleFormat F>
platform::InputData typed(const platform::InputConfig& config, StreamShares shares) {
  // std::function needs a copyable target; the state lives behind a shared pointer.
  auto state = std::make_shared<TypedCallback<F>>(config, std::move(shares));
  // Copies of the returned function share this one state, so the meter continues whichever copy is
  // called.
  return [state](std::span<const std::uint8_t> interleaved) { (*state)(interleaved); };
}

bool is_24_bit(SampleFormat format) { return format == SampleFormat::I24 || format == SampleFormat::U24; }

}  // namespace

// Chooses the conversion at run time for a single sample; `at` must point to as many readable
// bytes as the format has. The 24-bit formats read nothing and give 0.
float sample_to_f32(SampleFormat format, const std::uint8_t* at) noexcept {
  switch (format) {
    case SampleFormat::I8: return convert<SampleFormat::I8>(at);
    case SampleFormat::I16: return convert<SampleFormat::I16>(at);
    case SampleFormat::I32: return convert<SampleFormat::I32>(at);
    case SampleFormat::I64: return convert<SampleFormat::I64>(at);
    case SampleFormat::U8: return convert<SampleFormat::U8>(at);
    case SampleFormat::U16: return convert<SampleFormat::U16>(at);
    case SampleFormat::U32: return convert<SampleFormat::U32>(at);
    case SampleFormat::U64: return convert<SampleFormat::U64>(at);
    case SampleFormat::F32: return convert<SampleFormat::F32>(at);
    case SampleFormat::F64: return convert<SampleFormat::F64>(at);
    case SampleFormat::I24:
    case SampleFormat::U24: return 0.0f;
  }
  return 0.0f;
}

// Yields one value per complete frame, and an empty result for the 24-bit formats.
std::vector<float> downmix(SampleFormat format, std::uint16_t channels, std::span<const std::uint8_t> interleaved) {
  std::vector<float> out;
  auto into = [&out](float mono) { out.push_back(mono); };
  switch (format) {
    case SampleFormat::I8: for_each_frame<SampleFormat::I8>(channels, interleaved, into); break;
    case SampleFormat::I16: for_each_frame<SampleFormat::I16>(channels, interleaved, into); break;
    case SampleFormat::I32: for_each_frame<SampleFormat::I32>(channels, interleaved, into); break;
    case SampleFormat::I64: for_each_frame<SampleFormat::I64>(channels, interleaved, into); break;
    case SampleFormat::U8: for_each_frame<SampleFormat::U8>(channels, interleaved, into); break;
    case SampleFormat::U16: for_each_frame<SampleFormat::U16>(channels, interleaved, into); break;
    case SampleFormat::U32: for_each_frame<SampleFormat::U32>(channels, interleaved, into); break;
    case SampleFormat::U64: for_each_frame<SampleFormat::U64>(channels, interleaved, into); break;
    case SampleFormat::F32: for_each_frame<SampleFormat::F32>(channels, interleaved, into); break;
    case SampleFormat::F64: for_each_frame<SampleFormat::F64>(channels, interleaved, into); break;
    case SampleFormat::I24:
    case SampleFormat::U24: break;
  }
  return out;
}

platform::InputData make_data_callback(const platform::InputConfig& config, StreamShares shares) {
  switch (config.format) {
    case SampleFormat::I8: return typed<SampleFormat::I8>(config, std::move(shares));
    case SampleFormat::I16: return typed<SampleFormat::I16>(config, std::move(shares));
    case SampleFormat::I32: return typed<SampleFormat::I32>(config, std::move(shares));
    case SampleFormat::I64: return typed<SampleFormat::I64>(config, std::move(shares));
    case SampleFormat::U8: return typed<SampleFormat::U8>(config, std::move(shares));
    case SampleFormat::U16: return typed<SampleFormat::U16>(config, std::move(shares));
    case SampleFormat::U32: return typed<SampleFormat::U32>(config, std::move(shares));
    case SampleFormat::U64: return typed<SampleFormat::U64>(config, std::move(shares));
    case SampleFormat::F32: return typed<SampleFormat::F32>(config, std::move(shares));
    case SampleFormat::F64: return typed<SampleFormat::F64>(config, std::move(shares));
    case SampleFormat::I24:
    case SampleFormat::U24: break;
  }
  // Also reached by a format value outside the enumerators.
  throw Failure("UNSUPPORTED_MICROPHONE_FORMAT");
}

platform::InputError make_error_callback(std::shared_ptr<CaptureSignals> signals) {
  return [signals = std::move(signals)](const platform::StreamError& error) {
    // The platform's error kind is taken over by number, so its values must stay in step with
    // RecorderEvent. A number unknown there is still recorded as a failure, and stop_code turns it
    // into "AUDIO_CAPTURE_FAILED".
    signals->notify(static_cast<RecorderEvent>(error.kind));
  };
}

std::unique_ptr<platform::InputStream> build_stream(platform::AudioHost& host, const platform::AudioDevice& device,
                                                    const platform::InputConfig& config, StreamShares shares) {
  // Refuses these formats before any callback is made or the host is asked for a stream.
  if (is_24_bit(config.format)) throw Failure("UNSUPPORTED_MICROPHONE_FORMAT");
  // Copied out first because `shares` is moved into the data callback on the next line; both
  // callbacks then report to the same signals.
  auto signals = shares.signals;
  auto data = make_data_callback(config, std::move(shares));
  return host.build_input_stream(device, config, std::move(data), make_error_callback(std::move(signals)));
}

}  // namespace quorvel::audio
