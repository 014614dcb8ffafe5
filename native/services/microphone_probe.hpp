// Whether this user's sound server offers a microphone: one short-lived PulseAudio client (never
// autospawning a server) that lists the sources and looks for one that is not the monitor of an
// output. The server is the environment's (PULSE_SERVER, else the user's runtime folder). Any thread;
// a call waits at most `within`.
#pragma once

#include <chrono>

namespace quorvel::native {

enum class SoundServerMicrophone {
  Available,     // the server answered with at least one real input source
  MonitorsOnly,  // the server answered, with monitor sources only
  Unreachable,   // no server, or it refused the connection
  NoAnswer,      // the server did not finish answering within the bound
};

inline constexpr std::chrono::milliseconds kMicrophoneProbeBound{2000};

SoundServerMicrophone probe_microphone(std::chrono::milliseconds within = kMicrophoneProbeBound);

}  // namespace quorvel::native
