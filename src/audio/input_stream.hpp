// The recorder's input stream: one data callback per sample type that down-mixes each platform
// buffer to mono f32, keeps the level meter, resamples with the capture buffer's encoder and delivers
// the finished chunks (held until the commit, then routed); and the error callback that turns a stream error into the
// recording's end event. The data callback runs on the host's audio thread and takes only the capture buffer's mutex;
// the error callback only notifies the signals.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "src/audio/capture.hpp"
#include "src/platform/audio_host.hpp"

namespace quorvel::audio {

// What the callbacks of one stream share with the recorder (the sinks live in the buffer).
struct StreamShares {
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<CaptureSignals> signals;
  std::shared_ptr<LevelCell> level;
};

// One sample of `format` (machine byte order, at `at`) as f32: integers centred and scaled by a
// power of two, so the most negative value gives exactly -1.0. 24-bit formats are not converted.
float sample_to_f32(platform::SampleFormat format, const std::uint8_t* at) noexcept;

// The frames of one platform buffer as mono samples: the mean of each frame's channels, clamped to
// -1..1 (a NaN stays a NaN); samples after the last whole frame are ignored.
std::vector<float> downmix(platform::SampleFormat format, std::uint16_t channels,
                           std::span<const std::uint8_t> interleaved);

// The data callback for a stream of `config`; exposed for tests and the benchmark, which call it
// the way a host does.
platform::InputData make_data_callback(const platform::InputConfig& config, StreamShares shares);
platform::InputError make_error_callback(std::shared_ptr<CaptureSignals> signals);

// Builds (does not start) the input stream on `device`. "UNSUPPORTED_MICROPHONE_FORMAT" for a 24-bit
// format; the host's own failure when it cannot build the stream.
std::unique_ptr<platform::InputStream> build_stream(platform::AudioHost& host, const platform::AudioDevice& device,
                                                    const platform::InputConfig& config, StreamShares shares);

}  // namespace quorvel::audio
