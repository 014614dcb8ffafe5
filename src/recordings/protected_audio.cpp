/*
 * Carries PCM chunks from a bounded queue through sealing into a file, and back through
 * authentication into a WAV. create_with_limit() prepares the folder and the key, then start()
 * launches a thread that runs write_recording() and leaves its result in the writer's State. That
 * result may be read only after stop() has closed the queue and joined the thread, which finish()
 * and the State destructor both do. The record index starts at 0 and ties the two directions
 * together: RecordSealer writes and authenticates it, RecordingReader demands it in the same
 * order. Deleting the file passes from State to ProtectedAudio when finish() succeeds.
 */
#include "src/recordings/protected_audio.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "base/wav.hpp"
#include "native/qv.h"
#include "src/platform/backup_exclusion.hpp"
#include "src/platform/directory_handle.hpp"
#include "src/platform/keychain.hpp"

namespace quorvel::protected_audio {
namespace {

// Linux keeps thread names to 15 bytes.
constexpr std::string_view kThreadName = "quorvel-protected-audio";
constexpr std::size_t kThreadNameBytes = 15;

// Takes the error number as a value, so callers read errno before the string building here can
// change it.
[[noreturn]] void fail_io(std::string_view what, int error) {
  throw Failure(std::string(kIoFailed), std::string(what) + ": " + std::generic_category().message(error));
}

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t bytes) {
  std::uint64_t value = 0;
  // The cast comes before the shift: a byte promotes to int, and shifting an int by up to 56 bits
  // would be undefined.
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// The associated data of chunk `index`: the index as 8 bytes big-endian.
std::array<std::uint8_t, 8> associated_data(std::uint64_t index) {
  std::array<std::uint8_t, 8> out{};
  // High byte first, the reverse of the header's order: index 258 ends in 01 02 here and starts
  // with 02 01 in the header. Sealing and opening must build the same bytes, or authentication
  // fails.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(index >> (8 * (7 - i)));
  return out;
}

// Stops at the maximum instead of wrapping, so a huge sum still compares as over the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

using posix::FileDescriptor;

// Output through one fixed buffer; a record larger than the buffer goes out directly.
class BufferedOutput {
 public:
  BufferedOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(std::max<std::size_t>(capacity, 1)) {
    buffer_.reserve(capacity_);
  }

  void append(std::span<const std::uint8_t> bytes) {
    // Flushing first keeps the file in order. With 8192 bytes of capacity and 8000 held, a
    // 400-byte record first empties the buffer and is then stored in it; a 9000-byte record
    // follows the flushed bytes straight to the file.
    if (buffer_.size() + bytes.size() > capacity_) flush();
    if (bytes.size() >= capacity_) write_all(bytes);
    else buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }

  // Must be called after the last append(): there is no destructor that writes out what is still
  // buffered.
  void flush() {
    write_all(buffer_);
    buffer_.clear();
  }

 private:
  void write_all(std::span<const std::uint8_t> bytes) const {
    try {
      posix::write_all(fd_, bytes);
    } catch (const std::system_error& error) { fail_io("write", error.code().value()); }
  }

  int fd_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

// Input through one fixed buffer.
class BufferedInput {
 public:
  BufferedInput(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

  // Fills `out` completely; a file that ends first is an I/O error.
  void read_exact(std::span<std::uint8_t> out) {
    if (read_some(out) != out.size()) throw Failure(std::string(kIoFailed), "unexpected end of file");
  }

  // Fills as much of `out` as the file still holds.
  std::size_t read_some(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      // Refills only once the buffer is used up, because refill() overwrites it from the start. A
      // short count from this method therefore means the end of the file, as read errors throw.
      if (begin_ == end_ && !refill()) break;
      const std::size_t n = std::min(out.size() - done, end_ - begin_);
      std::memcpy(out.data() + done, buffer_.data() + begin_, n);
      begin_ += n;
      done += n;
    }
    return done;
  }

 private:
  bool refill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      // A signal can interrupt read() before any byte arrives; that is not a failure, so the call
      // is repeated.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_io("read", errno);
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::string fresh_file_name() {
  return std::string(kFilePrefix) + uuid::hyphenated(uuid::random_v4()) + std::string(kFileSuffix);
}

}  // namespace

// ---- key ----------------------------------------------------------------------------------------

AudioKey load_or_create_key(bool interactive, CredentialCache& credentials) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  load_or_create_key_item(credentials, platform::kTemporaryAudioKeyItem,
                          interactive ? platform::Interaction::Allowed : platform::Interaction::NotAllowed,
                          {"TEMP_AUDIO_KEY_INVALID", "TEMP_AUDIO_KEYCHAIN_UNAVAILABLE"}, bytes);
  AudioKey key(bytes);
  // A plain array keeps its contents when it goes out of scope, so the raw key bytes are wiped
  // once the key object has been built from them.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// The returned key is dropped at once; what counts is that the item was read or created through
// `credentials`. Exceptions other than Failure still reach the caller.
void prepare_key(CredentialCache& credentials) {
  try {
    (void)load_or_create_key(true, credentials);
  } catch (const Failure& failure) {
    log::warn("credential_prepare_failed", {{"item", "temporaryAudio"}}, failure.code());
  }
}

// ---- records ------------------------------------------------------------------------------------

RecordSealer::RecordSealer(const AudioKey& key) : key_(key) {}

std::vector<std::uint8_t> RecordSealer::seal(std::uint64_t index, std::span<const std::uint8_t> pcm) {
  // A chunk of exactly kMaxChunkBytes plus its tag gives kMaxSealedBytes, the largest length the
  // reader takes.
  if (pcm.size() > kMaxChunkBytes) throw Failure("TEMP_AUDIO_ENCRYPTION_FAILED", "chunk too large");
  const auto aad = associated_data(index);
  const auto sealed_bytes = pcm.size() + kTagBytes;

  // Layout: index at 0, nonce at 8, sealed length at 20, ciphertext from 24, then the tag. The
  // stored length counts ciphertext and tag together, so 3200 PCM bytes are recorded as 3200 +
  // kTagBytes.
  std::vector<std::uint8_t> record(kRecordHeaderBytes + sealed_bytes);
  put_le(record.data(), index, 8);
  put_le(record.data() + 20, sealed_bytes, 4);

  const std::span<std::uint8_t, kNonceBytes> nonce(record.data() + 8, kNonceBytes);
  std::uint8_t* out = record.data() + kRecordHeaderBytes;
  const std::span<std::uint8_t, kTagBytes> tag(out + pcm.size(), kTagBytes);
  // The nonce is drawn straight into the header, and nothing is sealed if that fails. It cannot be
  // derived from the index: all recordings share one key and start at index 0, and GCM loses its
  // protection when a nonce repeats under a key.
  if (!storage::draw_nonce(nonce) || !key_.seal(nonce, aad, pcm, out, tag))
    throw Failure("TEMP_AUDIO_ENCRYPTION_FAILED");
  return record;
}

struct RecordingReader::State {
  State(int descriptor, const AudioKey& audio_key) : fd(descriptor), input(descriptor, 8192), key(audio_key) {}

  FileDescriptor fd;
  BufferedInput input;
  AudioKey key;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> plain;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};

RecordingReader::RecordingReader(const std::filesystem::path& path, const AudioKey& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure("TEMP_AUDIO_OPEN_FAILED", std::generic_category().message(errno));
  state_ = std::make_unique<State>(fd, key);
  std::array<std::uint8_t, kMagic.size()> magic{};
  // Uses read_some() so that a file shorter than the magic counts as a wrong format, not as an I/O
  // error.
  if (state_->input.read_some(magic) != magic.size() || !std::equal(magic.begin(), magic.end(), kMagic.begin()))
    throw Failure("TEMP_AUDIO_FORMAT_INVALID");
}

RecordingReader::~RecordingReader() = default;

std::uint64_t RecordingReader::total() const { return state_->total; }

// Index and total advance only after a chunk has passed every check. A failed call has already
// consumed input, so the reader cannot carry on after a throw.
std::optional<std::span<const std::uint8_t>> RecordingReader::next() {
  State& s = *state_;
  std::array<std::uint8_t, kRecordHeaderBytes> header{};
  // One byte is tried alone to tell a finished file from a broken one: no byte means a regular
  // end, while an end anywhere later in the record throws from read_exact().
  if (s.input.read_some(std::span(header).first(1)) == 0) return std::nullopt;
  s.input.read_exact(std::span(header).subspan(1, 7));
  if (get_le(header.data(), 8) != s.index) throw Failure("TEMP_AUDIO_CHUNK_ORDER_INVALID");
  s.input.read_exact(std::span(header).subspan(8));
  const auto sealed_bytes = static_cast<std::uint32_t>(get_le(header.data() + 20, 4));
  // Checked before the length is used: it bounds the allocation below and keeps the subtraction of
  // the tag size from wrapping.
  if (sealed_bytes < kMinSealedBytes || sealed_bytes > kMaxSealedBytes) throw Failure("TEMP_AUDIO_CHUNK_INVALID");

  s.sealed.resize(sealed_bytes);
  s.input.read_exact(s.sealed);
  const std::size_t plain_bytes = sealed_bytes - kTagBytes;
  s.plain.resize(plain_bytes);
  const auto aad = associated_data(s.index);
  const std::span<const std::uint8_t, kNonceBytes> nonce(header.data() + 8, kNonceBytes);
  const std::span<const std::uint8_t, kTagBytes> tag(s.sealed.data() + plain_bytes, kTagBytes);
  const bool opened = s.key.open(nonce, aad, std::span(s.sealed).first(plain_bytes), s.plain.data(), tag);
  // The buffer's contents are handed out only after the tag has matched; on a mismatch the caller
  // never gets them.
  if (!opened) throw Failure("TEMP_AUDIO_AUTHENTICATION_FAILED");
  if (plain_bytes % 2 != 0 || s.total + plain_bytes > kReadByteLimit) throw Failure("TEMP_AUDIO_LIMIT_EXCEEDED");
  s.total += plain_bytes;
  ++s.index;
  return std::span<const std::uint8_t>(s.plain);
}

// ---- finished recording -------------------------------------------------------------------------

ProtectedAudio::ProtectedAudio(std::filesystem::path path, const AudioKey& key, std::uint64_t bytes)
    : path_(std::move(path)), key_(key), bytes_(bytes) {}

// An unlink error is ignored, as a destructor has nobody to report it to. A reader that already
// has the file open can still finish, since unlink removes only the name.
ProtectedAudio::~ProtectedAudio() { ::unlink(path_.c_str()); }

std::vector<std::uint8_t> ProtectedAudio::read_wav() const {
  RecordingReader reader(path_, key_);
  // Leaves zeroed room for the header, which needs the PCM length and is filled in after the last
  // chunk.
  std::vector<std::uint8_t> wav(wav::kHeaderBytes);
  wav.reserve(wav::kHeaderBytes + std::min(bytes_, kReadByteLimit));
  while (auto pcm = reader.next()) wav.insert(wav.end(), pcm->begin(), pcm->end());
  // Catches a file cut exactly between two records, which next() reports as a normal end.
  if (reader.total() != bytes_) throw Failure("TEMP_AUDIO_LENGTH_MISMATCH");
  // The narrowing cast loses nothing: the reader stops at kReadByteLimit, far below the 32-bit
  // maximum.
  const auto header = wav::header(static_cast<std::uint32_t>(reader.total()));
  std::copy(header.begin(), header.end(), wav.begin());
  return wav;
}

// ---- writer -------------------------------------------------------------------------------------

void ProtectedAudioSink::send(Chunk chunk) const {
  // An empty chunk would become a record holding just a tag, which is below kMinSealedBytes and
  // would make the recording unreadable.
  if (chunk.empty()) return;
  if (sender_.try_send(std::move(chunk)) != runtime::TrySend::sent) throw Failure("TEMP_AUDIO_BACKPRESSURE");
}

namespace {

// What the writer thread leaves behind; read only after the thread was joined.
struct ThreadOutcome {
  bool created = false;  // the thread created the file, so it is ours to delete
  std::uint64_t total = 0;
  std::exception_ptr failure;
  bool panicked = false;
};

// Runs on the writer thread until the queue is closed and drained. `created` is a reference into
// the outcome, so its value survives when this function throws.
std::uint64_t write_recording(const runtime::Receiver<Chunk>& chunks, const std::filesystem::path& path,
                              const AudioKey& key, std::uint64_t limit, const WriterLimits& limits, bool& created) {
  // O_EXCL refuses a path that already exists. `created` then stays false, and the cleanup leaves
  // that other file alone.
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) throw Failure("TEMP_AUDIO_CREATE_FAILED", std::generic_category().message(errno));
  // Set before the next step that can fail, so that an error from fchmod() onwards still gets the
  // file deleted.
  created = true;
  // The user's alone whatever the umask, although it holds only sealed chunks.
  if (::fchmod(file.get(), 0600) != 0)
    throw Failure("TEMP_AUDIO_CREATE_FAILED", std::generic_category().message(errno));
  BufferedOutput out(file.get(), limits.buffer_bytes);
  out.append(std::span(reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()));

  RecordSealer sealer(key);
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  for (;;) {
    if (limits.before_receive) limits.before_receive();
    const auto chunk = chunks.receive_blocking();
    if (!chunk) break;
    // A larger chunk would make a record no reader accepts.
    if (chunk->size() % 2 != 0 || chunk->size() > kMaxChunkBytes || saturating_add(total, chunk->size()) > limit)
      throw Failure("TEMP_AUDIO_LIMIT_EXCEEDED");
    out.append(sealer.seal(index, *chunk));
    total += chunk->size();
    ++index;
  }
  out.flush();
  return total;
}

void name_this_thread() {
  // Cuts the name to "quorvel-protect"; pthread_setname_np rejects a longer name and would leave
  // the thread without one.
  const std::string name(kThreadName.substr(0, kThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

struct ProtectedAudioWriter::State {
  State(std::filesystem::path file, const AudioKey& audio_key) : path(std::move(file)), key(audio_key) {}

  ~State() {
    // The thread writes to `outcome` and to the file, so it must have ended before either is
    // looked at or removed. Joining also matters because destroying a joinable std::thread ends
    // the process.
    stop();
    if (outcome.created && !finished) ::unlink(path.c_str());
  }

  // Closes the queue (what is queued is still written) and waits for the thread.
  void stop() {
    if (chunks) chunks->close();
    if (thread.joinable()) thread.join();
  }

  std::filesystem::path path;
  AudioKey key;
  std::shared_ptr<runtime::Receiver<Chunk>> chunks;
  std::thread thread;
  ThreadOutcome outcome;
  bool finished = false;
};

ProtectedAudioWriter::ProtectedAudioWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProtectedAudioWriter::ProtectedAudioWriter(ProtectedAudioWriter&&) noexcept = default;
// Assigning over a writer that still holds a recording destroys its State, which waits for that
// thread and deletes its file.
ProtectedAudioWriter& ProtectedAudioWriter::operator=(ProtectedAudioWriter&&) noexcept = default;
ProtectedAudioWriter::~ProtectedAudioWriter() = default;

// Not to be called after finish() or on a moved-from writer, where state_ is null.
const std::filesystem::path& ProtectedAudioWriter::path() const { return state_->path; }

// Returns without waiting for the file to be created. A creation error therefore shows up later,
// as a refused send() on the sink and as the failure finish() rethrows.
CreatedWriter ProtectedAudioWriter::start(std::filesystem::path path, const AudioKey& key, std::uint64_t limit,
                                          const WriterLimits& limits) {
  auto [sender, receiver] = runtime::channel<Chunk>(limits.queue_chunks);
  auto state = std::make_unique<State>(std::move(path), key);
  state->chunks = std::make_shared<runtime::Receiver<Chunk>>(std::move(receiver));
  try {
    // The thread gets its own copies of the path, key and limits, but a raw pointer to the
    // outcome. State sits on the heap, so moving the writer does not move the outcome, and it
    // joins the thread before it goes.
    state->thread = std::thread([chunks = state->chunks, path = state->path, key = state->key, limit, limits,
                                 outcome = &state->outcome]() noexcept {
      name_this_thread();
      try {
        outcome->total = write_recording(*chunks, path, key, limit, limits, outcome->created);
      } catch (const Failure&) { outcome->failure = std::current_exception(); } catch (...) {
        // The lambda is noexcept, so an escaping exception would end the process. A Failure is
        // kept for finish() to rethrow; anything else is reduced to this flag.
        outcome->panicked = true;
      }
      // An ended writer refuses every later chunk.
      chunks->close();
    });
  } catch (const std::system_error&) { rethrow_as("TEMP_AUDIO_WRITER_START_FAILED"); }
  return CreatedWriter{ProtectedAudioWriter(std::move(state)), ProtectedAudioSink(std::move(sender))};
}

std::shared_ptr<const ProtectedAudio> ProtectedAudioWriter::finish() {
  // Owned here: leaving by a failure deletes the file, as dropping the writer would.
  const std::unique_ptr<State> state = std::move(state_);
  // Joins first, since the outcome is not synchronised in any other way.
  state->stop();
  if (state->outcome.panicked) throw Failure("TEMP_AUDIO_WRITER_PANICKED");
  if (state->outcome.failure) std::rethrow_exception(state->outcome.failure);
  if (state->outcome.total == 0) throw Failure("EMPTY_AUDIO");
  auto audio = std::make_shared<const ProtectedAudio>(state->path, state->key, state->outcome.total);
  // Set only once the finished recording exists. If building it throws, State still owns the file
  // and deletes it.
  state->finished = true;
  return audio;
}

CreatedWriter ProtectedAudioWriter::create_with_limit(std::uint64_t limit, const std::optional<platform::AppDirs>& dirs,
                                                      CredentialCache& credentials, const WriterLimits& limits) {
  if (!dirs) throw Failure("TEMP_AUDIO_DIRECTORY_UNAVAILABLE");
  const auto dir = folder(*dirs);
  prepare_folder(*dirs);
  platform::exclude_from_backup(dir);

  static std::once_flag swept;
  // Must come before start(), or the sweep could delete the new recording. Callers arriving at the
  // same time wait here until it is done, and later calls in the process skip it.
  std::call_once(swept, [&dir] { sweep_stale_recordings(dir); });

  // Loaded before the file is started, so a missing key leaves nothing on disk.
  const AudioKey key = load_or_create_key(false, credentials);
  return start(dir / fresh_file_name(), key, limit, limits);
}

// ---- folder -------------------------------------------------------------------------------------

std::filesystem::path folder(const platform::AppDirs& dirs) { return dirs.cache / kFolder; }

// The order matters: the recordings folder lies inside the caches folder, which has to exist
// first.
void prepare_folder(const platform::AppDirs& dirs) {
  try {
    // The caches folder of the application may be a link of the user's; the recordings folder not.
    posix::make_private_directory(dirs.cache, 0700, posix::Link::Followed);
    posix::make_private_directory(folder(dirs));
  } catch (const std::system_error& error) { throw Failure("TEMP_AUDIO_DIRECTORY_CREATE_FAILED", error.what()); }
}

bool is_recording_name(std::string_view name) {
  // The length check keeps the size passed to substr() below from wrapping: prefix and suffix take
  // 13 bytes, and what lies between them must parse as a UUID.
  if (!text::valid_utf8(name) || name.size() < kFilePrefix.size() + kFileSuffix.size()) return false;
  if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) return false;
  return uuid::parse(name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size()))
      .has_value();
}

// Names are not checked against is_recording_name(), so nothing that should outlast a run may be
// kept in this folder.
void sweep_stale_recordings(const std::filesystem::path& dir) {
  std::error_code error;
  const auto handle = DirectoryHandle::open(dir, error);
  if (error) return;
  for (const auto& entry : handle.entries_lenient())
    if (entry.type == DirectoryHandle::EntryType::Regular) (void)handle.remove_file(entry.name);
}

}  // namespace quorvel::protected_audio
