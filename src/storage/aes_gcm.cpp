#include "src/storage/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel::storage {
namespace {

struct FreeCipher {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: an implicit fetch on every initialisation costs more than sealing a short field.
const EVP_CIPHER* aes_256_gcm() {
  static const std::unique_ptr<EVP_CIPHER, FreeCipher> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

std::atomic<std::size_t> live_contexts{0};

enum Direction { kOpen = 0, kSeal = 1 };

// Freeing a context clears its key schedule (OpenSSL wipes the cipher's state before releasing it).
void free_context(EVP_CIPHER_CTX* ctx) {
  EVP_CIPHER_CTX_free(ctx);
  live_contexts.fetch_sub(1, std::memory_order_relaxed);
}

EVP_CIPHER_CTX* new_context(const std::uint8_t* key, Direction direction) {
  if (!aes_256_gcm()) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  live_contexts.fetch_add(1, std::memory_order_relaxed);
  if (EVP_CipherInit_ex(ctx, aes_256_gcm(), nullptr, key, nullptr, direction) != 1) {
    free_context(ctx);
    return nullptr;
  }
  return ctx;
}

bool int_size(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// Nonces come from a per-thread buffer of secure random bytes, refilled in blocks: one generator call
// per nonce costs more than sealing a short field. Nonces are public, so the buffer needs no wiping; a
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
    std::copy_n(buffer_.data() + used_, kAesGcmNonceBytes, nonce);
    used_ += kAesGcmNonceBytes;
    return true;
  }

 private:
  std::array<std::uint8_t, kAesGcmNonceBytes * 256> buffer_{};
  std::size_t used_ = buffer_.size();
  unsigned generation_ = 0;
};

}  // namespace

// The keyed contexts not in use, per direction; an operation borrows one (or keys a new one) and
// gives it back, so that each context is used by one thread at a time and all die with the key.
struct AesGcmKey::Contexts {
  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  ~Contexts() {
    for (auto& list : idle)
      for (EVP_CIPHER_CTX* ctx : list) free_context(ctx);
  }

  mutable Mutex mutex;
  std::array<std::vector<EVP_CIPHER_CTX*>, 2> idle QV_GUARDED_BY(mutex);
};

namespace {

// One context borrowed from a key for one message; back to the key when it ends well, freed when it
// did not (a failed message leaves no state a later one could trip over).
class Borrowed {
 public:
  Borrowed(AesGcmKey::Contexts& contexts, const std::uint8_t* key, Direction direction)
      : contexts_(contexts), direction_(direction) {
    {
      const MutexLock lock(contexts_.mutex);
      auto& idle = contexts_.idle[direction_];
      if (!idle.empty()) {
        ctx_ = idle.back();
        idle.pop_back();
      }
    }
    if (!ctx_) ctx_ = new_context(key, direction);
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  ~Borrowed() {
    if (!ctx_) return;
    if (!done_) {
      free_context(ctx_);
      return;
    }
    const MutexLock lock(contexts_.mutex);
    contexts_.idle[direction_].push_back(ctx_);
  }

  EVP_CIPHER_CTX* get() const { return ctx_; }
  void done() { done_ = true; }

 private:
  AesGcmKey::Contexts& contexts_;
  const Direction direction_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool done_ = false;
};

}  // namespace

AesGcmKey::AesGcmKey() : contexts_(std::make_unique<Contexts>()) {}

AesGcmKey::AesGcmKey(std::span<const std::uint8_t, kAesGcmKeyBytes> bytes) : contexts_(std::make_unique<Contexts>()) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

AesGcmKey::AesGcmKey(const AesGcmKey& other) : bytes_(other.bytes_), contexts_(std::make_unique<Contexts>()) {}

AesGcmKey& AesGcmKey::operator=(const AesGcmKey& other) {
  if (this == &other) return *this;
  // The old contexts carry the old key's schedule: they go with it.
  contexts_ = std::make_unique<Contexts>();
  bytes_ = other.bytes_;
  return *this;
}

AesGcmKey::~AesGcmKey() {
  contexts_.reset();
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool AesGcmKey::seal(std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> plain, std::uint8_t* out,
                     std::span<std::uint8_t, kAesGcmTagBytes> tag) const {
  if (!int_size(associated.size()) || !int_size(plain.size())) return false;
  Borrowed borrowed(*contexts_, bytes_.data(), kSeal);
  EVP_CIPHER_CTX* ctx = borrowed.get();
  int written = 0;
  int final_written = 0;
  const bool sealed =
      ctx && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), kSeal) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &written, associated.data(), static_cast<int>(associated.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out, &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes), tag.data()) == 1 &&
      static_cast<std::size_t>(written + final_written) == plain.size();
  if (sealed) borrowed.done();
  return sealed;
}

bool AesGcmKey::open(std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> associated,
                     std::span<const std::uint8_t> sealed, std::uint8_t* out,
                     std::span<const std::uint8_t, kAesGcmTagBytes> tag) const {
  if (!int_size(associated.size()) || !int_size(sealed.size())) return false;
  Borrowed borrowed(*contexts_, bytes_.data(), kOpen);
  EVP_CIPHER_CTX* ctx = borrowed.get();
  // The tag is only read by OpenSSL, but its control interface takes a non-const pointer.
  std::array<std::uint8_t, kAesGcmTagBytes> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  int written = 0;
  int final_written = 0;
  const bool opened =
      ctx && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), kOpen) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &written, associated.data(), static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out, &written, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), expected.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + written, &final_written) == 1;
  if (opened) borrowed.done();
  return opened;
}

std::size_t AesGcmKey::idle_contexts() const {
  const MutexLock lock(contexts_->mutex);
  return contexts_->idle[kSeal].size() + contexts_->idle[kOpen].size();
}

bool draw_nonce(std::span<std::uint8_t, kAesGcmNonceBytes> nonce) {
  thread_local NonceSource source;
  return source.draw(nonce.data());
}

std::size_t live_cipher_contexts() { return live_contexts.load(std::memory_order_relaxed); }

}  // namespace quorvel::storage
