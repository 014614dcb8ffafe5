// Audio decoding of files made with the ffmpeg command at test time, QR images read back with zbarimg,
// and the opener's checks and its desktop implementation against a stand-in xdg-open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "native/qv.h"
#include "native/services/audio_decoder.hpp"
#include "tests/support/bus_service.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/qr_reader.hpp"

extern char** environ;

namespace quorvel::native {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-services-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int run(const std::string& command) { return std::system(command.c_str()); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes a file with the ffmpeg command; `input` is the lavfi source graph.
fs::path make(const TempDir& dir, const std::string& name, const std::string& input, const std::string& options) {
  const auto path = dir / name;
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y " + input + " " + options + " '" + path.string() + "'";
  EXPECT_EQ(run(command), 0) << command;
  return path;
}

const std::string kTone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2";

struct FileCase {
  const char* name;
  const char* file;
  const char* input;
  const char* options;
  std::uintmax_t bytes;  // the source's samples at 16 kHz, two bytes each
};

// The encoders pad the last frame (and MP3 and AAC prime the first): the decoded length matches
// the source's to the sample all the same.
TEST(AudioDecoding, CommonFormatsDecodeToTheExactSampleCount) {
  TempDir dir;
  const std::string tone_1s = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.3";
  const std::string tone_48k = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.77";
  const FileCase cases[] = {
      {"wav, stereo 44.1 kHz", "tone.wav", kTone.c_str(), "-ac 2 -c:a pcm_s16le", 64000},
      {"mp3", "tone.mp3", kTone.c_str(), "-ac 2 -c:a libmp3lame -b:a 128k", 64000},
      {"m4a", "tone.m4a", kTone.c_str(), "-c:a aac -b:a 96k", 64000},
      {"wav, float 48 kHz", "tone48.wav", kTone.c_str(), "-ar 48000 -c:a pcm_f32le", 64000},
      // lengths that are no whole number of frames
      {"mp3, 1.3 s mono", "short.mp3", tone_1s.c_str(), "-ac 1 -c:a libmp3lame -b:a 64k", 41600},
      {"mp3, 22.05 kHz (576-sample frames)", "short22.mp3", tone_1s.c_str(), "-ar 22050 -ac 1 -c:a libmp3lame -b:a 32k",
       41600},
      {"mp3, VBR 48 kHz", "vbr48.mp3", tone_1s.c_str(), "-ar 48000 -ac 2 -c:a libmp3lame -q:a 4", 41600},
      {"m4a, 1.3 s", "short.m4a", tone_1s.c_str(), "-c:a aac -b:a 64k", 41600},
      {"m4a, 0.77 s at 48 kHz", "short48.m4a", tone_48k.c_str(), "-c:a aac -b:a 64k", 24640},
  };
  for (const auto& c : cases) {
    const auto input = make(dir, c.file, c.input, c.options);
    const auto output = dir / (std::string(c.file) + ".pcm");
    ASSERT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_OK) << c.name;
    EXPECT_EQ(fs::file_size(output), c.bytes) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_NEAR(static_cast<double>(qv_audio_duration(input.c_str())), static_cast<double>(c.bytes) / 32.0, 60.0)
        << c.name;
  }
}

TEST(AudioDecoding, TheToneSurvivesAsSignal) {
  TempDir dir;
  const auto input = make(dir, "tone.wav", kTone, "");
  const auto output = dir / "out.pcm";
  ASSERT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_OK);
  const auto pcm = read_all(output);
  double energy = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto s =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    energy += static_cast<double>(s) * s;
  }
  EXPECT_GT(energy / static_cast<double>(pcm.size() / 2), 1e6);  // a sine at ffmpeg's 1/8 amplitude
}

TEST(AudioDecoding, SilenceDecodesNormally) {
  TempDir dir;
  const auto input = make(dir, "silence.wav", "-f lavfi -i anullsrc=r=16000:cl=mono -t 1", "");
  const auto output = dir / "out.pcm";
  EXPECT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_OK);
  EXPECT_EQ(fs::file_size(output), 32000u);
}

TEST(AudioDecoding, VideoIsRefusedWithOrWithoutSound) {
  TempDir dir;
  const auto silent = make(dir, "silent.mp4", "-f lavfi -i testsrc=duration=1:size=64x64:rate=10", "-c:v mpeg4");
  const auto sound = make(dir, "sound.mp4", "-f lavfi -i testsrc=duration=1:size=64x64:rate=10 " + kTone,
                          "-c:v mpeg4 -c:a aac -shortest");
  for (const auto& input : {silent, sound}) {
    const auto output = dir / "out.pcm";
    EXPECT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED) << input;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(qv_audio_duration(input.c_str()), -1) << input;
  }
}

TEST(AudioDecoding, CorruptOrMissingFilesFailWithoutAFile) {
  TempDir dir;
  const auto tone = make(dir, "tone.mp3", kTone, "-c:a libmp3lame");
  const auto whole = read_all(tone);
  std::ofstream(dir / "noise.mp3", std::ios::binary) << std::string(4096, '\x5a');
  std::ofstream(dir / "cut.mp3", std::ios::binary) << whole.substr(0, 200);
  std::ofstream(dir / "empty.wav", std::ios::binary) << "";
  std::string scrambled = whole;
  for (std::size_t i = 400; i < scrambled.size(); i += 7) scrambled[i] = static_cast<char>(scrambled[i] ^ 0xA5);
  std::ofstream(dir / "scrambled.mp3", std::ios::binary) << scrambled;
  for (const char* name : {"noise.mp3", "cut.mp3", "empty.wav", "missing.wav"}) {
    const auto output = dir / "out.pcm";
    EXPECT_EQ(qv_decode_audio((dir / name).c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED) << name;
    EXPECT_FALSE(fs::exists(output)) << name;
    EXPECT_EQ(qv_audio_duration((dir / name).c_str()), -1) << name;
  }
  // Damaged frames inside a real stream: whatever the decoder recovers, it never crashes or leaves a
  // partial file behind on failure.
  const auto output = dir / "scrambled.pcm";
  const auto r = qv_decode_audio((dir / "scrambled.mp3").c_str(), output.c_str(), nullptr, nullptr);
  EXPECT_TRUE(r == QV_DECODE_OK || (r == QV_DECODE_FAILED && !fs::exists(output)));
  EXPECT_EQ(qv_decode_audio(nullptr, output.c_str(), nullptr, nullptr), QV_DECODE_FAILED);
}

TEST(AudioDecoding, AnExistingOutputFileIsLeftAlone) {
  TempDir dir;
  const auto input = make(dir, "tone.wav", kTone, "");
  const auto output = dir / "out.pcm";
  std::ofstream(output) << "kept";
  EXPECT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_EQ(read_all(output), "kept");
  // nor is a symbolic link followed
  fs::create_symlink(dir / "elsewhere.pcm", dir / "link.pcm");
  EXPECT_EQ(qv_decode_audio(input.c_str(), (dir / "link.pcm").c_str(), nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.pcm"));
}

struct CancelAfter {
  int calls_left;
  int calls = 0;
  static bool ask(void* self) {
    auto* c = static_cast<CancelAfter*>(self);
    ++c->calls;
    return c->calls_left-- <= 0;
  }
};

TEST(AudioDecoding, ACancelBeforeOrDuringTheDecodeLeavesNoFile) {
  TempDir dir;
  const auto input = make(dir, "tone.mp3", kTone, "-c:a libmp3lame");
  for (const int after : {0, 1, 20}) {
    const auto output = dir / "out.pcm";
    CancelAfter cancel{after};
    EXPECT_EQ(qv_decode_audio(input.c_str(), output.c_str(), &CancelAfter::ask, &cancel), QV_DECODE_CANCELLED) << after;
    EXPECT_FALSE(fs::exists(output)) << after;
  }
  // the core's callback: an atomic flag set from another thread
  std::atomic<bool> stop{true};
  const auto output = dir / "out.pcm";
  EXPECT_EQ(
      qv_decode_audio(
          input.c_str(), output.c_str(),
          [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire); }, &stop),
      QV_DECODE_CANCELLED);
}

TEST(AudioDecoding, OutputBeyondTheLimitStopsWithTooLong) {
  TempDir dir;
  const auto input = make(dir, "tone.wav", kTone, "");
  const auto output = dir / "out.pcm";
  DecodeLimits limits;
  limits.max_output_bytes = 64000;  // exactly the tone: allowed
  EXPECT_EQ(decode_audio_file(input.c_str(), output.c_str(), nullptr, nullptr, limits), kDecoded);
  fs::remove(output);
  limits.max_output_bytes = 63998;
  EXPECT_EQ(decode_audio_file(input.c_str(), output.c_str(), nullptr, nullptr, limits), kDecodeTooLong);
  EXPECT_FALSE(fs::exists(output));
}

TEST(AudioDuration, RoundsUpToTheMillisecond) {
  TempDir dir;
  // 10,001 samples at 10 kHz: 1.0001 s
  const auto input = make(dir, "short.wav", "-f lavfi -i anullsrc=r=10000:cl=mono", "-af atrim=end_sample=10001");
  EXPECT_EQ(qv_audio_duration(input.c_str()), 1001);
  EXPECT_EQ(qv_audio_duration(nullptr), -1);
}

// A 16-bit PCM WAV of `frames` silent frames with whatever rate and channel count it declares.
fs::path wav_declaring(const TempDir& dir, const std::string& name, std::uint32_t rate, std::uint16_t channels,
                       std::uint32_t frames) {
  std::string bytes;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  const auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  const std::uint32_t data = frames * channels * 2u;
  bytes += "RIFF";
  u32(36 + data);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * channels * 2u);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  bytes += "data";
  u32(data);
  bytes.append(data, '\0');
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

struct ShapeCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  bool taken;
};

// A tiny file declaring an absurd rate used to cost seconds and gigabytes in building its resampler;
// the examination both calls share now refuses what no resampler should be built for.
TEST(AudioDecoding, RatesAndChannelCountsOutsideTheBoundsAreRefused) {
  TempDir dir;
  const ShapeCase cases[] = {
      {"1,560,223,552 Hz", 1'560'223'552u, 1, false},
      {"384,001 Hz", 384'001, 1, false},
      {"999 Hz", 999, 1, false},
      {"384,000 Hz", 384'000, 1, true},
      {"1,000 Hz", 1'000, 1, true},
      {"65 channels", 16'000, 65, false},
      {"64 channels", 16'000, 64, true},
  };
  for (const auto& c : cases) {
    const auto input = wav_declaring(dir, "shape.wav", c.rate, c.channels, c.rate / 10 > 4000 ? 4000 : c.rate / 10);
    EXPECT_EQ(qv_audio_duration(input.c_str()) > 0, c.taken) << c.name;
    if (c.taken) continue;
    const auto output = dir / "out.pcm";
    EXPECT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED) << c.name;
    EXPECT_FALSE(fs::exists(output)) << c.name;
  }
  // Both bounds decode, to the length the declared rate gives.
  for (const std::uint32_t rate : {1'000u, 384'000u}) {
    const auto input = wav_declaring(dir, "edge.wav", rate, 1, rate / 2);  // half a second
    const auto output = dir / ("edge-" + std::to_string(rate) + ".pcm");
    ASSERT_EQ(qv_decode_audio(input.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_OK) << rate;
    EXPECT_EQ(fs::file_size(output), 16000u) << rate;
  }
}

// ISO BMFF boxes: where the chain of boxes named by `path` lies, outermost first.
std::vector<std::pair<std::size_t, std::uint32_t>> box_chain(const std::string& data, std::vector<std::string> path) {
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
    return v;
  };
  std::vector<std::pair<std::size_t, std::uint32_t>> chain;
  std::size_t begin = 0, end = data.size();
  for (const auto& name : path) {
    std::size_t at = begin;
    while (at + 8 <= end && data.compare(at + 4, 4, name) != 0) at += std::max<std::uint32_t>(be32(at), 8);
    if (at + 8 > end) return {};
    chain.emplace_back(at, be32(at));
    begin = at + 8;
    end = at + be32(at);
  }
  return chain;
}

void put_be(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

std::string be(std::uint32_t v, int bytes = 4) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The movie of `m4a` with its media left out and its data reference turned into an alias record
// naming `target` by absolute path: a reference movie whose sound lives in another file.
std::string reference_movie(const std::string& m4a, const fs::path& target) {
  const auto chain = box_chain(m4a, {"moov", "trak", "mdia", "minf", "dinf", "dref"});
  if (chain.empty()) return {};
  std::string path = target.string();
  std::string alias(150, '\0');                                               // volume, file name and levels: empty
  alias += be(2, 2) + be(static_cast<std::uint32_t>(path.size()), 2) + path;  // absolute path
  if (path.size() % 2 != 0) alias.push_back('\0');
  alias += be(0xffff, 2) + be(0, 2);  // end of the record
  const std::string entry = be(static_cast<std::uint32_t>(12 + alias.size())) + "alis" + be(0) + alias;
  const std::string dref = be(static_cast<std::uint32_t>(16 + entry.size())) + "dref" + be(0) + be(1) + entry;
  const auto [at, size] = chain.back();
  std::string out = m4a.substr(0, at) + dref + m4a.substr(at + size);
  const auto grown = static_cast<std::int64_t>(dref.size()) - static_cast<std::int64_t>(size);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    put_be(out, chain[i].first, static_cast<std::uint32_t>(static_cast<std::int64_t>(chain[i].second) + grown));
  if (const auto media = box_chain(out, {"mdat"}); !media.empty()) out.erase(media[0].first, media[0].second);
  return out;
}

// A file named like audio that names another local file (a playlist, a concat list, a reference
// movie) used to decode that other file's sound.
TEST(AudioDecoding, OnlyTheGivenFileIsRead) {
  TempDir dir;
  const auto wav = make(dir, "secret.wav", kTone, "-ac 1");
  const auto mp3 = make(dir, "secret.mp3", kTone, "-c:a libmp3lame");
  const auto m4a = make(dir, "secret.m4a", kTone, "-c:a aac -movflags +faststart");
  const auto hls = [](const fs::path& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2,\n" + segment.string() + "\n#EXT-X-ENDLIST\n";
  };
  const std::pair<std::string, std::string> forms[] = {
      {"voice-note.mp3", hls(mp3)},
      {"voice-note.m4a", hls(m4a)},
      {"voice-note.aac", hls(fs::path("secret.mp3"))},  // relative to the playlist
      {"voice-note.wav", "ffconcat version 1.0\nfile secret.wav\n"},
      {"concat.mp3", "ffconcat version 1.0\nfile " + wav.string() + "\nfile secret.wav\n"},
      {"playlist.mp3", "#EXTM3U\n#EXTINF:2,secret\n" + mp3.string() + "\n"},
      {"reference.m4a", reference_movie(read_all(m4a), m4a)},
  };
  // The reference movie is one indeed: FFmpeg plays it from the other file when told to follow it.
  const std::string& reference = forms[std::size(forms) - 1].second;
  ASSERT_FALSE(reference.empty());
  std::ofstream(dir / "follow.m4a", std::ios::binary) << reference;
  ASSERT_EQ(run("ffmpeg -nostdin -hide_banner -loglevel error -y -enable_drefs 1 -use_absolute_path 1 -i '" +
                (dir / "follow.m4a").string() + "' -f s16le '" + (dir / "followed.pcm").string() + "'"),
            0);
  ASSERT_GT(fs::file_size(dir / "followed.pcm"), 64000u);

  for (const auto& [name, text] : forms) {
    std::ofstream(dir / name, std::ios::binary) << text;
    const auto output = dir / "out.pcm";
    EXPECT_EQ(qv_decode_audio((dir / name).c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED) << name;
    EXPECT_FALSE(fs::exists(output)) << name;
    // A reference movie declares its length in its own header; its sound is never read.
    if (name != "reference.m4a") EXPECT_EQ(qv_audio_duration((dir / name).c_str()), -1) << name;
  }
  // The files themselves still decode, whatever their names.
  for (const auto& source : {wav, mp3, m4a}) {
    const auto renamed = dir / ("renamed-" + source.filename().string() + ".mp3");
    fs::copy_file(source, renamed);
    const auto output = dir / "out.pcm";
    EXPECT_EQ(qv_decode_audio(renamed.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_OK) << renamed;
    fs::remove(output);
  }
}

// The path names a file and nothing else: a name that reads like one of FFmpeg's protocols is still
// just a name, and what is not a regular file is refused rather than read.
TEST(AudioDecoding, ThePathIsAFileName) {
  TempDir dir;
  const auto wav = make(dir, "tone.wav", kTone, "");
  const auto output = dir / "out.pcm";
  const std::string concat = "concat:" + wav.string() + "|" + wav.string();
  EXPECT_EQ(qv_decode_audio(concat.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_FALSE(fs::exists(output));
  const std::string file_url = "file:" + wav.string();
  EXPECT_EQ(qv_decode_audio(file_url.c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED);
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(qv_decode_audio((dir / "pipe.wav").c_str(), output.c_str(), nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_EQ(qv_audio_duration(dir.path().c_str()), -1);
  EXPECT_FALSE(fs::exists(output));
}

TEST(PaymentQr, ThePngDecodesBackToThePayload) {
  TempDir dir;
  const std::string payloads[] = {"weixin://wxpay/bizpayurl?pr=Ab12Cd3", "订单 202612160001 支付",
                                  std::string(600, 'q')};
  int n = 0;
  for (const auto& payload : payloads) {
    size_t length = 0;
    uint8_t* png = qv_payment_qr_png(payload.c_str(), &length);
    ASSERT_NE(png, nullptr);
    ASSERT_GT(length, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(png), 8), "\x89PNG\r\n\x1a\n");
    const std::string bytes(reinterpret_cast<const char*>(png), length);
    qv_free_bytes(png);
    EXPECT_EQ(testing::read_qr(bytes, dir / ("qr" + std::to_string(++n) + ".png")), payload);
  }
}

// 30 bytes fit version 2 at level L but need version 3 (29 modules) at level M: with the quiet zone of
// four modules on each side and eight pixels a module, the image is 296 pixels square.
TEST(PaymentQr, LevelMAtEightPixelsAModule) {
  size_t length = 0;
  uint8_t* png = qv_payment_qr_png(std::string(30, 'q').c_str(), &length);
  ASSERT_NE(png, nullptr);
  ASSERT_GE(length, 24u);
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  EXPECT_EQ(std::string(reinterpret_cast<char*>(png) + 12, 4), "IHDR");
  EXPECT_EQ(be32(16), 296u) << "width";
  EXPECT_EQ(be32(20), 296u) << "height";
  qv_free_bytes(png);
}

TEST(PaymentQr, NullArgumentsLeaveTheLengthUntouched) {
  size_t length = 77;
  EXPECT_EQ(qv_payment_qr_png(nullptr, &length), nullptr);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(qv_payment_qr_png("x", nullptr), nullptr);
  const std::string too_big(8000, '1');
  EXPECT_EQ(qv_payment_qr_png(too_big.c_str(), &length), nullptr);
  EXPECT_EQ(length, 77u);
}

struct Recorded {
  std::vector<std::string> urls;
  std::vector<std::string> paths;
};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const qv_opener_service table{&recorded,
                                  [](void* c, const char* url) {
                                    static_cast<Recorded*>(c)->urls.emplace_back(url);
                                    return true;
                                  },
                                  [](void* c, const char* path) {
                                    static_cast<Recorded*>(c)->paths.emplace_back(path);
                                    return true;
                                  }};
    qv_install_opener_service(&table);
  }
  void TearDown() override { qv_install_opener_service(nullptr); }
  Recorded recorded;
};

struct UrlCase {
  const char* url;
  bool opened;
};

TEST_F(OpenerTest, OnlyHttpsAddressesReachTheOpener) {
  const UrlCase cases[] = {
      {"https://open.weixin.qq.com/connect/qrconnect?appid=x&state=y", true},
      {"https://example.com", true},
      {"http://example.com", false},
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--help", false},
      {"file:///etc/passwd", false},
      {"-https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_open_url(c.url), c.opened) << c.url;
  EXPECT_FALSE(qv_open_url(nullptr));
  EXPECT_EQ(recorded.urls.size(), 2u);
}

TEST_F(OpenerTest, RevealNeedsAnAbsolutePath) {
  EXPECT_TRUE(qv_reveal_path("/tmp/some file"));
  EXPECT_FALSE(qv_reveal_path("relative/file"));
  EXPECT_FALSE(qv_reveal_path(""));
  EXPECT_FALSE(qv_reveal_path(nullptr));
  ASSERT_EQ(recorded.paths.size(), 1u);
  EXPECT_EQ(recorded.paths[0], "/tmp/some file");
}

// An xdg-open of the test's own, first on PATH while it lives, that writes each argument it is given
// as a line of `log`.
class XdgOpenStandIn {
 public:
  explicit XdgOpenStandIn(const TempDir& dir)
      : log(dir / "args"), old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    {
      std::ofstream script(dir / "xdg-open");
      script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (dir.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~XdgOpenStandIn() { ::setenv("PATH", old_path_.c_str(), 1); }
  XdgOpenStandIn(const XdgOpenStandIn&) = delete;
  XdgOpenStandIn& operator=(const XdgOpenStandIn&) = delete;

  const fs::path log;

 private:
  const std::string old_path_;
};

// The desktop opener runs xdg-open from PATH without a shell: a stand-in records its arguments.
TEST(DesktopOpener, StartsXdgOpenWithTheAddressAsOneArgument) {
  TempDir dir;
  const XdgOpenStandIn xdg_open(dir);
  const auto& log = xdg_open.log;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "folder" / "file.txt") << "x";

  const auto wait_for = [&](const std::string& expected) {
    for (int i = 0; i < 400 && read_all(log) != expected; ++i) ::usleep(50'000);
    EXPECT_EQ(read_all(log), expected);
  };
  EXPECT_TRUE(qv_open_url("https://example.com/a;touch${IFS}pwned&b=$(id)"));
  const std::string url_line = "https://example.com/a;touch${IFS}pwned&b=$(id)\n";
  wait_for(url_line);
  EXPECT_TRUE(qv_reveal_path((dir / "folder" / "file.txt").c_str()));  // no file manager: its folder
  wait_for(url_line + (dir / "folder").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// org.freedesktop.FileManager1 on a bus: records the items it is asked to show, or refuses them.
class FakeFileManager {
 public:
  FakeFileManager(const std::string& address, bool refuse)
      : refuse_(refuse),
        service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kInterface,
                 [this](const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                   on_call(method, parameters, invocation);
                 }) {}
  bool ready() const { return service_.ready(); }
  int calls() const { return calls_.load(); }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method></interface></node>";

  void on_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    calls_.fetch_add(1);
    if (std::string_view(method) != "ShowItems" || refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) shown_.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  const bool refuse_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<std::string> shown_;
  quorvel::testing::BusService service_;  // last: its thread ends before the members it calls on go
};

// Revealing asks the file manager on the session bus to show the item; xdg-open of the folder is
// the fallback only when the file manager refuses.
TEST(DesktopOpener, RevealAsksTheFileManagerFirstAndOpensTheFolderWhenItRefuses) {
  TempDir dir;
  const XdgOpenStandIn xdg_open(dir);
  const auto& log = xdg_open.log;
  fs::create_directory(dir / "Aufnahmen ü");
  const auto file = dir / "Aufnahmen ü" / "take #1.wav";
  std::ofstream(file) << "x";

  for (const bool refuse : {false, true}) {
    quorvel::testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    FakeFileManager manager(bus.address(), refuse);
    ASSERT_TRUE(manager.ready());
    fs::remove(log);
    EXPECT_TRUE(qv_reveal_path(file.c_str())) << refuse;
    EXPECT_EQ(manager.calls(), 1) << "asked on this bus";
    if (!refuse) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
      g_free(uri);
      EXPECT_FALSE(fs::exists(log)) << "no fallback when the file manager shows it";
    } else {
      EXPECT_TRUE(manager.shown().empty());
      for (int i = 0; i < 400 && read_all(log).empty(); ++i) ::usleep(50'000);
      EXPECT_EQ(read_all(log), (dir / "Aufnahmen ü").string() + "\n");
    }
  }
}

}  // namespace
}  // namespace quorvel::native
