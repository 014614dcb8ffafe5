// The sealed-blob format of every private column of the store: a version byte 0x01, a fresh 12-byte
// nonce, then the AES-256-GCM ciphertext with its 16-byte tag, under associated data that names the
// record kind, id and field, sealed by the one AES-256-GCM helper. Pure apart from the random nonce;
// safe on any thread. Failures throw quorvel::Failure with a LOCAL_* code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/aes_gcm.hpp"

namespace quorvel::storage {

inline constexpr std::uint8_t kSealVersion = 0x01;
inline constexpr std::size_t kNonceBytes = kAesGcmNonceBytes;
inline constexpr std::size_t kTagBytes = kAesGcmTagBytes;
inline constexpr std::size_t kSealOverhead = 1 + kNonceBytes + kTagBytes;
inline constexpr std::size_t kRecordKeyBytes = kAesGcmKeyBytes;

// The 32-byte key that seals the store's private fields, with its cipher contexts; wiped when destroyed.
using RecordKey = AesGcmKey;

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
