// The audio decoder on any file: the input's bytes become a file named like one of the accepted kinds
// and are decoded under a small time budget. The decode answers only its documented results, leaves
// its output file behind exactly when it succeeds (and then whole samples within the limit), and the
// duration query answers -1 or a positive length. Decoding a file that names another (a playlist, a
// concat list) never reads that other file: a decoy beside it would give its sound away.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/support.hpp"
#include "native/services/audio_decoder.hpp"

using namespace quorvel;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Small enough that a run stays well inside libFuzzer's time-out and memory limit.
struct Budget {
  std::chrono::milliseconds decode{2'000};
  std::int64_t examine_ms = 2'000;
  std::uint64_t output_bytes = 8 * 1024 * 1024;
};
constexpr Budget kBudget{};

constexpr std::array<const char*, 5> kNames = {"input.wav", "input.mp3", "input.m4a", "input.aac", "input.mov"};

// A WAV of one second of noise: its samples in an output would be the decoy's sound, which no input
// of a few kilobytes can carry itself.
struct Folder {
  fs::path root = fuzz::temporary_folder("audio-decoder");
  fs::path output = root / "out.pcm";
  fs::path decoy = root / "decoy.wav";
  std::string decoy_pcm;

  Folder() {
    std::uint32_t state = 0x2545f491;
    for (int i = 0; i < 16'000; ++i) {
      state = state * 1'664'525u + 1'013'904'223u;
      const auto sample = static_cast<std::uint16_t>(state >> 16);
      decoy_pcm.push_back(static_cast<char>(sample & 0xff));
      decoy_pcm.push_back(static_cast<char>(sample >> 8));
    }
    std::string wav = "RIFF";
    const auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
      wav.push_back(static_cast<char>(v & 0xff));
      wav.push_back(static_cast<char>(v >> 8));
    };
    const auto length = static_cast<std::uint32_t>(decoy_pcm.size());
    u32(36 + length);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM, mono, 16 kHz, 16 bits: the decoder's own format, decoded sample for sample
    u16(1);
    u32(16'000);
    u32(32'000);
    u16(2);
    u16(16);
    wav += "data";
    u32(length);
    wav += decoy_pcm;
    std::ofstream out(decoy, std::ios::binary);
    out << wav;
    fuzz::require(out.good(), "writing the decoy");
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

struct Deadline {
  Clock::time_point at;
  static bool passed(void* self) { return Clock::now() > static_cast<Deadline*>(self)->at; }
};

// True when the PCM holds a stretch of the decoy's samples.
bool holds_the_decoy(const fs::path& pcm, const std::string& decoy) {
  std::ifstream in(pcm, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  constexpr std::size_t kStretch = 512;
  for (std::size_t at = 0; at + kStretch <= decoy.size(); at += 16 * kStretch)
    if (bytes.find(decoy.substr(at, kStretch)) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);  // FFmpeg would describe every broken input on standard error
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Folder& f = folder();
  const fs::path path = f.root / kNames[input.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)];
  const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fuzz::require(out.good(), "writing the input file");
  }
  std::error_code ignored;
  fs::remove(f.output, ignored);

  native::DecodeLimits limits;
  limits.max_output_bytes = kBudget.output_bytes;
  limits.examine_timeout_ms = kBudget.examine_ms;
  Deadline deadline{Clock::now() + kBudget.decode};
  const native::DecodeResult result =
      native::decode_audio_file(path.c_str(), f.output.c_str(), &Deadline::passed, &deadline, limits);
  fuzz::require(result == native::kDecoded || result == native::kDecodeFailed || result == native::kDecodeCancelled ||
                    result == native::kDecodeTooLong,
                "the decode answers a documented result");
  const bool kept = fs::exists(f.output);
  fuzz::require(kept == (result == native::kDecoded), "an output file remains exactly after a successful decode");
  if (kept) {
    const auto written = fs::file_size(f.output);
    fuzz::require(written > 0 && written % 2 == 0, "the output holds whole samples");
    fuzz::require(written <= kBudget.output_bytes, "the output stays within the limit");
    fuzz::require(!holds_the_decoy(f.output, f.decoy_pcm), "the decode read only the given file");
  }

  const std::int64_t duration = native::audio_duration_ms(path.c_str(), limits);
  fuzz::require(duration == -1 || duration > 0, "the duration is -1 or positive");
  return 0;
}
