// The audio host on PulseAudio (and PipeWire's PulseAudio server) through libpulse's threaded main
// loop: sources that are not monitors are the input devices, listed in the server's order, keyed
// and identified by their source names and named by their descriptions; the server's default
// source is the default input device. A source reports its own rate and channel count; unsigned
// 8-bit, signed 16- and 32-bit and 32-bit float samples in the machine's byte order are delivered
// as the source has them, every other source format as 32-bit float converted by the server.
// Streams never follow another source: a source that goes away or a server that ends is reported
// as DeviceNotAvailable, once. The host keeps one connection to the server for its queries and
// streams (made by prepare() or the first use, made again once the server ended it), so that a
// stream opens in a few round trips. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/platform/audio_host.hpp"

namespace quorvel::platform {

struct PulseAudioOptions {
  // The server to connect to; nothing: libpulse's own choice (PULSE_SERVER, then the user's server).
  // A server is never started on demand.
  std::optional<std::string> server;
  std::string client_name = "Quorvel";
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds operation_timeout{5'000};
  // The size of the buffers the server hands over while recording.
  std::chrono::milliseconds fragment{20};
};

// Failures carry "PULSEAUDIO_FAILED" with the server's description, and building a stream
// "MICROPHONE_STREAM_FAILED" with it.
std::shared_ptr<AudioHost> make_pulse_audio_host(PulseAudioOptions options = {});

}  // namespace quorvel::platform
