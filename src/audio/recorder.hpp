// The microphone recorder: one recording of the chosen input device as 16 kHz mono 16-bit chunks of
// 3,200 bytes, routed under a byte limit to the encrypted temporary recording and then to the live
// sink, with the smoothed input level in a shared cell and at most one end event (limit reached,
// device gone, stream error, temporary recording refused) on the caller's channel; and the capture
// begun at the press, which holds the audio in memory only until a recording adopts it as its head
// (or drops it unheard). Start, stop and destruction run on the owner's thread; the host's audio
// thread runs the data callback, which never waits on the disk or the network (its only lock is the
// capture buffer's, which the commit and stop take). Failures throw quorvel::Failure with the codes
// named below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/audio/capture.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/audio_host.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/runtime/channel.hpp"

namespace quorvel::audio {

// The byte limits of a dictation (1,800 s) and of a voice-assistant request (300 s).
inline constexpr std::uint64_t kDictationByteLimit = protected_audio::kDictationByteLimit;
inline constexpr std::uint64_t kAssistantByteLimit = protected_audio::kAssistantByteLimit;

// The seams a recording needs.
struct RecorderEnvironment {
  std::shared_ptr<platform::AudioHost> host;
  std::optional<platform::AppDirs> dirs;   // the caches folder of the temporary recordings
  CredentialCache* credentials = nullptr;  // the process's credential cache (required)
  protected_audio::WriterLimits writer_limits;
};

// How the session holds a recording. Destroying it without stop discards the recording.
class Capture {
 public:
  virtual ~Capture() = default;
  // Ends the recording and answers the finished temporary recording. Call once; the capture holds
  // nothing afterwards. Codes: after an end event "MICROPHONE_UNAVAILABLE", "AUDIO_CAPTURE_FAILED"
  // or "TEMP_AUDIO_BACKPRESSURE"; a refused final chunk "TEMP_AUDIO_BACKPRESSURE"; the writer's
  // "TEMP_AUDIO_WRITER_PANICKED" or own code; "EMPTY_AUDIO" when nothing was recorded. The
  // temporary file is removed on every failure.
  virtual std::shared_ptr<const protected_audio::ProtectedAudio> stop() = 0;
};

// The chosen device's running stream with what its callbacks share.
struct OpenedInput {
  platform::AudioDevice device;
  platform::InputConfig config;
  bool microphone_fallback = false;
  std::shared_ptr<CaptureBuffer> buffer;
  std::shared_ptr<CaptureSignals> signals;
  std::shared_ptr<LevelCell> level;
  std::unique_ptr<platform::InputStream> stream;  // last, so that it goes first
};

// The microphone from the press on: the stream of the microphone the settings choose, its audio
// converted and held in memory only (never in a file, never sent) until a recording adopts it.
// Destroying it closes the stream and drops what it held unheard.
class ArmedCapture {
 public:
  // Chooses and opens the device as a recording does and starts it. The recording's device and
  // stream codes ("MICROPHONE_UNAVAILABLE", "MICROPHONE_CONFIG_UNAVAILABLE",
  // "UNSUPPORTED_MICROPHONE_FORMAT", "MICROPHONE_STREAM_FAILED", "MICROPHONE_START_FAILED").
  static std::unique_ptr<ArmedCapture> open(const RecorderEnvironment& environment,
                                            const std::optional<std::string>& microphone_id);
  ArmedCapture(const ArmedCapture&) = delete;
  ArmedCapture& operator=(const ArmedCapture&) = delete;
  ~ArmedCapture();

  // The bytes held so far.
  std::uint64_t held_bytes() const;

 private:
  friend class Recorder;
  ArmedCapture() = default;

  std::optional<std::string> microphone_id_;
  OpenedInput input_;
};

class Recorder final : public Capture {
 public:
  // Chooses the device (the configured microphone, else the system default), reads its default
  // configuration, creates the temporary recording and starts the stream; returns once it runs.
  // Codes: "MICROPHONE_UNAVAILABLE", "MICROPHONE_CONFIG_UNAVAILABLE", the writer's creation codes,
  // "UNSUPPORTED_MICROPHONE_FORMAT", "MICROPHONE_STREAM_FAILED" (with the platform's description),
  // "MICROPHONE_START_FAILED". Nothing is left behind on failure.
  static std::unique_ptr<Recorder> start_with_limit(const RecorderEnvironment& environment,
                                                    const std::optional<std::string>& microphone_id, LiveSink live,
                                                    runtime::Sender<RecorderEvent> events, std::uint64_t byte_limit);
  // The same, going on from the press's capture: what it held becomes the head of the recording
  // and its stream runs on. A capture of another microphone, one whose stream ended or one that held
  // too much is dropped unheard and the device opened afresh.
  static std::unique_ptr<Recorder> start_with_limit(const RecorderEnvironment& environment,
                                                    std::unique_ptr<ArmedCapture> armed,
                                                    const std::optional<std::string>& microphone_id, LiveSink live,
                                                    runtime::Sender<RecorderEvent> events, std::uint64_t byte_limit);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes the recording without an event, releases the stream, sets the level to 0 and removes
  // the temporary file unless stop finished it.
  ~Recorder() override;

  std::shared_ptr<const protected_audio::ProtectedAudio> stop() override;

  // A microphone was configured but the system default input device records instead.
  bool microphone_fallback() const noexcept { return input_.microphone_fallback; }
  // The smoothed input level, 0..1; the session's meter reads it.
  std::shared_ptr<const LevelCell> level() const noexcept { return input_.level; }
  const platform::AudioDevice& device() const noexcept { return input_.device; }
  const platform::InputConfig& config() const noexcept { return input_.config; }

 private:
  Recorder() = default;
  void release();

  std::optional<protected_audio::ProtectedAudioWriter> writer_;
  OpenedInput input_;
};

}  // namespace quorvel::audio
