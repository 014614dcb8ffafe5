// The temporary-recording reader on any file, and on recordings of its own sealer that are then cut
// or changed. Reading fails only with the documented TEMP_AUDIO_* codes; an untouched recording of
// even chunks reads back chunk by chunk and as the same WAV; a changed byte never reads back whole;
// a recording cut short reads back at most the chunks before the cut.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/wav.hpp"
#include "fuzz/contract.hpp"
#include "src/recordings/protected_audio.hpp"

using namespace quorvel;
using namespace quorvel::protected_audio;

namespace {

// One bool chooses between raw bytes taken as a recording and a recording assembled here with
// RecordSealer. For the second, the plain chunks and the file size after each record are kept as
// the reference, at most one edit is made in memory, and read_all's result is judged by the kind
// of edit. An unedited, non-empty recording of even chunks is then read once more through
// ProtectedAudio, which must come last because it deletes the file. Every run rewrites the same
// path.
constexpr std::initializer_list<std::string_view> kReadCodes = {
    "TEMP_AUDIO_OPEN_FAILED",   "TEMP_AUDIO_FORMAT_INVALID",        "TEMP_AUDIO_CHUNK_ORDER_INVALID",
    "TEMP_AUDIO_CHUNK_INVALID", "TEMP_AUDIO_AUTHENTICATION_FAILED", "TEMP_AUDIO_LIMIT_EXCEEDED",
    "TEMP_AUDIO_IO_FAILED",     "TEMP_AUDIO_LENGTH_MISMATCH"};

// The sealer and the reader share this fixed key, so an input replays under the same key and an
// untouched recording must authenticate.
constexpr std::array<std::uint8_t, kKeyBytes> kKeyBytesValue = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                                12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                                23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::filesystem::path recording_path() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-fuzz-audio-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, so `dir` must be a writable string
    // and is read only afterwards.
    if (!mkdtemp(dir.data())) fuzz::broken("a temporary folder for the recordings");
    return std::filesystem::path(dir) / "retry-recording.qaudio";
  }();
  return path;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fuzz::require(out.good(), "writing the recording file");
}

// Every chunk the reader gives, or the failure's code; nothing else escapes.
struct ReadBack {
  // Filled while reading, so chunks given before a failure stay here with `complete` false; the
  // check on cut recordings relies on that.
  std::vector<std::vector<std::uint8_t>> chunks;
  bool complete = false;
};

ReadBack read_all(const std::filesystem::path& path, const AudioKey& key) {
  ReadBack out;
  out.complete = fuzz::only_codes(kReadCodes, "RecordingReader", [&] {
    RecordingReader reader(path, key);
    std::uint64_t total = 0;
    while (const auto chunk = reader.next()) {
      fuzz::require(chunk->size() % 2 == 0, "a chunk holds whole samples");
      fuzz::require(chunk->size() <= kMaxChunkBytes, "a chunk fits a record");
      total += chunk->size();
      out.chunks.emplace_back(chunk->begin(), chunk->end());
    }
    // Reached only when next() reports the end without a failure; a read that breaks off skips
    // both totals.
    fuzz::require(reader.total() == total, "the reader counts what it gave");
    fuzz::require(total <= kReadByteLimit, "the read limit holds");
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const AudioKey key(kKeyBytesValue);
  const std::filesystem::path path = recording_path();

  if (input.ConsumeBool()) {  // a file from outside
    write_file(path, input.ConsumeRemainingBytes<std::uint8_t>());
    read_all(path, key);
    return 0;
  }

  // A recording of our own sealer, then perhaps cut or changed.
  RecordSealer sealer(key);
  std::vector<std::uint8_t> file(kMagic.begin(), kMagic.end());
  std::vector<std::vector<std::uint8_t>> chunks;
  std::vector<std::size_t> ends;  // the file size after each record
  const int count = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    // Near the end of the input ConsumeBytes returns fewer bytes than asked, or none, which ends
    // the recording early.
    auto chunk = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 700));
    if (chunk.empty()) break;
    // The record number is the count of chunks sealed so far, starting at 0, so the chunk is
    // appended only after its record is sealed.
    const auto record = sealer.seal(static_cast<std::uint64_t>(chunks.size()), chunk);
    fuzz::require(record.size() == kRecordHeaderBytes + chunk.size() + kTagBytes, "a record has the documented size");
    file.insert(file.end(), record.begin(), record.end());
    ends.push_back(file.size());
    chunks.push_back(std::move(chunk));
  }
  bool whole_samples = true;
  std::uint64_t total = 0;
  for (const auto& c : chunks) {
    whole_samples = whole_samples && c.size() % 2 == 0;
    total += c.size();
  }

  const int edit = input.ConsumeIntegralInRange(0, 2);
  const std::size_t at = input.ConsumeIntegral<std::size_t>();
  // Zero is excluded because XOR with it would leave the byte as it was.
  const std::uint8_t mask = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
  // The new size runs from 0 to the full size, so a cut may remove nothing: for a file of 100
  // bytes, at = 205 gives 205 % 101 = 3.
  if (edit == 1) file.resize(at % (file.size() + 1));
  // The file starts with the magic, so the modulus is not zero even without records.
  if (edit == 2) file[at % file.size()] ^= mask;
  write_file(path, file);

  const ReadBack back = read_all(path, key);
  if (edit == 0) {
    fuzz::require(back.complete == whole_samples, "an untouched recording reads back unless a chunk is odd");
    if (whole_samples) fuzz::require(back.chunks == chunks, "an untouched recording reads back chunk by chunk");
  } else if (edit == 1) {
    // Counts the records that lie wholly before the cut. With ends 40, 90 and 130 and a cut at 90
    // or 100, the result is 2: a record ending exactly at the cut is whole.
    std::size_t before_cut = 0;
    while (before_cut < ends.size() && ends[before_cut] <= file.size()) ++before_cut;
    // This bound also keeps chunks[i] in range in the loop below.
    fuzz::require(back.chunks.size() <= before_cut, "nothing past a cut is read");
    for (std::size_t i = 0; i < back.chunks.size(); ++i)
      fuzz::require(back.chunks[i] == chunks[i], "read chunks are the sealed ones");
  } else {
    // Only a complete read that gives all the chunks is forbidden; giving some of them before
    // failing is allowed. Without chunks the change hits the magic, and the read must not
    // complete.
    fuzz::require(!(back.complete && back.chunks == chunks), "a changed byte never reads back whole");
  }

  if (edit == 0 && whole_samples && !chunks.empty()) {
    // The free choice can also hit the true total, so the check below compares the lengths and not
    // the bool that was drawn.
    const std::uint64_t claimed =
        input.ConsumeBool() ? total : input.ConsumeIntegralInRange<std::uint64_t>(0, 2 * total);
    std::vector<std::uint8_t> wav;
    const bool ok = fuzz::only_codes(kReadCodes, "read_wav", [&] {
      const ProtectedAudio audio(path, key, claimed);  // deletes the file when done
      wav = audio.read_wav();
    });
    fuzz::require(ok == (claimed == total), "a WAV is read exactly when the recorded length matches");
    if (ok) {
      // At most 6 chunks of 700 bytes make 4200, so the cast loses nothing.
      const auto header = wav::header(static_cast<std::uint32_t>(total));
      std::vector<std::uint8_t> expected(header.begin(), header.end());
      for (const auto& c : chunks) expected.insert(expected.end(), c.begin(), c.end());
      fuzz::require(wav == expected, "the WAV is the header and the sealed PCM");
    }
  }
  return 0;
}
