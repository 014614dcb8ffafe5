// The microphone recorder: one recording of the chosen input device as 16 kHz mono 16-bit chunks of
// 3,200 bytes, routed under a byte limit to the encrypted temporary recording and then to the live
// sink, with the smoothed input level in a shared cell and at most one end event (limit reached,
// device gone, stream error, temporary recording refused) on the caller's channel. Start, stop and
// destruction run on the owner's thread; the host's audio thread runs the data callback, which
// never waits on the disk or the network (its only lock is the capture buffer's, which stop takes
// for the final flush). Failures throw quorvel::Failure with the codes named below.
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

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes the recording without an event, releases the stream, sets the level to 0 and removes
  // the temporary file unless stop finished it.
  ~Recorder() override;

  std::shared_ptr<const protected_audio::ProtectedAudio> stop() override;

  // A microphone was configured but the system default input device records instead.
  bool microphone_fallback() const noexcept { return microphone_fallback_; }
  // The smoothed input level, 0..1; the session's meter reads it.
  std::shared_ptr<const LevelCell> level() const noexcept { return level_; }
  const platform::AudioDevice& device() const noexcept { return device_; }
  const platform::InputConfig& config() const noexcept { return config_; }

 private:
  Recorder() = default;
  void release();

  std::unique_ptr<platform::InputStream> stream_;
  std::optional<protected_audio::ProtectedAudioWriter> writer_;
  std::optional<protected_audio::ProtectedAudioSink> temp_;  // for the final flush
  LiveSink live_;
  std::shared_ptr<LevelCell> level_;
  std::shared_ptr<CaptureBuffer> buffer_;
  std::shared_ptr<CaptureSignals> signals_;
  platform::AudioDevice device_;
  platform::InputConfig config_;
  bool microphone_fallback_ = false;
};

}  // namespace quorvel::audio
