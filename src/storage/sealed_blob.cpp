#include "src/storage/sealed_blob.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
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
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeContext>;

// One cipher context per thread, reused across seals: creating one costs more than sealing a short field.
EVP_CIPHER_CTX* thread_context() {
  thread_local CipherContext ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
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
  EVP_CIPHER_CTX* ctx = thread_context();
  if (!ctx || plain_size < 0 || aad_size < 0) throw Failure("LOCAL_ENCRYPTION_FAILED");

  std::vector<std::uint8_t> blob(kSealOverhead + plaintext.size());
  blob[0] = kSealVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* cipher = nonce + kNonceBytes;
  int written = 0;
  int final_written = 0;
  const bool sealed =
      RAND_bytes(nonce, static_cast<int>(kNonceBytes)) == 1 &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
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
  EVP_CIPHER_CTX* ctx = thread_context();
  if (!ctx || cipher_int < 0 || aad_size < 0) throw Failure("LOCAL_DECRYPTION_FAILED");

  std::string plaintext(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0;
  int final_written = 0;
  // The tag is only read by OpenSSL, but its control interface takes a non-const pointer.
  std::array<std::uint8_t, kTagBytes> tag;
  std::copy_n(cipher + cipher_size, kTagBytes, tag.begin());
  const bool opened =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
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
