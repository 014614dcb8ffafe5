// The WAV reader of the sound player: the formats PulseAudio can play as they stand, and files that
// are not WAV or are cut short.
#include <gtest/gtest.h>

#include "native/services/sound_player.hpp"
#include "tests/support/wav_bytes.hpp"

namespace quorvel::native {
namespace {

using testing::wav_file;

TEST(SoundWav, TheCueFormatIsReadWhole) {
  const auto bytes = testing::tone_wav(770, 2496, 2782);
  // 4992 bytes of frames are 2496 mono samples of two bytes; the other 44 bytes are headers.
  ASSERT_EQ(bytes.size(), 5036u);
  const auto sound = parse_wav(bytes);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->rate, 48000u);
  EXPECT_EQ(sound->channels, 1);
  EXPECT_EQ(sound->format, WavSound::Format::S16);
  EXPECT_EQ(sound->frames.size(), 4992u);
}

TEST(SoundWav, SampleFormatsAndDamagedFiles) {
  // 24 bytes divide evenly into the frames of 1, 4, 6 and 8 bytes used by the intact readable
  // rows, so those keep all of them.
  const std::vector<std::uint8_t> four(24, 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool readable;
    WavSound::Format format;
    std::size_t frame_bytes;
  };
  // Stereo 16-bit frames take 4 bytes. Of 24 bytes 21 are left, which is five whole frames, so 20
  // are kept and the odd byte is dropped.
  auto truncated = wav_file(1, 2, 44100, 16, four);
  truncated.resize(truncated.size() - 3);  // the data chunk claims more than the file holds
  auto header_only = wav_file(1, 1, 8000, 16, four);
  // 12 bytes of RIFF header and 8 of chunk id and size, so the reader must check the length before
  // it reads the format.
  header_only.resize(20);  // the format chunk's header without its body
  auto not_riff = wav_file(1, 1, 8000, 16, four);
  not_riff[0] = 'X';
  // The arguments of wav_file are format tag, channels, rate, bits per sample and data. Tag 1 is
  // integer PCM and 3 is float. For rows that are not readable, format and frame_bytes are not
  // compared.
  const Case cases[] = {
      {"8-bit", wav_file(1, 1, 8000, 8, four), true, WavSound::Format::U8, 24},
      {"24-bit stereo", wav_file(1, 2, 48000, 24, four), true, WavSound::Format::S24, 24},
      {"32-bit", wav_file(1, 1, 16000, 32, four), true, WavSound::Format::S32, 24},
      {"float", wav_file(3, 2, 48000, 32, four), true, WavSound::Format::F32, 24},
      {"cut short: whole frames only", truncated, true, WavSound::Format::S16, 20},
      {"not RIFF", not_riff, false, WavSound::Format::S16, 0},
      {"no channels", wav_file(1, 0, 8000, 16, four), false, WavSound::Format::S16, 0},
      {"no rate", wav_file(1, 1, 0, 16, four), false, WavSound::Format::S16, 0},
      {"compressed", wav_file(2, 1, 8000, 4, four), false, WavSound::Format::S16, 0},
      {"no samples", wav_file(1, 1, 8000, 16, {}), false, WavSound::Format::S16, 0},
      {"header only", header_only, false, WavSound::Format::S16, 0},
  };
  for (const auto& c : cases) {
    const auto sound = parse_wav(c.bytes);
    ASSERT_EQ(sound.has_value(), c.readable) << c.name;
    if (!sound) continue;
    EXPECT_EQ(sound->format, c.format) << c.name;
    EXPECT_EQ(sound->frames.size(), c.frame_bytes) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::native
