#include "src/storage/sealed_blob.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::storage {
namespace {

// Fixed for the life of the data: changing it makes every stored blob unreadable.
constexpr std::string_view kFormatLabel = "quorvel-local-store-v1";

struct FreeContext {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct FreeCipher {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: an implicit fetch on every initialisation costs more than sealing a short field.
const EVP_CIPHER* aes_256_gcm() {
  static const std::unique_ptr<EVP_CIPHER, FreeCipher> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// One context per thread and direction, keeping its key schedule while the key stays the same, so
// that a seal or an open only sets the nonce.
class CipherContext {
 public:
  enum Direction { kSeal = 1, kOpen = 0 };

  explicit CipherContext(Direction direction) : ctx_(EVP_CIPHER_CTX_new()), direction_(direction) {}
  ~CipherContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // Ready for one message under `key` and `nonce`; nullptr when the cipher refuses.
  EVP_CIPHER_CTX* start(const RecordKey& key, const std::uint8_t* nonce) {
    if (!ctx_ || !aes_256_gcm()) return nullptr;
    const bool same_key = keyed_ && CRYPTO_memcmp(key_.data(), key.data(), key_.size()) == 0;
    const std::uint8_t* new_key = same_key ? nullptr : key.data();
    if (EVP_CipherInit_ex(ctx_.get(), keyed_ ? nullptr : aes_256_gcm(), nullptr, new_key, nonce, direction_) != 1) {
      keyed_ = false;
      return nullptr;
    }
    if (!same_key) {
      std::copy_n(key.data(), key_.size(), key_.begin());
      keyed_ = true;
    }
    return ctx_.get();
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, FreeContext> ctx_;
  Direction direction_;
  std::array<std::uint8_t, kRecordKeyBytes> key_{};
  bool keyed_ = false;
};

// Nonces come from a per-thread buffer of secure random bytes, refilled in blocks: one generator call
// per nonce costs more than the seal itself. Nonces are public, so the buffer needs no wiping; a
// fork empties every buffer, so a child never repeats its parent's nonces.
std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

class NonceSource {
 public:
  NonceSource() {
    static const int registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);
    (void)registered;
  }

  bool draw(std::uint8_t* nonce) {
    if (used_ == buffer_.size() || generation_ != fork_generation.load(std::memory_order_relaxed)) {
      if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) return false;
      used_ = 0;
      generation_ = fork_generation.load(std::memory_order_relaxed);
    }
    std::copy_n(buffer_.data() + used_, kNonceBytes, nonce);
    used_ += kNonceBytes;
    return true;
  }

 private:
  std::array<std::uint8_t, kNonceBytes * 256> buffer_{};
  std::size_t used_ = buffer_.size();
  unsigned generation_ = 0;
};

bool draw_nonce(std::uint8_t* nonce) {
  thread_local NonceSource source;
  return source.draw(nonce);
}

CipherContext& thread_context(CipherContext::Direction direction) {
  thread_local CipherContext seal(CipherContext::kSeal);
  thread_local CipherContext open(CipherContext::kOpen);
  return direction == CipherContext::kSeal ? seal : open;
}

int int_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX)) return -1;
  return static_cast<int>(size);
}

}  // namespace

RecordKey::RecordKey(std::span<const std::uint8_t, kRecordKeyBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

RecordKey::~RecordKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string_view field_name(SealedField field) { return field == SealedField::Title ? "title" : "body"; }

std::string associated_data(std::string_view kind, std::string_view id, SealedField field) {
  std::string out;
  out.reserve(kFormatLabel.size() + kind.size() + id.size() + 8);
  out.append(kFormatLabel).append(":").append(kind).append(":").append(id).append(":").append(field_name(field));
  return out;
}

std::vector<std::uint8_t> encrypt(const RecordKey& key, std::string_view associated, std::string_view plaintext) {
  const int plain_size = int_size(plaintext.size());
  const int aad_size = int_size(associated.size());
  if (plain_size < 0 || aad_size < 0) throw Failure("LOCAL_ENCRYPTION_FAILED");

  std::vector<std::uint8_t> blob(kSealOverhead + plaintext.size());
  blob[0] = kSealVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* cipher = nonce + kNonceBytes;
  if (!draw_nonce(nonce)) throw Failure("LOCAL_ENCRYPTION_FAILED");
  EVP_CIPHER_CTX* ctx = thread_context(CipherContext::kSeal).start(key, nonce);
  int written = 0;
  int final_written = 0;
  const bool sealed =
      ctx &&
      EVP_EncryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(associated.data()),
                        aad_size) == 1 &&
      EVP_EncryptUpdate(ctx, cipher, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        plain_size) == 1 &&
      EVP_EncryptFinal_ex(ctx, cipher + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), cipher + plaintext.size()) == 1;
  if (!sealed || static_cast<std::size_t>(written + final_written) != plaintext.size())
    throw Failure("LOCAL_ENCRYPTION_FAILED");
  return blob;
}

std::string decrypt(const RecordKey& key, std::string_view associated, std::span<const std::uint8_t> blob) {
  if (blob.size() < kSealOverhead || blob[0] != kSealVersion) throw Failure("LOCAL_CIPHERTEXT_INVALID");
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* cipher = nonce + kNonceBytes;
  const std::size_t cipher_size = blob.size() - kSealOverhead;
  const int cipher_int = int_size(cipher_size);
  const int aad_size = int_size(associated.size());
  EVP_CIPHER_CTX* ctx = thread_context(CipherContext::kOpen).start(key, nonce);
  if (!ctx || cipher_int < 0 || aad_size < 0) throw Failure("LOCAL_DECRYPTION_FAILED");

  std::string plaintext(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0;
  int final_written = 0;
  // The tag is only read by OpenSSL, but its control interface takes a non-const pointer.
  std::array<std::uint8_t, kTagBytes> tag;
  std::copy_n(cipher + cipher_size, kTagBytes, tag.begin());
  const bool opened =
      EVP_DecryptUpdate(ctx, nullptr, &written, reinterpret_cast<const unsigned char*>(associated.data()),
                        aad_size) == 1 &&
      EVP_DecryptUpdate(ctx, out, &written, cipher, cipher_int) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + written, &final_written) == 1;
  if (!opened) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw Failure("LOCAL_DECRYPTION_FAILED");
  }
  if (!text::valid_utf8(plaintext)) throw Failure("LOCAL_PLAINTEXT_INVALID");
  return plaintext;
}

std::vector<std::uint8_t> seal_field(const RecordKey& key, std::string_view kind, std::string_view id,
                                     SealedField field, std::string_view plaintext) {
  return encrypt(key, associated_data(kind, id, field), plaintext);
}

std::string open_field(const RecordKey& key, std::string_view kind, std::string_view id, SealedField field,
                       std::span<const std::uint8_t> blob) {
  return decrypt(key, associated_data(kind, id, field), blob);
}

}  // namespace quorvel::storage
