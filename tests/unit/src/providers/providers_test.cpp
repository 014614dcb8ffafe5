/*
 * Checks the helpers around provider requests: building the endpoint URL, bounding reply text, and
 * reading and making WAV audio. Bad input is reported by a thrown Failure, so the tests compare
 * its code, caught locally or through code_of. The WAV cases start from bytes built by wav_of, and
 * the silent WAV is finally read back through wav_pcm.
 */
#include "src/providers/providers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/failure_of.hpp"

namespace quorvel::providers {
namespace {

struct EndpointCase {
  std::string_view base;
  std::string_view expected;  // the URL, or the failure code
};

TEST(ProviderEndpoint, SuffixJoinsTheBasePath) {
  // An empty path gets /v1 before the suffix, while a path such as /api is kept without it.
  // Trailing slashes are dropped, a suffix already present isn't added twice, a fragment is
  // discarded, and a query moves behind the joined path.
  const EndpointCase cases[] = {
      {"https://api.example.com", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/compatible-mode/v1/", "https://api.example.com/compatible-mode/v1/chat/completions"},
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"http://127.0.0.1:8080#part", "http://127.0.0.1:8080/v1/chat/completions"},
      {"https://api.example.com/openai/v1/chat/completions/", "https://api.example.com/openai/v1/chat/completions"},
      {"https://api.example.com/v1//", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/api", "https://api.example.com/api/chat/completions"},
      {"https://api.example.com/v1?api-version=2", "https://api.example.com/v1/chat/completions?api-version=2"},
      {"not a url", "PROVIDER_URL_INVALID"},
      {"ftp://files.example.com/v1", "PROVIDER_URL_INVALID"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = endpoint(c.base, "chat/completions");
    } catch (const Failure& f) { got = f.code(); }
    EXPECT_EQ(got, c.expected) << c.base;
  }
}

TEST(ProviderReplyText, BoundedAndTrimmed) {
  EXPECT_EQ(bounded_text("  answer\n"), "answer");
  EXPECT_EQ(bounded_text(std::string(kMaxReplyTextBytes, 'a')).size(), kMaxReplyTextBytes);
  // One byte over the limit, an embedded NUL, and text that is empty once trimmed. The ideographic
  // space U+3000 counts as white space here.
  for (const std::string& bad :
       {std::string(kMaxReplyTextBytes + 1, 'a'), std::string("a\0b", 3), std::string(" \u3000")})
    EXPECT_EQ(testing::code_of([&] { bounded_text(bad); }), "PROVIDER_RESPONSE_INVALID");
}

TEST(ProviderReplyText, TranscriptMayBeEmptyOnlyWhenAllowed) {
  EXPECT_EQ(transcription_text("  \n", true), "");
  EXPECT_EQ(transcription_text(" word ", true), "word");
  EXPECT_EQ(testing::code_of([] { transcription_text("  ", false); }), "PROVIDER_RESPONSE_INVALID");
  // Allowing an empty transcript doesn't allow a NUL.
  EXPECT_EQ(testing::code_of([] { transcription_text(std::string("\0", 1), true); }), "PROVIDER_RESPONSE_INVALID");
  // All spaces, which would trim to an allowed empty text; the failure shows that the size limit
  // applies to the text before trimming.
  EXPECT_EQ(testing::code_of([] { transcription_text(std::string(kMaxReplyTextBytes + 1, ' '), true); }),
            "PROVIDER_RESPONSE_INVALID");
}

// A WAV built chunk by chunk, so that each case changes one thing.
std::vector<std::uint8_t> wav_of(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                 std::string pcm, std::string extra_chunk = {}) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    // Least significant byte first, as WAV requires: 16'000 is 0x3e80 and goes out as 80 3e 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  out += "RIFF";
  // The RIFF size stays 0 in these files, and the accepted cases show that wav_pcm doesn't depend
  // on it.
  u32(0);
  out += "WAVE";
  out += extra_chunk;
  out += "fmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per sample frame: 32'000 and 2 for 16 kHz mono at 16 bits.
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  out += "data";
  u32(static_cast<std::uint32_t>(pcm.size()));
  out += pcm;
  return {out.begin(), out.end()};
}

TEST(WavPcm, AcceptsOnly16kMono16BitPcm) {
  const std::string pcm = "abcdef";
  // The chunk declares 3 bytes, and a pad byte follows them. A reader that skips only the declared
  // size lands on the pad and misses "fmt ". The length 8 is needed because the literal holds
  // NULs.
  const std::string odd_chunk = std::string("LIST") + std::string("\x03\0\0\0xyz\0", 8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wav;
    bool ok;
  };
  // Each refused case differs from the plain one in one argument. Five data bytes can't be split
  // into 16-bit samples.
  const Case cases[] = {
      {"plain", wav_of(1, 1, 16'000, 16, pcm), true},
      {"odd chunk before fmt is padded", wav_of(1, 1, 16'000, 16, pcm, odd_chunk), true},
      {"48 kHz", wav_of(1, 1, 48'000, 16, pcm), false},
      {"stereo", wav_of(1, 2, 16'000, 16, pcm), false},
      {"8 bits", wav_of(1, 1, 16'000, 8, pcm), false},
      {"float", wav_of(3, 1, 16'000, 16, pcm), false},
      {"odd data size", wav_of(1, 1, 16'000, 16, "abcde"), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      const auto got = wav_pcm(c.wav);
      EXPECT_EQ(std::string(got.begin(), got.end()), pcm) << c.name;
    } else {
      EXPECT_EQ(testing::code_of([&] { wav_pcm(c.wav); }), "ASR_AUDIO_INVALID") << c.name;
    }
  }
  auto truncated = wav_of(1, 1, 16'000, 16, pcm);
  truncated.resize(truncated.size() - 1);  // the data chunk passes the end
  EXPECT_EQ(testing::code_of([&] { wav_pcm(truncated); }), "ASR_AUDIO_INVALID");
  auto not_riff = wav_of(1, 1, 16'000, 16, pcm);
  not_riff[0] = 'X';
  EXPECT_EQ(testing::code_of([&] { wav_pcm(not_riff); }), "ASR_AUDIO_INVALID");
  // One byte short of the 44 that a header with a 16-byte fmt chunk and an empty data chunk takes.
  EXPECT_EQ(testing::code_of([] { wav_pcm(std::vector<std::uint8_t>(43, 0)); }), "ASR_AUDIO_INVALID");
}

TEST(SilentWav, IsOneSecondOfSixteenKilohertzMonoSilence) {
  const auto wav = silent_wav();
  // 16'000 samples of 2 bytes make 32'000, plus the 44-byte header.
  ASSERT_EQ(wav.size(), 32'044u);
  // The sizes are little-endian: 24 7d is 32'036, the file length without its first 8 bytes, and
  // 00 7d is 32'000, used for both the byte rate and the data size.
  const std::vector<std::uint8_t> header = {
      'R', 'I', 'F',  'F',  0x24, 0x7d, 0, 0,    'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,   0, 0,    1, 0,
      1,   0,   0x80, 0x3e, 0,    0,    0, 0x7d, 0,   0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0x7d, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), header);
  EXPECT_TRUE(std::all_of(wav.begin() + 44, wav.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(wav_pcm(wav).size(), 32'000u);
}

}  // namespace
}  // namespace quorvel::providers
