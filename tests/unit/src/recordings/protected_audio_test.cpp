/*
 * Records sample chunks into an encrypted file, then reads them back or damages the file and
 * compares the failure code. Chunks pass from a sink through a bounded queue to a writer thread,
 * which seals them as numbered records. finish() ends the recording and either throws the thread's
 * failure or returns a shared ProtectedAudio, whose last holder deletes the file. Thread errors
 * therefore surface at finish(), while a send meets a full or closed queue as backpressure. The
 * first fixture uses a fixed key and path; the second works with an in-memory keychain.
 */
#include "src/recordings/protected_audio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::protected_audio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using quorvel::testing::code_of;
using quorvel::testing::TempDir;

// Fills the key with consecutive values from the seed, wrapping at 256: seed 7 gives 7, 8, 9 and
// so on. Two seeds give keys that differ in every byte.
AudioKey test_key(std::uint8_t seed = 7) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return AudioKey(bytes);
}

// `n` bytes of samples that differ from chunk to chunk.
Bytes pcm(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  // Seed 1 starts 31, 38, 45 and seed 2 starts 62, 69, 76, so chunks that were swapped or repeated
  // would show in a comparison of samples.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return out;
}

// A file that cannot be opened reads as empty, so a missing file shows up as a wrong size or
// content and not as an exception.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  // The old content goes first, so a damage case that shortens the file leaves no old tail behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// All recordings of one test share a single path, and the writer refuses a path that already
// exists. A test that records more than once must therefore let go of the previous recording
// first.
class ProtectedAudioTest : public ::testing::Test {
 protected:
  fs::path recording_path() const { return dir.path() / "retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio"; }

  // Starts the writer thread at once; a failure to create the file is not thrown here but comes
  // out of finish().
  CreatedWriter start(std::uint64_t limit = kDictationByteLimit, const WriterLimits& limits = {}) {
    return ProtectedAudioWriter::start(recording_path(), key, limit, limits);
  }

  // Throws whatever finish() throws. The caller must keep the returned pointer for as long as it
  // needs the file, because dropping the last copy deletes it.
  std::shared_ptr<const ProtectedAudio> record(const std::vector<Bytes>& chunks) {
    auto created = start();
    for (const auto& chunk : chunks) created.sink.send(chunk);
    return created.writer.finish();
  }

  TempDir dir;
  AudioKey key = test_key();
};

// Byte offsets of each record of a file written by the writer.
std::vector<std::size_t> record_offsets(const Bytes& file) {
  std::vector<std::size_t> offsets;
  // Walks from header to header by the stored length, without a bounds check, so it must be given
  // an undamaged file. A header is 24 bytes: index in 0 to 7, nonce in 8 to 19, sealed length in
  // 20 to 23, low byte first. A first chunk of 3200 bytes seals to 3216, which puts the second
  // record at 5 + 24 + 3216 = 3245.
  for (std::size_t at = kMagic.size(); at < file.size();) {
    offsets.push_back(at);
    const std::uint32_t sealed = file[at + 20] | file[at + 21] << 8 | file[at + 22] << 16 | file[at + 23] << 24;
    at += kRecordHeaderBytes + sealed;
  }
  return offsets;
}

TEST_F(ProtectedAudioTest, RoundTripGivesTheExactWavHeaderAndTheSameSamples) {
  const std::vector<Bytes> chunks = {pcm(3200, 1), pcm(3200, 2), pcm(1000, 3)};
  const auto audio = record(chunks);
  ASSERT_EQ(audio->bytes(), 7400u);

  const Bytes wav = audio->read_wav();
  // The sizes are little-endian: 0x1D0C is 7436, the 7400 sample bytes plus the 36 header bytes
  // that follow the size field, and 0x1CE8 is 7400. The format is mono, 16 bits, 0x3E80 = 16000
  // samples and 0x7D00 = 32000 bytes a second.
  const Bytes expected_header = {'R', 'I', 'F', 'F', 0x0C, 0x1D, 0,   0,   'W', 'A',  'V',  'E',  'f', 'm',  't',
                                 ' ', 16,  0,   0,   0,    1,    0,   1,   0,   0x80, 0x3E, 0,    0,   0x00, 0x7D,
                                 0,   0,   2,   0,   16,   0,    'd', 'a', 't', 'a',  0xE8, 0x1C, 0,   0};
  ASSERT_EQ(wav.size(), 44u + 7400u);
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), expected_header);
  Bytes samples;
  for (const auto& chunk : chunks) samples.insert(samples.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), samples);
}

TEST_F(ProtectedAudioTest, FileHoldsTheMagicAndSealedRecordsOnly) {
  const Bytes first = pcm(3200, 1);
  const auto audio = record({first, pcm(2, 2)});
  const Bytes file = read_file(audio->path());

  // Magic, then for each record a header of 24 bytes, the samples at their own length and a tag of
  // 16, so sealing adds 40 bytes a chunk and no padding: 5 + 3240 + 42 = 3287.
  ASSERT_EQ(file.size(), 5u + (24 + 3200 + 16) + (24 + 2 + 16));
  EXPECT_EQ(std::string(file.begin(), file.begin() + 5), "QVMA1");
  const auto offsets = record_offsets(file);
  ASSERT_EQ(offsets.size(), 2u);
  // The index takes eight bytes, low byte first, and counts from 0, so the second record carries
  // 1.
  const Bytes index_one = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(file.begin() + offsets[1], file.begin() + offsets[1] + 8), index_one);
  const Bytes sealed_length = {0x90, 0x0C, 0, 0};  // 3200 + 16
  EXPECT_EQ(Bytes(file.begin() + offsets[0] + 20, file.begin() + offsets[0] + 24), sealed_length);
  // Nothing of the audio reaches the disk in plain form.
  EXPECT_EQ(std::search(file.begin(), file.end(), first.begin(), first.begin() + 32), file.end());
  // Fresh nonces: the same samples never seal to the same bytes.
  EXPECT_NE(Bytes(file.begin() + offsets[0] + 8, file.begin() + offsets[0] + 20),
            Bytes(file.begin() + offsets[1] + 8, file.begin() + offsets[1] + 20));
}

TEST_F(ProtectedAudioTest, EmptyChunksAreDroppedWithoutLeavingAGapInTheIndex) {
  auto created = start();
  created.sink.send({});
  created.sink.send(pcm(100, 1));
  created.sink.send({});
  created.sink.send(pcm(100, 2));
  const auto audio = created.writer.finish();
  EXPECT_EQ(record_offsets(read_file(audio->path())).size(), 2u);
  // The read also proves the numbering: had an empty chunk used up an index, the reader would meet
  // an unexpected number and refuse the file.
  EXPECT_EQ(audio->read_wav().size(), 44u + 200u);
}

// ---- reading damaged files ----------------------------------------------------------------------

struct DamageCase {
  const char* name;
  // The offsets are those of the file before the damage. A case that moves bytes has to work out
  // the new positions itself.
  std::function<void(Bytes& file, const std::vector<std::size_t>& records, const AudioKey& key)> damage;
  const char* code;
};

void set_index(Bytes& file, std::size_t at, std::uint64_t index) {
  // Overwrites the header's index field in place, low byte first, and leaves the nonce, length and
  // sealed data as they were.
  for (int i = 0; i < 8; ++i) file[at + i] = static_cast<std::uint8_t>(index >> (8 * i));
}

// Takes the half-open range from begin up to but not including end, so neighbouring cuts join
// without overlap.
Bytes cut(const Bytes& file, std::size_t begin, std::size_t end) {
  return Bytes(file.begin() + begin, file.begin() + end);
}

// The damage is applied to three records of 3200 bytes each, at offsets 5, 3245 and 6485 in a file
// of 9725 bytes. The codes also pin the order of the reader's checks: a case must pass the earlier
// ones to reach the code it names, which is why several cases repair one field while breaking
// another.
const DamageCase kDamageCases[] = {
    {"two records swapped",
     [](Bytes& f, const auto& r, const auto&) {
       // The order becomes 1, 0, 2. Each record is still intact, so it is the index, 1 where 0 is
       // due, that gives the file away.
       Bytes swapped = cut(f, 0, r[0]);
       for (auto piece : {cut(f, r[1], r[2]), cut(f, r[0], r[1]), cut(f, r[2], f.size())})
         swapped.insert(swapped.end(), piece.begin(), piece.end());
       f = swapped;
     },
     "TEMP_AUDIO_CHUNK_ORDER_INVALID"},
    {"first record dropped and the rest re-indexed",
     [](Bytes& f, const auto& r, const auto&) {
       Bytes shifted = cut(f, 0, r[0]);
       const Bytes rest = cut(f, r[1], f.size());
       shifted.insert(shifted.end(), rest.begin(), rest.end());
       // Renumbering gets the records past the order check. They still fail because the tag covers
       // the index as well, so a record cannot be passed off under another number.
       set_index(shifted, r[0], 0);
       // The second remaining record now starts one record length after the first: 5 + 3240 =
       // 3245.
       set_index(shifted, r[0] + (r[2] - r[1]), 1);
       f = shifted;
     },
     "TEMP_AUDIO_AUTHENTICATION_FAILED"},
    {"a record duplicated",
     [](Bytes& f, const auto& r, const auto&) { f.insert(f.begin() + r[2], f.begin() + r[1], f.begin() + r[2]); },
     "TEMP_AUDIO_CHUNK_ORDER_INVALID"},
    {"ciphertext byte flipped", [](Bytes& f, const auto& r, const auto&) { f[r[1] + 30] ^= 0x01; },
     "TEMP_AUDIO_AUTHENTICATION_FAILED"},
    {"tag byte flipped", [](Bytes& f, const auto& r, const auto&) { f[r[2] - 1] ^= 0x80; },
     "TEMP_AUDIO_AUTHENTICATION_FAILED"},
    {"nonce byte flipped", [](Bytes& f, const auto& r, const auto&) { f[r[0] + 8] ^= 0x01; },
     "TEMP_AUDIO_AUTHENTICATION_FAILED"},
    {"wrong magic", [](Bytes& f, const auto&, const auto&) { f[4] = '2'; }, "TEMP_AUDIO_FORMAT_INVALID"},
    {"shorter than the magic", [](Bytes& f, const auto&, const auto&) { f.resize(4); }, "TEMP_AUDIO_FORMAT_INVALID"},
    {"sealed length 16", [](Bytes& f, const auto& r, const auto&) { f[r[0] + 20] = 16, f[r[0] + 21] = 0; },
     "TEMP_AUDIO_CHUNK_INVALID"},
    {"sealed length 65,537",
     [](Bytes& f, const auto& r, const auto&) { f[r[0] + 20] = 1, f[r[0] + 21] = 0, f[r[0] + 22] = 1; },
     "TEMP_AUDIO_CHUNK_INVALID"},
    {"cut inside the index", [](Bytes& f, const auto& r, const auto&) { f.resize(r[1] + 3); }, "TEMP_AUDIO_IO_FAILED"},
    {"cut inside the sealed data", [](Bytes& f, const auto& r, const auto&) { f.resize(r[2] - 5); },
     "TEMP_AUDIO_IO_FAILED"},
    {"cut at a record boundary", [](Bytes& f, const auto& r, const auto&) { f.resize(r[2]); },
     "TEMP_AUDIO_LENGTH_MISMATCH"},
    {"extended by a valid record",
     [](Bytes& f, const auto&, const AudioKey& key) {
       // Index 3 is the next one due and the key is right, so the record itself is accepted. What
       // fails is the total, 9664 bytes against the 9600 the recording was finished with.
       const Bytes extra = RecordSealer(key).seal(3, pcm(64, 9));
       f.insert(f.end(), extra.begin(), extra.end());
     },
     "TEMP_AUDIO_LENGTH_MISMATCH"},
    {"extended by a record of odd length",
     [](Bytes& f, const auto&, const AudioKey& key) {
       // Same as above but with 63 bytes: an odd sample length is refused on its own, before the
       // total is compared.
       const Bytes extra = RecordSealer(key).seal(3, pcm(63, 9));
       f.insert(f.end(), extra.begin(), extra.end());
     },
     "TEMP_AUDIO_LIMIT_EXCEEDED"},
    {"sealed under another key",
     [](Bytes& f, const auto& r, const auto&) {
       // Seals as many bytes as the record it replaces, so the copy covers record 0 exactly and
       // the layout stays valid. The key is then the one thing wrong.
       const Bytes other = RecordSealer(test_key(99)).seal(0, pcm(3200, 1));
       std::copy(other.begin(), other.end(), f.begin() + r[0]);
     },
     "TEMP_AUDIO_AUTHENTICATION_FAILED"},
};

TEST_F(ProtectedAudioTest, DamagedFilesFailWithTheirCodes) {
  for (const auto& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case. The previous one is destroyed at the end of its pass and takes its
    // file along, which frees the path for this writer.
    const auto audio = record({pcm(3200, 1), pcm(3200, 2), pcm(3200, 3)});
    Bytes file = read_file(audio->path());
    c.damage(file, record_offsets(file), key);
    // The file changes underneath the finished recording, which keeps the length it had at
    // finish(); the cases that cut or extend the file rely on that.
    write_file(audio->path(), file);
    EXPECT_EQ(code_of([&] { audio->read_wav(); }), c.code);
  }
}

TEST_F(ProtectedAudioTest, MissingFileFailsToOpen) {
  // The last argument is the number of sample bytes the file should hold. It plays no part here,
  // since opening fails first.
  const ProtectedAudio audio(dir.path() / "gone.qaudio", key, 100);
  EXPECT_EQ(code_of([&] { audio.read_wav(); }), "TEMP_AUDIO_OPEN_FAILED");
}

TEST_F(ProtectedAudioTest, FileWithOnlyTheMagicReadsAsAnEmptyWav) {
  // Written by hand because the writer ends an empty recording with EMPTY_AUDIO and leaves no
  // file.
  write_file(recording_path(), Bytes(kMagic.begin(), kMagic.end()));
  const ProtectedAudio audio(recording_path(), key, 0);
  const Bytes wav = audio.read_wav();
  ASSERT_EQ(wav.size(), 44u);
  // Bytes 40 to 43 hold the length of the sample data, here zero.
  EXPECT_EQ(Bytes(wav.begin() + 40, wav.end()), Bytes(4, 0));
}

// Two records (index 0: 01 02 03 04, index 1: 05 06) under a key of 32 bytes 0x07, sealed by another
// AES-256-GCM implementation: files written by any earlier build keep opening.
TEST_F(ProtectedAudioTest, ARecordingSealedElsewhereOpens) {
  const std::string_view hex =
      "51564d4131000000000000000010101010101010101010101014000000a487875c6c3a3c685be2cd19b28cd822aeab88dc01"
      "0000000000000011111111111111111111111112000000a7824e8f5faa516800b3e0ba91ab6bfc4469";
  Bytes file;
  // Two hex digits make one byte, so the text must have an even number of digits.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    file.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  write_file(recording_path(), file);
  std::array<std::uint8_t, kKeyBytes> sevens{};
  sevens.fill(7);
  // The reader is used directly, as it needs no expected length. next() gives the samples of one
  // record at a time and an empty value at the end of the file.
  RecordingReader reader(recording_path(), AudioKey(sevens));
  Bytes samples;
  while (auto chunk = reader.next()) samples.insert(samples.end(), chunk->begin(), chunk->end());
  EXPECT_EQ(samples, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(ProtectedAudioTest, ReaderRefusesMoreThanTheReadLimit) {
  // 879 full records hold 57,592,080 bytes; one more passes 57,600,000.
  constexpr std::size_t kFull = kMaxSealedBytes - kTagBytes;
  // Records are sealed directly, without the writer, its queue or its byte limit, so the file can
  // be made larger than a reader accepts.
  RecordSealer sealer(key);
  const Bytes samples = pcm(kFull, 1);
  {
    // The inner scope closes the stream, and so flushes it, before the reader opens the file.
    std::ofstream out(recording_path(), std::ios::binary);
    out.write(kMagic.data(), kMagic.size());
    // Numbered 0 to 879 without a gap, so the order check passes and the limit is what stops the
    // last record: 880 times 65,520 is 57,657,600.
    for (std::uint64_t i = 0; i < 880; ++i) {
      const Bytes record = sealer.seal(i, samples);
      out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    }
  }
  RecordingReader reader(recording_path(), key);
  // Each record up to the limit must still be delivered; the reader does not judge the file by its
  // size at opening.
  for (int i = 0; i < 879; ++i) ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.total(), 879u * kFull);
  EXPECT_EQ(code_of([&] { reader.next(); }), "TEMP_AUDIO_LIMIT_EXCEEDED");
}

// ---- writer -------------------------------------------------------------------------------------

struct LimitCase {
  // Counts sample bytes, not the larger size of the sealed file.
  std::uint64_t limit;
  std::vector<std::size_t> chunks;
  const char* code;  // "none": finished
};

// The limit is inclusive: 6400 bytes fit into 6400 but not into 6399. An odd chunk gets the same
// code as too many bytes, so the oversized chunk adds 2 and not 1 to stay even and fail for its
// size alone.
const LimitCase kLimitCases[] = {
    {6400, {3200, 3200}, "none"},
    {6399, {3200, 3200}, "TEMP_AUDIO_LIMIT_EXCEEDED"},
    {kDictationByteLimit, {3200, 3201}, "TEMP_AUDIO_LIMIT_EXCEEDED"},
    {kDictationByteLimit, {1}, "TEMP_AUDIO_LIMIT_EXCEEDED"},
    {kDictationByteLimit, {kMaxChunkBytes}, "none"},
    {kDictationByteLimit, {kMaxChunkBytes + 2}, "TEMP_AUDIO_LIMIT_EXCEEDED"},  // no reader could take it back
    {kDictationByteLimit, {}, "EMPTY_AUDIO"},
};

TEST_F(ProtectedAudioTest, WriterEnforcesEvenChunksAndTheByteLimit) {
  for (const auto& c : kLimitCases) {
    SCOPED_TRACE(c.limit);
    auto created = start(c.limit);
    // In the failing rows the offending chunk is the last one, so the queue is still open for each
    // send and the error comes out of finish().
    for (std::size_t n : c.chunks) created.sink.send(pcm(n, 1));
    std::shared_ptr<const ProtectedAudio> audio;
    EXPECT_EQ(code_of([&] { audio = created.writer.finish(); }), c.code);
    // A failed finish leaves no file behind; a finished one reads back.
    EXPECT_EQ(fs::exists(recording_path()), audio != nullptr);
    if (audio) EXPECT_NO_THROW(audio->read_wav());
  }
}

TEST_F(ProtectedAudioTest, SendAfterTheWriterEndedAnswersBackpressure) {
  WriterLimits limits;
  limits.queue_chunks = 100'000;  // far more than this test sends, so a refusal means the queue was closed
  auto created = start(kDictationByteLimit, limits);
  // An odd chunk is accepted by the queue and ends the writer only once its thread takes it, hence
  // the polling below.
  created.sink.send(pcm(3201, 1));
  // Wait, without a deadline of the product's, until the ended writer closes its queue.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string code = "none";
  while (code == "none" && std::chrono::steady_clock::now() < give_up) {
    code = code_of([&] { created.sink.send(pcm(2, 1)); });
    // At one send a millisecond, 30 seconds come to about 30,000 chunks, well under the queue's
    // 100,000.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(code, "TEMP_AUDIO_BACKPRESSURE");
  // finish() reports what ended the writer, not the backpressure that the later sends met.
  EXPECT_EQ(code_of([&] { created.writer.finish(); }), "TEMP_AUDIO_LIMIT_EXCEEDED");
}

TEST_F(ProtectedAudioTest, FullQueueRefusesTheHundredAndFirstChunkWithoutWaiting) {
  // Declared before the writer because the hook refers to it from the writer thread and it must
  // outlive that thread.
  std::latch release(1);
  WriterLimits limits;
  // Holds the thread before it takes anything, so the queue fills to exactly its default of 100.
  // Once released, the latch lets all later calls through at once.
  limits.before_receive = [&release] { release.wait(); };
  auto created = start(kDictationByteLimit, limits);
  for (int i = 0; i < 100; ++i) created.sink.send(pcm(2, 1));
  EXPECT_EQ(code_of([&] { created.sink.send(pcm(2, 2)); }), "TEMP_AUDIO_BACKPRESSURE");
  // Must come before finish(), which waits for the queued chunks to be written and would otherwise
  // never return.
  release.count_down();
  const auto audio = created.writer.finish();
  EXPECT_EQ(audio->bytes(), 100u * 2);  // the refused chunk was dropped
}

TEST_F(ProtectedAudioTest, DroppingAnUnfinishedWriterDeletesItsFile) {
  {
    // Writer and sink go out of scope without finish(), which counts as giving the recording up.
    auto created = start();
    created.sink.send(pcm(3200, 1));
    created.sink.send(pcm(3200, 2));
  }
  EXPECT_FALSE(fs::exists(recording_path()));
  // The folder must be empty too, so no helper file under another name may stay behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ProtectedAudioTest, LastHolderOfAFinishedRecordingDeletesTheFile) {
  auto audio = record({pcm(3200, 1)});
  // Copies share one recording and one file; dropping the first copy must leave the file readable
  // through the second.
  auto second = audio;
  audio.reset();
  EXPECT_TRUE(fs::exists(recording_path()));
  EXPECT_EQ(second->read_wav().size(), 44u + 3200u);
  second.reset();
  EXPECT_FALSE(fs::exists(recording_path()));
}

TEST_F(ProtectedAudioTest, FinishDoesNotWaitForASinkThatIsStillHeld) {
  auto created = start();
  // A copy of the sink keeps the sending side alive. A finish() that waited for all senders to go
  // away would hang here.
  const ProtectedAudioSink held = created.sink;
  held.send(pcm(3200, 1));
  const auto audio = created.writer.finish();
  EXPECT_EQ(audio->bytes(), 3200u);
  EXPECT_EQ(code_of([&] { held.send(pcm(2, 1)); }), "TEMP_AUDIO_BACKPRESSURE");
}

TEST_F(ProtectedAudioTest, ExistingFileIsNeitherOverwrittenNorDeleted) {
  // Creation must fail when the path is taken. The content is compared at the end, because a
  // failed writer cleans up after itself and may remove only a file it made.
  write_file(recording_path(), {'k', 'e', 'e', 'p'});
  auto created = start();
  // The writer thread may already have failed to create the file and closed its queue.
  const std::string sent = code_of([&] { created.sink.send(pcm(3200, 1)); });
  EXPECT_TRUE(sent == "none" || sent == "TEMP_AUDIO_BACKPRESSURE") << sent;
  EXPECT_EQ(code_of([&] { created.writer.finish(); }), "TEMP_AUDIO_CREATE_FAILED");
  EXPECT_EQ(read_file(recording_path()), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST_F(ProtectedAudioTest, UnexpectedExceptionInTheWriterThreadIsAPanic) {
  WriterLimits limits;
  // A plain standard exception, with no failure code of its own, must be caught on the writer
  // thread; escaping it would terminate the process.
  limits.before_receive = [] { throw std::logic_error("broken"); };
  auto created = start(kDictationByteLimit, limits);
  // The writer thread may already have broken down and closed its queue.
  const std::string sent = code_of([&] { created.sink.send(pcm(2, 1)); });
  EXPECT_TRUE(sent == "none" || sent == "TEMP_AUDIO_BACKPRESSURE") << sent;
  EXPECT_EQ(code_of([&] { created.writer.finish(); }), "TEMP_AUDIO_WRITER_PANICKED");
  // The breakdown still goes through the clean-up that removes the unfinished file.
  EXPECT_FALSE(fs::exists(recording_path()));
}

// ---- names and the sweep ------------------------------------------------------------------------

struct NameCase {
  std::string_view name;
  bool valid;
};

// Upper case is accepted in the hex digits but not in the prefix. The near misses have one digit
// too few, another extension, or a byte that is not ASCII in place of the last digit.
constexpr NameCase kNameCases[] = {
    {"retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio", true},
    {"retry-4B3A1F7E-2C1D-4E8F-9A6B-0D5C3E2F1A90.qaudio", true},
    {"retry-4b3a1f7e2c1d4e8f9a6b0d5c3e2f1a90.qaudio", true},               // simple form
    {"retry-{4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90}.qaudio", true},         // braced
    {"retry-urn:uuid:4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio", true},  // URN
    {"retry-.qaudio", false},
    {"retry-not-a-uuid.qaudio", false},
    {"retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a9.qaudio", false},
    {"retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.wav", false},
    {"Retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio", false},
    {"retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a9\xff.qaudio", false},
};

TEST(ProtectedAudioNames, RecordingNamePattern) {
  for (const auto& c : kNameCases) EXPECT_EQ(is_recording_name(c.name), c.valid) << c.name;
}

// The sweep goes by file type and not by is_recording_name, so the stray text file is removed as
// well. It does not descend into subfolders.
TEST_F(ProtectedAudioTest, SweepRemovesEveryRegularFileAndNothingElse) {
  const fs::path folder = dir.path() / "protected-audio";
  const fs::path outside = dir.path() / "outside.bin";
  fs::create_directories(folder / "subfolder");
  write_file(folder / "retry-4b3a1f7e-2c1d-4e8f-9a6b-0d5c3e2f1a90.qaudio", {1});
  write_file(folder / "stray name.txt", {2});
  write_file(folder / "subfolder" / "inner.bin", {3});
  write_file(outside, {4});
  // Following the link would make it look like a regular file. It has to be judged as a link, so
  // both it and its target stay.
  fs::create_symlink(outside, folder / "link");

  sweep_stale_recordings(folder);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("subfolder", "link"));
  EXPECT_TRUE(fs::exists(folder / "subfolder" / "inner.bin"));
  EXPECT_TRUE(fs::exists(outside));
  sweep_stale_recordings(dir.path() / "missing");  // no folder: nothing to do, no failure
}

// ---- key and creation ---------------------------------------------------------------------------

class ProtectedAudioKeyTest : public quorvel::testing::StoreTest {};

TEST_F(ProtectedAudioKeyTest, MissingKeyIsCreatedOnceAndKeptAfterwards) {
  // The first argument says whether the keychain may prompt the user.
  const AudioKey created = load_or_create_key(true, *credentials);
  const auto stored = keychain->item(platform::kTemporaryAudioKeyItem);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Bytes(created.bytes().begin(), created.bytes().end()));

  // The empty cache forces a read from the keychain, so the match below proves that the stored
  // bytes were used.
  credentials = std::make_shared<CredentialCache>();  // a new process
  const AudioKey again = load_or_create_key(false, *credentials);
  EXPECT_TRUE(std::equal(again.bytes().begin(), again.bytes().end(), created.bytes().begin()));
  EXPECT_EQ(keychain->calls(platform::MemoryKeychain::Op::Set), 1);
}

struct KeyCase {
  const char* name;
  std::function<void(platform::MemoryKeychain&)> arrange;
  bool interactive;
  const char* code;
};

// The two stored keys lie one byte either side of the required 32. A key of the wrong length is
// reported and not replaced by a new one.
const KeyCase kKeyCases[] = {
    {"stored key of 31 bytes", [](auto& k) { k.put_item(platform::kTemporaryAudioKeyItem, Bytes(31, 1)); }, true,
     "TEMP_AUDIO_KEY_INVALID"},
    {"stored key of 33 bytes", [](auto& k) { k.put_item(platform::kTemporaryAudioKeyItem, Bytes(33, 1)); }, false,
     "TEMP_AUDIO_KEY_INVALID"},
    {"new key cannot be stored",
     [](auto& k) { k.fail(platform::MemoryKeychain::Op::Set, platform::keychain_status::kNotAvailable); }, true,
     "TEMP_AUDIO_KEYCHAIN_UNAVAILABLE"},
    {"locked keychain without interaction", [](auto& k) { k.set_locked(true); }, false,
     "KEYCHAIN_INTERACTION_NOT_ALLOWED"},
    {"user cancelled the prompt",
     [](auto& k) { k.fail(platform::MemoryKeychain::Op::Get, platform::keychain_status::kUserCancelled); }, true,
     "KEYCHAIN_AUTH_CANCELLED"},
};

TEST_F(ProtectedAudioKeyTest, KeyFailuresCarryTheirCodes) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    // Keychain and cache are both replaced for each row: a failure arranged earlier would carry
    // over, and a key left in the cache would be returned without asking the keychain.
    keychain = std::make_shared<platform::MemoryKeychain>();
    quorvel::testing::bind_keychain(keychain);
    credentials = std::make_shared<CredentialCache>();
    c.arrange(*keychain);
    EXPECT_EQ(code_of([&] { load_or_create_key(c.interactive, *credentials); }), c.code);
  }
}

TEST_F(ProtectedAudioKeyTest, StartUpPreparesTheKeySoThatALockedKeychainIsNoObstacle) {
  // Leaves the key in the cache, so the later load succeeds without touching the locked keychain.
  prepare_key(*credentials);
  keychain->set_locked(true);
  EXPECT_NO_THROW(load_or_create_key(false, *credentials));

  keychain->fail(platform::MemoryKeychain::Op::Get, platform::keychain_status::kAuthFailed);
  // With the old cache the key would be found at once and the failing read never reached.
  credentials = std::make_shared<CredentialCache>();
  EXPECT_NO_THROW(prepare_key(*credentials));  // only logged
}

TEST_F(ProtectedAudioKeyTest, CreatedWriterRecordsIntoTheCachesFolder) {
  // Unlike start(), this picks the folder and file name and fetches the key, creating one if none
  // is stored.
  auto created = ProtectedAudioWriter::create_with_limit(kAssistantByteLimit, dirs(), *credentials);
  const fs::path path = created.writer.path();
  EXPECT_EQ(path.parent_path(), dirs().cache / "protected-audio");
  EXPECT_TRUE(is_recording_name(path.filename().string())) << path;
  created.sink.send(pcm(3200, 1));
  const auto audio = created.writer.finish();
  EXPECT_EQ(audio->read_wav().size(), 44u + 3200u);
  EXPECT_TRUE(keychain->item(platform::kTemporaryAudioKeyItem));
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat reports on a link itself, not its target. The mask drops the file type and keeps the
  // permission bits. A path that cannot be examined gives 0, which matches none of the expected
  // modes.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Recordings were made 0666 less the umask in folders anyone could list; they are the user's alone
// now, and the folders an earlier run left open are narrowed.
TEST_F(ProtectedAudioKeyTest, RecordingsAndTheirFoldersAreTheUsersAloneWhateverTheUmask) {
  fs::create_directories(folder(dirs()));
  fs::permissions(dirs().cache, fs::perms::all);
  fs::permissions(folder(dirs()), fs::perms::all);
  // The umask applies to the whole process. At 0 it removes nothing, so narrow modes can come only
  // from the code under test.
  const mode_t before = ::umask(0);
  auto created = ProtectedAudioWriter::create_with_limit(kDictationByteLimit, dirs(), *credentials);
  created.sink.send(pcm(3200, 1));
  // finish() comes before the umask is restored, because the writer thread creates the file and
  // might otherwise do so under the old umask.
  const auto audio = created.writer.finish();
  ::umask(before);
  EXPECT_EQ(mode_of(dirs().cache), 0700u);
  EXPECT_EQ(mode_of(folder(dirs())), 0700u);
  EXPECT_EQ(mode_of(audio->path()), 0600u);
}

// A link planted where the recordings folder belongs would have the sweep delete the files it
// points to; it is refused and what it points to keeps its files and its mode.
TEST_F(ProtectedAudioKeyTest, ALinkInPlaceOfTheRecordingsFolderIsRefused) {
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.bin", {1, 2});
  // Wide open on purpose: if the folder's mode were narrowed through the link, the 0777 expected
  // below would be lost.
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directories(dirs().cache);
  fs::create_directory_symlink(elsewhere, folder(dirs()));
  EXPECT_EQ(code_of([&] { ProtectedAudioWriter::create_with_limit(kDictationByteLimit, dirs(), *credentials); }),
            "TEMP_AUDIO_DIRECTORY_CREATE_FAILED");
  EXPECT_TRUE(fs::exists(elsewhere / "keep.bin"));
  EXPECT_EQ(mode_of(elsewhere), 0777u);
}

TEST_F(ProtectedAudioKeyTest, CreationFailuresCarryTheirCodes) {
  EXPECT_EQ(code_of([&] { ProtectedAudioWriter::create_with_limit(kDictationByteLimit, std::nullopt, *credentials); }),
            "TEMP_AUDIO_DIRECTORY_UNAVAILABLE");

  fs::create_directories(dirs().cache.parent_path());
  write_file(dirs().cache, {1});  // a file where the caches folder belongs
  EXPECT_EQ(code_of([&] { ProtectedAudioWriter::create_with_limit(kDictationByteLimit, dirs(), *credentials); }),
            "TEMP_AUDIO_DIRECTORY_CREATE_FAILED");
  // Cleared so that the last case fails on the key and not on the folder again.
  fs::remove(dirs().cache);

  keychain->set_locked(true);  // a recording start never prompts
  EXPECT_EQ(code_of([&] { ProtectedAudioWriter::create_with_limit(kDictationByteLimit, dirs(), *credentials); }),
            "KEYCHAIN_INTERACTION_NOT_ALLOWED");
}

}  // namespace
}  // namespace quorvel::protected_audio
