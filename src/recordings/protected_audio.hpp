// Protected temporary recordings: every chunk of a recording sealed with AES-256-GCM into a "QVMA1"
// file in the caches folder "protected-audio", written by one thread per recording that the audio
// path feeds without ever waiting, and read back as an in-memory WAV; the key in the keychain item
// "temporary-audio-key-v1" and the sweep of files an earlier run left. Threading: a sink from the
// audio path, a writer from its owner's thread, ProtectedAudio shared read-only by any thread.
// Failures throw quorvel::Failure with a TEMP_AUDIO_* code (or "EMPTY_AUDIO").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/runtime/channel.hpp"
#include "src/storage/aes_gcm.hpp"

namespace quorvel::protected_audio {

inline constexpr std::string_view kFolder = "protected-audio";
inline constexpr std::string_view kFilePrefix = "retry-";
inline constexpr std::string_view kFileSuffix = ".qaudio";
inline constexpr std::string_view kMagic = "QVMA1";

inline constexpr std::size_t kKeyBytes = storage::kAesGcmKeyBytes;
inline constexpr std::size_t kNonceBytes = storage::kAesGcmNonceBytes;
inline constexpr std::size_t kTagBytes = storage::kAesGcmTagBytes;
// Index (8, little-endian), nonce (12), sealed length (4, little-endian).
inline constexpr std::size_t kRecordHeaderBytes = 24;
inline constexpr std::uint32_t kMinSealedBytes = 17;
inline constexpr std::uint32_t kMaxSealedBytes = 65'536;
// The largest chunk a record can hold (and a reader accepts).
inline constexpr std::size_t kMaxChunkBytes = kMaxSealedBytes - kTagBytes;

// The recorder's byte limits, and the most a reader accepts from any file.
inline constexpr std::uint64_t kDictationByteLimit = 57'600'000;
inline constexpr std::uint64_t kAssistantByteLimit = 9'600'000;
inline constexpr std::uint64_t kReadByteLimit = 57'600'000;

// Errors of reading or writing a recording file that carry no code of their own.
inline constexpr std::string_view kIoFailed = "TEMP_AUDIO_IO_FAILED";

struct WriterLimits {
  std::size_t queue_chunks = 100;
  std::size_t buffer_bytes = 8192;
  // Runs on the writer thread before it takes each chunk from the queue; tests stall the writer here.
  std::function<void()> before_receive;
};

// The 32 bytes of the recording key with its cipher contexts; wiped when destroyed.
using AudioKey = storage::AesGcmKey;

// Reads "temporary-audio-key-v1" (interactively or not) and creates it when missing. Codes: the
// keychain read codes, "TEMP_AUDIO_KEYCHAIN_UNAVAILABLE" (a new key cannot be stored),
// "TEMP_AUDIO_KEY_INVALID" (the stored item is not 32 bytes).
AudioKey load_or_create_key(bool interactive, CredentialCache& credentials);
// At start-up: reads or creates the key interactively, so that recordings find it in the credential
// cache later; a failure is only logged ("credential_prepare_failed item=temporaryAudio").
void prepare_key(CredentialCache& credentials);

// Seals chunks into complete records under one key, each with a fresh nonce and the chunk index
// (big-endian) as associated data. One per thread; holds its own copy of the key.
class RecordSealer {
 public:
  explicit RecordSealer(const AudioKey& key);
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;

  // The record of chunk `index`, in one allocation. Throws "TEMP_AUDIO_ENCRYPTION_FAILED".
  std::vector<std::uint8_t> seal(std::uint64_t index, std::span<const std::uint8_t> pcm);

 private:
  AudioKey key_;
};

// Reads a recording file chunk by chunk, checking order, lengths, authentication and the read limit.
class RecordingReader {
 public:
  // "TEMP_AUDIO_OPEN_FAILED" when the file cannot be opened, "TEMP_AUDIO_FORMAT_INVALID" on a wrong magic.
  RecordingReader(const std::filesystem::path& path, const AudioKey& key);
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;
  ~RecordingReader();

  // The PCM of the next chunk (valid until the next call), or nothing at the end of the file.
  // Codes: "TEMP_AUDIO_CHUNK_ORDER_INVALID", "TEMP_AUDIO_CHUNK_INVALID",
  // "TEMP_AUDIO_AUTHENTICATION_FAILED", "TEMP_AUDIO_LIMIT_EXCEEDED", kIoFailed (a record cut short).
  std::optional<std::span<const std::uint8_t>> next();
  // The PCM bytes read so far.
  std::uint64_t total() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A finished recording. It owns its file: destroying it deletes the file. Shared through
// std::shared_ptr by whatever in a session still needs it.
class ProtectedAudio {
 public:
  // Adopts the recording at `path` holding `bytes` PCM bytes sealed under `key`.
  ProtectedAudio(std::filesystem::path path, const AudioKey& key, std::uint64_t bytes);
  ProtectedAudio(const ProtectedAudio&) = delete;
  ProtectedAudio& operator=(const ProtectedAudio&) = delete;
  ~ProtectedAudio();

  const std::filesystem::path& path() const { return path_; }
  const AudioKey& key() const { return key_; }
  std::uint64_t bytes() const { return bytes_; }

  // The whole recording as a WAV file in memory. The codes of RecordingReader, and
  // "TEMP_AUDIO_LENGTH_MISMATCH" when the file holds more or fewer bytes than were recorded.
  std::vector<std::uint8_t> read_wav() const;

 private:
  std::filesystem::path path_;
  AudioKey key_;
  std::uint64_t bytes_;
};

using Chunk = std::vector<std::uint8_t>;

// The audio path's end of a recording's queue. Copies share the queue.
class ProtectedAudioSink {
 public:
  explicit ProtectedAudioSink(runtime::Sender<Chunk> sender) : sender_(std::move(sender)) {}

  // Queues the chunk without ever waiting; an empty chunk is dropped. "TEMP_AUDIO_BACKPRESSURE"
  // (the chunk is dropped) when the queue is full or the writer thread has ended.
  void send(Chunk chunk) const;

 private:
  runtime::Sender<Chunk> sender_;
};

struct CreatedWriter;

// One recording being written by its own thread. Destroying a writer that was not finished stops
// the thread and deletes the file.
class ProtectedAudioWriter {
 public:
  // At recording start: creates the folder, sweeps it once per process, loads the key without
  // interaction, and starts the writer on a fresh "retry-<uuid>.qaudio". Codes:
  // "TEMP_AUDIO_DIRECTORY_UNAVAILABLE" (no directories), "TEMP_AUDIO_DIRECTORY_CREATE_FAILED",
  // the codes of load_or_create_key, "TEMP_AUDIO_WRITER_START_FAILED".
  static CreatedWriter create_with_limit(std::uint64_t limit, const std::optional<platform::AppDirs>& dirs,
                                         CredentialCache& credentials, const WriterLimits& limits = {});
  // Starts the writer thread on `path` (which must not exist yet) with the given key.
  static CreatedWriter start(std::filesystem::path path, const AudioKey& key, std::uint64_t limit,
                             const WriterLimits& limits = {});

  ProtectedAudioWriter(ProtectedAudioWriter&&) noexcept;
  ProtectedAudioWriter& operator=(ProtectedAudioWriter&&) noexcept;
  ~ProtectedAudioWriter();

  // Closes the queue (chunks already queued are still written), waits for the thread and hands the
  // file to the finished recording. Codes: "TEMP_AUDIO_WRITER_PANICKED", the thread's own failure
  // ("TEMP_AUDIO_CREATE_FAILED", "TEMP_AUDIO_LIMIT_EXCEEDED" for an odd chunk, one larger than
  // kMaxChunkBytes or the byte limit passed, "TEMP_AUDIO_ENCRYPTION_FAILED", kIoFailed), "EMPTY_AUDIO". On failure the
  // file is deleted. The writer is empty afterwards.
  std::shared_ptr<const ProtectedAudio> finish();

  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit ProtectedAudioWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct CreatedWriter {
  ProtectedAudioWriter writer;
  ProtectedAudioSink sink;
};

// The folder of the protected recordings under the caches directory.
std::filesystem::path folder(const platform::AppDirs& dirs);

// Creates the caches folder and the recordings folder, or narrows them, to 0700 whatever the umask;
// a link in place of the recordings folder is refused. "TEMP_AUDIO_DIRECTORY_CREATE_FAILED".
void prepare_folder(const platform::AppDirs& dirs);

// True for a name the writer gives its files: "retry-" + a UUID + ".qaudio", valid UTF-8.
bool is_recording_name(std::string_view name);

// Removes every regular file in `dir` (never following a link); everything else stays. Errors are
// ignored: no writer of this process exists yet, so every file there is left from an earlier run.
void sweep_stale_recordings(const std::filesystem::path& dir);

}  // namespace quorvel::protected_audio
