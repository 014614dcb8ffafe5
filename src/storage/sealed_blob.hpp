// The sealed-blob format of every private column of the store: a version byte 0x01, a fresh 12-byte
// nonce, then the AES-256-GCM ciphertext with its 16-byte tag, under associated data that names the
// record kind, id and field. Pure apart from the random nonce (OpenSSL's per-thread generator);
// safe on any thread. Failures throw quorvel::Failure with a LOCAL_* code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::storage {

inline constexpr std::uint8_t kSealVersion = 0x01;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = 1 + kNonceBytes + kTagBytes;
inline constexpr std::size_t kRecordKeyBytes = 32;

// The 32-byte key that seals the store's private fields; wiped when destroyed.
class RecordKey {
 public:
  RecordKey() = default;
  explicit RecordKey(std::span<const std::uint8_t, kRecordKeyBytes> bytes);
  RecordKey(const RecordKey& other) = default;
  RecordKey& operator=(const RecordKey& other) = default;
  ~RecordKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kRecordKeyBytes> bytes_{};
};

enum class SealedField { Title, Body };

std::string_view field_name(SealedField field);

// "<label>:<kind>:<id>:<field>", formed anew for every seal and open.
std::string associated_data(std::string_view kind, std::string_view id, SealedField field);

// Seals into one allocation of exactly kSealOverhead + plaintext.size() bytes.
std::vector<std::uint8_t> encrypt(const RecordKey& key, std::string_view associated, std::string_view plaintext);

// Opens a sealed blob: "LOCAL_CIPHERTEXT_INVALID" (too short or unknown version),
// "LOCAL_DECRYPTION_FAILED" (authentication failed), "LOCAL_PLAINTEXT_INVALID" (not UTF-8).
std::string decrypt(const RecordKey& key, std::string_view associated, std::span<const std::uint8_t> blob);

// The two helpers every sealed column uses.
std::vector<std::uint8_t> seal_field(const RecordKey& key, std::string_view kind, std::string_view id,
                                     SealedField field, std::string_view plaintext);
std::string open_field(const RecordKey& key, std::string_view kind, std::string_view id, SealedField field,
                       std::span<const std::uint8_t> blob);

}  // namespace quorvel::storage
