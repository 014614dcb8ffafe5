// The start and stop cues played through a private PulseAudio server: the stream appears on the
// server as this program's, and the tone arrives at the default sink (read back from its monitor).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "native/qv.h"
#include "tests/support/pulse_server.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/wav_bytes.hpp"

namespace quorvel::native {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::Child;

class CueSound : public ::testing::Test {
 protected:
  CueSound() {
    // This process's PulseAudio clients find the private server.
    for (const auto& entry : server.environment()) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string pactl_out(const std::vector<std::string>& args) {
    std::string out;
    server.pactl(args, &out);
    return out;
  }

  // The loudest sample recorded from a monitor.
  int loudest(const std::filesystem::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    int peak = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    return peak;
  }

  quorvel::testing::TempDir dir;
  quorvel::testing::PulseServer server{dir.path()};
};

TEST_F(CueSound, TheToneReachesTheSpeakerOnAStreamOfItsOwn) {
  const auto monitor = dir.path() / "monitor.raw";
  Child recorder({"parec", "--raw", "--device=headphones.monitor", "--format=s16le", "--rate=48000", "--channels=1"},
                 server.environment(), monitor);
  ASSERT_TRUE(wait_for([&] {
    return !pactl_out({"list", "short", "source-outputs"}).empty();
  })) << "the monitor is being recorded";

  // Ten times the length of the program's cue, so the stream can be seen while it plays.
  const auto wav = quorvel::testing::tone_wav(770, 24960, 8000);
  qv_play_sound_data(wav.data(), wav.size());
  EXPECT_TRUE(wait_for([&] {
    return pactl_out({"list", "sink-inputs"}).find("Quorvel") != std::string::npos;
  })) << "a playback stream of this program is open on the sink";
  EXPECT_TRUE(wait_for([&] {
    return pactl_out({"list", "sink-inputs"}).find("Quorvel") == std::string::npos;
  })) << "the stream ends with the sound";
  std::this_thread::sleep_for(300ms);  // the monitor's last fragment reaches the file
  recorder.end();
  EXPECT_GT(loudest(monitor), 4000) << "the tone was heard at the default sink";
}

TEST_F(CueSound, ANewCueCutsThePlayingOneShortAndUnplayableDataIsIgnored) {
  const auto long_tone = quorvel::testing::tone_wav(620, 48000 * 120, 8000);
  qv_play_sound_data(long_tone.data(), long_tone.size());
  ASSERT_TRUE(wait_for([&] { return pactl_out({"list", "sink-inputs"}).find("Quorvel") != std::string::npos; }));
  const std::uint8_t garbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'};
  qv_play_sound_data(garbage, sizeof garbage);
  qv_play_sound_data(nullptr, 0);
  const auto cue = quorvel::testing::tone_wav(770, 2496, 2782);
  const auto started = std::chrono::steady_clock::now();
  qv_play_sound_data(cue.data(), cue.size());
  // The two-minute tone gives way to the 52 ms cue, and then nothing plays: the stream is gone long
  // before the tone would have ended.
  EXPECT_TRUE(wait_for([&] { return pactl_out({"list", "sink-inputs"}).find("Quorvel") == std::string::npos; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace quorvel::native
