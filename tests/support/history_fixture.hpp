// Test support for history: a store on a temporary home, dictation records with a recording
// lifecycle, and protected temporary recordings made from given PCM without holding it whole.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "src/history/record.hpp"
#include "src/history/recordings.hpp"
#include "src/history/storage.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/storage/sealed_blob.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::history::testing {

inline std::string new_id() { return uuid::hyphenated(uuid::random_v4()); }

// A dictation record as its capture first writes it.
inline HistoryRecord captured(std::int64_t epoch = 0, std::string_view phase_name = phase::kAsr,
                              std::string_view asset = asset_state::kPending, std::int64_t created_at = 100) {
  HistoryRecord record;
  record.id = new_id();
  record.created_at = created_at;
  record.final_text = "";
  record.status = std::string(status::kProcessing);
  RecordingLifecycle lifecycle;
  lifecycle.task_id = "7";
  lifecycle.attempt_id = new_id();
  lifecycle.permission_epoch = epoch;
  lifecycle.phase = std::string(phase_name);
  lifecycle.asset_state = std::string(asset);
  lifecycle.asset_name = asset_name(record.id, lifecycle.attempt_id);
  lifecycle.duration_ms = 0;
  record.recording = lifecycle;
  return record;
}

inline HistoryRecord plain(std::string final_text, std::int64_t created_at = 100) {
  HistoryRecord record;
  record.id = new_id();
  record.created_at = created_at;
  record.final_text = std::move(final_text);
  return record;
}

// A row written by hand, its title and body sealed for `kind` and `id` as the store seals them: a
// legacy "history" row, or a body this program would never write.
inline void put_sealed_row(const storage::LocalStore& store, std::string_view id, std::string_view kind,
                           std::string_view body, std::int64_t created_at) {
  const auto locked = store.lock();
  locked.db()
      .prepare(
          "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
          "VALUES(?1,?2,?3,?4,0,?5)")
      .bind(1, id)
      .bind(2, kind)
      .bind(3, storage::seal_field(locked.key(), kind, id, storage::SealedField::Title, "title"))
      .bind(4, storage::seal_field(locked.key(), kind, id, storage::SealedField::Body, body))
      .bind(5, created_at)
      .run();
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool present(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

inline const protected_audio::AudioKey& test_key() {
  static const std::array<std::uint8_t, 32> bytes{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const protected_audio::AudioKey key(bytes);
  return key;
}

// Writes a "QVMA1" file of the records `next(index)` yields (empty ends), never holding more than
// one chunk, and adopts it as a finished recording of `bytes` (the chunk total unless given).
class TemporaryRecording {
 public:
  using Source = std::function<std::vector<std::uint8_t>(std::uint64_t index)>;

  static std::shared_ptr<protected_audio::ProtectedAudio> make(const std::filesystem::path& path, const Source& next,
                                                               std::optional<std::uint64_t> bytes = std::nullopt) {
    std::ofstream out(path, std::ios::binary);
    out.write(protected_audio::kMagic.data(), protected_audio::kMagic.size());
    protected_audio::RecordSealer sealer(test_key());
    std::uint64_t total = 0;
    for (std::uint64_t index = 0;; ++index) {
      const auto pcm = next(index);
      if (pcm.empty()) break;
      const auto record = sealer.seal(index, pcm);
      out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
      total += pcm.size();
    }
    out.close();
    return std::make_shared<protected_audio::ProtectedAudio>(path, test_key(), bytes.value_or(total));
  }

  // The chunks given, in order.
  static std::shared_ptr<protected_audio::ProtectedAudio> of(const std::filesystem::path& path,
                                                             std::vector<std::vector<std::uint8_t>> chunks) {
    return make(path, [chunks](std::uint64_t index) {
      return index < chunks.size() ? chunks[index] : std::vector<std::uint8_t>();
    });
  }
};

// Sample bytes that tell their position: byte i holds i * 7 + 3 modulo 256.
inline std::vector<std::uint8_t> pcm(std::size_t bytes, std::size_t offset = 0) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7 + 3);
  return out;
}

class HistoryTest : public quorvel::testing::StoreTest {
 public:
  HistoryTest() : store(open_store()), root(store.history_audio_dir()) {}

  void insert(const HistoryRecord& record) {
    const auto locked = store.lock();
    ASSERT_TRUE(write_history_record(locked, record));
  }
  std::optional<HistoryRecord> stored(std::string_view id) {
    const auto locked = store.lock();
    return read_record(locked, id);
  }
  Permission current() {
    const auto locked = store.lock();
    return permission(locked);
  }
  void raise() {
    const auto locked = store.lock();
    raise_epoch(locked);
  }
  void switch_history(bool on) {
    store.lock().db().execute(on ? "UPDATE local_settings SET value=1 WHERE key='history_enabled'"
                                 : "UPDATE local_settings SET value=0 WHERE key='history_enabled'");
  }
  OwnedPaths paths_of(const HistoryRecord& record) { return owned_paths(root, record); }

  storage::LocalStore store;
  std::filesystem::path root;
  quorvel::testing::TempDir scratch;
};

}  // namespace quorvel::history::testing
