/*
 * Exercises the writer that turns a sealed temporary recording into a WAV file, and wav_matches,
 * which decides whether such a file is complete. Tests build a .qaudio file in the fixture's
 * directory, pass it to write_recording_audio_from and inspect the output bytes, the error code or
 * the process's memory. Samples from pcm(count, offset) depend on their position, so expected
 * audio is recomputed rather than stored. The damage tests edit the file between its creation and
 * the read.
 */
#include "src/history/recordings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/failure_of.hpp"
#include "tests/support/history_fixture.hpp"

namespace quorvel::history {
namespace {

using quorvel::testing::code_of;
using quorvel::testing::TempDir;
using namespace testing;
namespace fs = std::filesystem;

class HistoryWav : public ::testing::Test {
 protected:
  fs::path temp(std::string_view name) const { return dir.path() / name; }
  TempDir dir;
};

// Takes ints so that character literals and plain byte values can share one list; each value is
// cut to its low eight bits.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST_F(HistoryWav, WritesTheExactHeaderAndEverySample) {
  // The second chunk starts at offset 1000, so the two joined equal pcm(1002) and a chunk border
  // must leave no trace in the output.
  const auto audio = TemporaryRecording::of(temp("a.qaudio"), {pcm(1000), pcm(2, 1000)});
  write_recording_audio_from({}, temp("out.wav"), *audio);

  // Two length fields follow from the sample count, low byte first: 0x040E is 1038, the 36
  // remaining header bytes plus 1002 samples bytes, and 0x03EA is 1002.
  std::vector<std::uint8_t> expected = bytes_of(
      {'R', 'I',  'F',  'F', 0x0E, 0x04, 0,    0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,  0,    0,    0, 1, 0, 1,
       0,   0x80, 0x3E, 0,   0,    0x00, 0x7D, 0, 0,   2,   0,   16,  0,   'd', 'a', 't', 'a', 0xEA, 0x03, 0, 0});
  const auto samples = pcm(1002);
  expected.insert(expected.end(), samples.begin(), samples.end());
  EXPECT_EQ(read_bytes(temp("out.wav")), expected);
  // Equality, not a subset test: a single permission bit for group or others fails this.
  EXPECT_EQ(fs::status(temp("out.wav")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Durations are whole milliseconds at 32 bytes each. 1002 / 32 gives 31 with 10 bytes left over,
  // so 31 matches and 32 does not.
  EXPECT_TRUE(wav_matches(temp("out.wav"), 1002 / 32));
  EXPECT_FALSE(wav_matches(temp("out.wav"), 1002 / 32 + 1));
}

TEST_F(HistoryWav, NoChunksGiveTheBareHeader) {
  const auto audio = TemporaryRecording::of(temp("a.qaudio"), {});
  write_recording_audio_from({}, temp("out.wav"), *audio);
  const auto written = read_bytes(temp("out.wav"));
  ASSERT_EQ(written.size(), 44u);
  // With no samples the first length is the 44 header bytes less the 8 up to and including that
  // field, and the data length is zero.
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + 4, written.begin() + 8), bytes_of({36, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin() + 40, written.end()), bytes_of({0, 0, 0, 0}));
}

TEST_F(HistoryWav, TheTargetMustNotExistAndIsNeverFollowed) {
  const auto audio = TemporaryRecording::of(temp("a.qaudio"), {pcm(10)});
  write_text(temp("canary"), "keep");
  fs::create_symlink(temp("canary"), temp("link.wav"));
  write_text(temp("taken.wav"), "taken");
  EXPECT_EQ(code_of([&] { write_recording_audio_from({}, temp("link.wav"), *audio); }),
            "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  EXPECT_EQ(code_of([&] { write_recording_audio_from({}, temp("taken.wav"), *audio); }),
            "LOCAL_HISTORY_AUDIO_SAVE_FAILED");
  // The error code alone would not show whether a file was truncated before the failure, so both
  // contents are compared as well.
  EXPECT_EQ(read_bytes(temp("canary")), bytes_of({'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_bytes(temp("taken.wav")), bytes_of({'t', 'a', 'k', 'e', 'n'}));
}

// Rewrites a recording file: `edit` receives its bytes.
void edit_file(const fs::path& path, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto bytes = read_bytes(path);
  edit(bytes);
  // Truncation matters for edits that shorten the buffer, which would otherwise leave the old tail
  // in place. The temporary stream closes at the end of this statement, so the next reader sees
  // every byte.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(HistoryWav, ABrokenTemporaryRecordingFailsWithItsCode) {
  // Each record: 24 header bytes and the sealed chunk; chunks of 100 bytes make records of 140.
  constexpr std::size_t kRecord = 24 + 100 + 16;
  // Offset of the first record, after five bytes of file prefix. The second record starts at 5 +
  // 140 = 145 and the third at 285.
  constexpr std::size_t kFirst = 5;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    // The plain byte count claimed for the recording; empty means the true total of 300.
    std::optional<std::uint64_t> bytes;
    std::string code;
  };
  // The code tells which check caught the damage. Dropping the second record leaves two whole
  // ones, so only their order is wrong, while a flipped nonce or sample bit keeps order and
  // lengths and fails authentication. A cut at 145 bytes leaves one valid record, 100 bytes of the
  // promised 300.
  const Case cases[] = {
      {"intact", [](auto&) {}, std::nullopt, "none"},
      {"wrong magic", [](auto& b) { b[4] = '2'; }, std::nullopt, "TEMP_AUDIO_FORMAT_INVALID"},
      {"second chunk dropped", [](auto& b) { b.erase(b.begin() + kFirst + kRecord, b.begin() + kFirst + 2 * kRecord); },
       std::nullopt, "TEMP_AUDIO_CHUNK_ORDER_INVALID"},
      {"sealed length 16", [](auto& b) { b[kFirst + 20] = 16; }, std::nullopt, "TEMP_AUDIO_CHUNK_INVALID"},
      {"sealed length 65537",
       [](auto& b) {
         // The length is stored low byte first: 1 + 0 * 256 + 1 * 65536 = 65537. The fourth byte
         // is already zero, because the real length is 100 + 16 = 116.
         b[kFirst + 20] = 1;
         b[kFirst + 21] = 0;
         b[kFirst + 22] = 1;
       },
       std::nullopt, "TEMP_AUDIO_CHUNK_INVALID"},
      {"nonce changed", [](auto& b) { b[kFirst + 8] ^= 1; }, std::nullopt, "TEMP_AUDIO_AUTHENTICATION_FAILED"},
      {"sample changed", [](auto& b) { b[kFirst + 30] ^= 1; }, std::nullopt, "TEMP_AUDIO_AUTHENTICATION_FAILED"},
      {"cut inside a record header", [](auto& b) { b.resize(kFirst + kRecord + 10); }, std::nullopt,
       "TEMP_AUDIO_IO_FAILED"},
      {"cut at a record boundary", [](auto& b) { b.resize(kFirst + kRecord); }, std::nullopt,
       "TEMP_AUDIO_LENGTH_MISMATCH"},
      {"count larger than the file", [](auto&) {}, 301, "TEMP_AUDIO_LENGTH_MISMATCH"},
  };
  for (const auto& c : cases) {
    const fs::path file = temp(std::string(c.name) + ".qaudio");
    const auto audio = TemporaryRecording::of(file, {pcm(100), pcm(100, 100), pcm(100, 200)});
    edit_file(file, c.edit);
    // A second object over the same file, created after the edit, so that the claimed byte count
    // can be chosen independently of what the file holds.
    const protected_audio::ProtectedAudio adopted(file, test_key(), c.bytes.value_or(300));
    // The writer refuses an existing target, so each case needs its own name to get past that
    // check.
    const fs::path target = temp(std::string(c.name) + ".wav");
    EXPECT_EQ(code_of([&] { write_recording_audio_from({}, target, adopted); }), c.code) << c.name;
  }
}

TEST_F(HistoryWav, SealedLengthsOf17And65536AreAccepted) {
  const auto audio = TemporaryRecording::of(temp("a.qaudio"), {pcm(2), pcm(protected_audio::kMaxChunkBytes, 2)});
  write_recording_audio_from({}, temp("out.wav"), *audio);
  EXPECT_EQ(fs::file_size(temp("out.wav")), 44 + 2 + protected_audio::kMaxChunkBytes);
}

// Resident memory through the kernel's own accounting: clear_refs 5 resets the high-water mark.
std::optional<std::uint64_t> status_kib(std::string_view key) {
  // The key must include its colon. One separator after it is skipped, and the stream extraction
  // skips the padding and stops before the unit. An absent key gives nullopt.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib;
  }
  return std::nullopt;
}

// The flush forces the write to happen before the stream is tested; without it a refusal by the
// kernel would still sit unnoticed in the buffer.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature cannot parse
// the call, even behind && on one line.
#define QUORVEL_ASAN 1
#endif
#endif

TEST_F(HistoryWav, AThirtyMinuteRecordingIsWrittenInBoundedMemory) {
#ifdef QUORVEL_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine and maps shadow pages, so resident memory "
                  "no longer measures what the writer holds";
#endif
  constexpr std::size_t kChunk = 3200;
  constexpr std::uint64_t kBytes = protected_audio::kDictationByteLimit;  // 57.6 MB, 1,800 s
  // Chunks are generated on demand, so the test need not hold the whole recording itself. Index
  // 18,000 is the first to reach the limit and returns an empty chunk, which ends the recording.
  const auto audio = TemporaryRecording::make(temp("long.qaudio"), [](std::uint64_t index) {
    return index * kChunk < kBytes ? pcm(kChunk, index * kChunk) : std::vector<std::uint8_t>();
  });
  ASSERT_EQ(audio->bytes(), kBytes);

  if (!reset_peak()) GTEST_SKIP() << "this kernel cannot reset the resident high-water mark";
  // The order matters: reset the peak, take the baseline, write, then read the peak. A baseline
  // taken after the write would hide memory the writer had gained.
  const auto before = status_kib("VmRSS:");
  ASSERT_TRUE(before);
  write_recording_audio_from({}, temp("long.wav"), *audio);
  const auto peak = status_kib("VmHWM:");
  ASSERT_TRUE(peak);
  constexpr std::uint64_t kBoundKib = 8 * 1024;  // the recording itself is 56,250 KiB
  EXPECT_LT(*peak - *before, kBoundKib) << "peak " << *peak << " KiB, before " << *before << " KiB";

  EXPECT_EQ(fs::file_size(temp("long.wav")), kBytes + 44);
  EXPECT_TRUE(wav_matches(temp("long.wav"), kBytes / 32));
  // Samples from the middle and the end arrived in place.
  std::ifstream in(temp("long.wav"), std::ios::binary);
  // Besides the first byte, this probes byte 17 of chunk 9,000 and the fifth byte from the end, so
  // a lost or repeated chunk before them would shift what is found there.
  for (const std::uint64_t at : {std::uint64_t{0}, kBytes / 2 + 17, kBytes - 5}) {
    in.seekg(static_cast<std::streamoff>(44 + at));
    char byte = 0;
    in.read(&byte, 1);
    EXPECT_EQ(static_cast<std::uint8_t>(byte), pcm(1, at)[0]) << at;
  }
}

TEST_F(HistoryWav, RecoveryAcceptsOnlyACompleteWavOfThisFormat) {
  const auto audio = TemporaryRecording::of(temp("a.qaudio"), {pcm(640)});
  write_recording_audio_from({}, temp("good.wav"), *audio);
  EXPECT_TRUE(wav_matches(temp("good.wav"), 20));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  };
  // Each edit breaks one property of a file that otherwise passes. The last one keeps 40 bytes,
  // which ends just before the four-byte data length.
  const Case cases[] = {
      {"cut short", [](auto& b) { b.pop_back(); }},   {"longer", [](auto& b) { b.push_back(0); }},
      {"stereo", [](auto& b) { b[22] = 2; }},         {"8 bits", [](auto& b) { b[34] = 8; }},
      {"no data tag", [](auto& b) { b[36] = 'D'; }},  {"no RIFF tag", [](auto& b) { b[0] = 'X'; }},
      {"header only", [](auto& b) { b.resize(40); }},
  };
  for (const auto& c : cases) {
    // Starting again from the good file keeps one case's damage from carrying over into the next.
    fs::copy_file(temp("good.wav"), temp("bad.wav"), fs::copy_options::overwrite_existing);
    edit_file(temp("bad.wav"), c.edit);
    EXPECT_FALSE(wav_matches(temp("bad.wav"), 20)) << c.name;
  }
  // The link leads to a file that passes by itself, so the rejection can only come from its being
  // a link.
  fs::create_symlink(temp("good.wav"), temp("link.wav"));
  EXPECT_FALSE(wav_matches(temp("link.wav"), 20));
}

}  // namespace
}  // namespace quorvel::history
