/*
 * Opens a microphone, collects its audio in a shared capture buffer and ends with a finished
 * temporary recording. open_input builds the device, buffer and stream for ArmedCapture and
 * Recorder alike; a recorder takes over an armed input or opens its own, then commit_capture
 * connects the buffer to the writer and the live sink. Shutdown closes the signals first, then
 * drops the stream, then the buffer's sinks, and touches the writer last.
 */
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

// Rejects a missing host or credential cache before start_with_limit dereferences either.
const RecorderEnvironment& checked(const RecorderEnvironment& environment) {
  if (!environment.host || !environment.credentials)
    throw std::invalid_argument("a recording needs its host and credentials");
  return environment;
}

// Chooses the device, reads its configuration and starts its stream; the chunks are held until a
// commit.
OpenedInput open_input(platform::AudioHost& host, const std::optional<std::string>& microphone_id,
                       std::shared_ptr<CaptureSignals> signals) {
  OpenedInput input;
  SelectedInput selected = select_input(host, microphone_id);
  input.device = std::move(selected.device);
  input.microphone_fallback = selected.fallback;
  input.config = default_config(host, input.device);
  // The buffer is built from the device's sample rate, so the configuration has to be read first.
  // The stream's callbacks then share this same buffer, signals and level.
  input.buffer = std::make_shared<CaptureBuffer>(input.config.sample_rate);
  input.signals = std::move(signals);
  input.level = std::make_shared<LevelCell>();
  input.stream = build_stream(host, input.device, input.config, StreamShares{input.buffer, input.signals, input.level});
  // A stream that build_stream hands back already running is not started a second time.
  if (!input.stream->running()) {
    try {
      input.stream->start();
    } catch (const std::exception& error) { throw Failure("MICROPHONE_START_FAILED", error.what()); }
  }
  return input;
}

// What a recording can go on from: its microphone, its stream still running, its head whole.
bool adoptable(const std::optional<std::string>& microphone_id, const std::optional<std::string>& armed_for,
               const OpenedInput& input) {
  // Both identifiers are optional and two empty ones are equal, so a capture armed for the default
  // device can serve a recording that also names no microphone.
  if (armed_for != microphone_id || input.signals->closed()) return false;
  MutexLock lock(input.buffer->mutex);
  return !input.buffer->held_overflow;
}

}  // namespace

std::unique_ptr<ArmedCapture> ArmedCapture::open(const RecorderEnvironment& environment,
                                                 const std::optional<std::string>& microphone_id) {
  if (!environment.host) throw std::invalid_argument("a capture needs its host");
  std::unique_ptr<ArmedCapture> armed(new ArmedCapture());
  armed->microphone_id_ = microphone_id;
  armed->input_ = open_input(*environment.host, microphone_id, std::make_shared<CaptureSignals>());
  return armed;
}

// Once a recorder has moved input_ out, signals is null here, so destroying the emptied capture
// does not close the signals the recording now uses.
ArmedCapture::~ArmedCapture() {
  if (input_.signals) input_.signals->close();
}

// The audio thread may be changing the buffer at the same time, so the count is read under its
// mutex. The buffer must still be present, which it is until a recorder adopts the input.
std::uint64_t ArmedCapture::held_bytes() const {
  MutexLock lock(input_.buffer->mutex);
  return input_.buffer->held_bytes;
}

std::unique_ptr<Recorder> Recorder::start_with_limit(const RecorderEnvironment& environment,
                                                     const std::optional<std::string>& microphone_id, LiveSink live,
                                                     runtime::Sender<RecorderEvent> events, std::uint64_t byte_limit) {
  return start_with_limit(environment, nullptr, microphone_id, std::move(live), std::move(events), byte_limit);
}

std::unique_ptr<Recorder> Recorder::start_with_limit(const RecorderEnvironment& environment,
                                                     std::unique_ptr<ArmedCapture> armed,
                                                     const std::optional<std::string>& microphone_id, LiveSink live,
                                                     runtime::Sender<RecorderEvent> events, std::uint64_t byte_limit) {
  checked(environment);
  std::unique_ptr<Recorder> recorder(new Recorder());
  // The writer is created before any device is opened here, so a failure at this point has started
  // no new stream.
  auto created = protected_audio::ProtectedAudioWriter::create_with_limit(
      byte_limit, environment.dirs, *environment.credentials, environment.writer_limits);
  recorder->writer_.emplace(std::move(created.writer));

  // From here a failure destroys the recorder: the stream goes first, then the writer removes its file.
  if (armed && adoptable(microphone_id, armed->microphone_id_, armed->input_)) {
    recorder->input_ = std::move(armed->input_);
  } else {
    // Dropped before open_input runs, so the old stream is gone before the device is opened again.
    armed.reset();  // dropped unheard
    recorder->input_ = open_input(*environment.host, microphone_id, std::make_shared<CaptureSignals>());
  }
  // The event channel is attached before the commit, because commit_capture is handed these
  // signals and they need a receiver by then.
  recorder->input_.signals->attach(std::move(events));
  commit_capture(*recorder->input_.buffer, byte_limit, std::move(created.sink), std::move(live),
                 *recorder->input_.signals);
  return recorder;
}

Recorder::~Recorder() { release(); }

// Can run twice, once from stop's guard and again from the destructor, so the pointers it follows
// are tested first. The level is zeroed after the stream is released, so that a late callback does
// not raise it again. The buffer goes before the writer because it holds the sender that feeds the
// writer's queue.
void Recorder::release() {
  if (input_.signals) input_.signals->close();
  input_.stream.reset();
  if (input_.level) input_.level->store(0.0f);
  input_.buffer.reset();
  writer_.reset();
}

std::shared_ptr<const protected_audio::ProtectedAudio> Recorder::stop() {
  // Runs release on every way out, by return or by throw, so a second call finds writer_ empty and
  // meets the logic_error below.
  struct ReleaseAtEnd {
    Recorder& recorder;
    ~ReleaseAtEnd() { recorder.release(); }
  } release_at_end{*this};

  if (!writer_) throw std::logic_error("the recording was already stopped");
  input_.signals->close();
  if (input_.stream) {
    if (input_.stream->running()) {
      try {
        input_.stream->stop();
      } catch (const std::exception&) {
        // The stream is released next in any case.
      }
    }
    input_.stream.reset();
  }
  // A recorded failure takes precedence over the audio already captured: the pending tail is not
  // routed and the writer is not finished.
  if (const auto failure = input_.signals->failure()) throw Failure(stop_code(*failure));

  {
    CaptureBuffer& buffer = *input_.buffer;
    MutexLock lock(buffer.mutex);
    // The tail is shorter than a chunk: after 4,000 output samples two chunks of 1,600 have been
    // cut and 800 samples, or 1,600 bytes, remain. It still passes through route_chunk with the
    // remaining byte budget, and only a refusal is an error.
    if (buffer.encoder.pending_samples() > 0) {
      const Routed routed =
          route_chunk(buffer.remaining_bytes, buffer.encoder.take_pending(), *buffer.temp, buffer.live);
      if (routed == Routed::Refused) throw Failure("TEMP_AUDIO_BACKPRESSURE");
    }
    // The writer sees the end of its queue once this last sender is gone.
    buffer.temp.reset();
    // Cleared only now, because routing the tail above may still need the live sink.
    buffer.live = nullptr;
  }
  // If finish throws, writer_ is still set and the guard's release destroys it.
  auto audio = writer_->finish();
  writer_.reset();
  return audio;
}

}  // namespace quorvel::audio
