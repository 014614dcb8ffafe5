#include "src/audio/recorder.hpp"

#include <exception>
#include <stdexcept>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/audio/input_stream.hpp"
#include "src/audio/microphones.hpp"

namespace quorvel::audio {
namespace {

platform::InputConfig default_config(platform::AudioHost& host, const platform::AudioDevice& device) {
  platform::InputConfig config;
  try {
    config = host.default_input_config(device);
  } catch (const std::exception&) { rethrow_as("MICROPHONE_CONFIG_UNAVAILABLE"); }
  // A configuration without channels or rate gives the down-mix no divisor and the resampler no step.
  if (config.channels == 0 || config.sample_rate == 0)
    throw Failure("MICROPHONE_CONFIG_UNAVAILABLE", "no channels or no sample rate");
  return config;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::start_with_limit(const RecorderEnvironment& environment,
                                                     const std::optional<std::string>& microphone_id, LiveSink live,
                                                     runtime::Sender<RecorderEvent> events, std::uint64_t byte_limit) {
  if (!environment.host || !environment.credentials)
    throw std::invalid_argument("a recording needs its host and credentials");
  platform::AudioHost& host = *environment.host;
  std::unique_ptr<Recorder> recorder(new Recorder());
  SelectedInput selected = select_input(host, microphone_id);
  recorder->device_ = std::move(selected.device);
  recorder->microphone_fallback_ = selected.fallback;
  recorder->config_ = default_config(host, recorder->device_);

  recorder->buffer_ = std::make_shared<CaptureBuffer>(recorder->config_.sample_rate, byte_limit);
  recorder->signals_ = std::make_shared<CaptureSignals>(std::move(events));
  auto created = protected_audio::ProtectedAudioWriter::create_with_limit(
      byte_limit, environment.dirs, *environment.credentials, environment.writer_limits);
  recorder->writer_.emplace(std::move(created.writer));
  recorder->temp_.emplace(created.sink);
  recorder->level_ = std::make_shared<LevelCell>();
  recorder->live_ = std::move(live);

  // From here a failure destroys the recorder: the stream goes first, then the writer removes its file.
  recorder->stream_ = build_stream(
      host, recorder->device_, recorder->config_,
      StreamShares{recorder->buffer_, recorder->live_, std::move(created.sink), recorder->signals_, recorder->level_});
  if (!recorder->stream_->running()) {
    try {
      recorder->stream_->start();
    } catch (const std::exception& error) { throw Failure("MICROPHONE_START_FAILED", error.what()); }
  }
  return recorder;
}

Recorder::~Recorder() { release(); }

void Recorder::release() {
  if (signals_) signals_->close();
  stream_.reset();
  if (level_) level_->store(0.0f);
  temp_.reset();
  live_ = nullptr;
  buffer_.reset();
  writer_.reset();
}

std::shared_ptr<const protected_audio::ProtectedAudio> Recorder::stop() {
  struct ReleaseAtEnd {
    Recorder& recorder;
    ~ReleaseAtEnd() { recorder.release(); }
  } release_at_end{*this};

  if (!writer_) throw std::logic_error("the recording was already stopped");
  signals_->close();
  if (stream_) {
    if (stream_->running()) {
      try {
        stream_->stop();
      } catch (const std::exception&) {
        // The stream is released next in any case.
      }
    }
    stream_.reset();
  }
  if (const auto failure = signals_->failure()) throw Failure(stop_code(*failure));

  {
    MutexLock lock(buffer_->mutex);
    if (buffer_->encoder.pending_samples() > 0) {
      const Routed routed = route_chunk(buffer_->remaining_bytes, buffer_->encoder.take_pending(), *temp_, live_);
      if (routed == Routed::Refused) throw Failure("TEMP_AUDIO_BACKPRESSURE");
    }
  }
  temp_.reset();
  auto audio = writer_->finish();
  writer_.reset();
  return audio;
}

}  // namespace quorvel::audio
