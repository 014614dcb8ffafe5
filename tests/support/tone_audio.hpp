// Test audio for the generated tone model (tools/local_asr/generate_test_models.py): bursts at the
// model's channel frequencies, as 16 kHz mono 16-bit PCM, and queue-backed command channels.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "src/local_asr/local_asr.hpp"
#include "src/local_asr/native.hpp"

namespace quorvel::local_asr::test_audio {

inline const std::filesystem::path kTonePackage = std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "tones";
inline const std::filesystem::path kDigitPackage = std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "digits";
// The punctuation archive that goes with the test packages.
inline const std::filesystem::path kPunctuationArchive =
    std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2";

// Channel frequencies of the tone model: 一, 二, 三, and the ambiguous 四 (or 五 with that hot word).
inline constexpr double kOne = 500, kTwo = 1000, kThree = 1500, kFourOrFive = 2500;

using Pcm = std::vector<std::uint8_t>;

// The tone package, installed as `asr`'s package.
inline void install_tone_package(const LocalAsr& asr) {
  std::filesystem::create_directories(asr.models_root());
  std::filesystem::copy(kTonePackage, asr.package_dir());
}

inline void append_sample(Pcm& pcm, double value) {
  const auto s = static_cast<int16_t>(std::lround(value * 32767.0));
  pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
  pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
}

inline void append_silence(Pcm& pcm, int ms) { pcm.insert(pcm.end(), static_cast<std::size_t>(ms) * 32, 0); }

inline void append_tone(Pcm& pcm, double frequency, int ms) {
  for (int i = 0; i < ms * 16; ++i) append_sample(pcm, 0.3 * std::sin(2 * std::numbers::pi * frequency * i / 16000.0));
}

// Bursts of 200 ms, each followed by 200 ms of silence except the last, which ends the audio.
inline Pcm bursts(const std::vector<double>& frequencies) {
  Pcm pcm;
  append_silence(pcm, 100);
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    append_tone(pcm, frequencies[i], 200);
    if (i + 1 < frequencies.size()) append_silence(pcm, 200);
  }
  return pcm;
}

inline std::vector<StreamCommand> chunked(const Pcm& pcm, std::size_t chunk_bytes) {
  std::vector<StreamCommand> commands;
  for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
    const std::size_t end = std::min(pcm.size(), at + chunk_bytes);
    commands.push_back({StreamCommand::Audio{
        Pcm(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(end))}});
  }
  return commands;
}

// A command channel whose contents are fixed up front; it reads as closed once drained.
class ScriptedCommands : public native::CommandSource {
 public:
  explicit ScriptedCommands(std::vector<StreamCommand> commands) : queue_(commands.begin(), commands.end()) {}
  Poll try_receive(StreamCommand& out) override {
    if (queue_.empty()) return Poll::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Poll::Received;
  }

 private:
  std::deque<StreamCommand> queue_;
};

class CollectedPartials : public native::PartialSink {
 public:
  void send(PartialText partial) override {
    std::lock_guard lock(mutex_);
    partials_.push_back(std::move(partial));
  }
  std::vector<PartialText> partials() const {
    std::lock_guard lock(mutex_);
    return partials_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PartialText> partials_;
};

}  // namespace quorvel::local_asr::test_audio
