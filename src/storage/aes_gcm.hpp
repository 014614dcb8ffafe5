// The one AES-256-GCM helper of the program: a 256-bit key that owns the OpenSSL cipher contexts
// keyed with it, so that a seal or an open only sets the nonce, and fresh 96-bit nonces. Every copy
// of the key's bytes and its key schedules lives inside the key and is wiped when the key is dropped.
// Thread-safe: one key may seal and open on any number of threads at once (each operation borrows a
// context of its own). Callers turn a refusal (false) into their own failure code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvel::storage {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

class AesGcmKey {
 public:
  // An all-zero key, for a holder that is filled later.
  AesGcmKey();
  explicit AesGcmKey(std::span<const std::uint8_t, kAesGcmKeyBytes> bytes);
  // The same bytes with cipher contexts of its own.
  AesGcmKey(const AesGcmKey& other);
  AesGcmKey& operator=(const AesGcmKey& other);
  ~AesGcmKey();

  std::span<const std::uint8_t, kAesGcmKeyBytes> bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Encrypts `plain` into `out` (plain.size() bytes) and writes the tag; false when the cipher refuses.
  bool seal(std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> associated,
            std::span<const std::uint8_t> plain, std::uint8_t* out, std::span<std::uint8_t, kAesGcmTagBytes> tag) const;
  // Decrypts `sealed` into `out` (sealed.size() bytes); false when authentication fails. `out` then
  // holds nothing the caller may use.
  bool open(std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> associated,
            std::span<const std::uint8_t> sealed, std::uint8_t* out,
            std::span<const std::uint8_t, kAesGcmTagBytes> tag) const;

  // The contexts this key keeps keyed for reuse (one per operation that ran at the same time).
  std::size_t idle_contexts() const;
  // Their store, shared with the operations that borrow one (aes_gcm.cpp).
  struct Contexts;

 private:
  std::array<std::uint8_t, kAesGcmKeyBytes> bytes_{};
  std::unique_ptr<Contexts> contexts_;
};

// Fresh random bytes for a nonce, from a per-thread buffer refilled in blocks (a fork empties it);
// false when the generator fails.
bool draw_nonce(std::span<std::uint8_t, kAesGcmNonceBytes> nonce);

// The cipher contexts holding a key schedule that exist in the process right now.
std::size_t live_cipher_contexts();

}  // namespace quorvel::storage
