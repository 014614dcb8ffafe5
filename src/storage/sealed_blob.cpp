/*
 * Seals and opens single text fields as self-contained blobs. The field helpers build the
 * associated data from kind, id and field, then pass it to encrypt or decrypt, which lay out or
 * take apart the blob around the key's cipher call. Opening needs the same key and the same three
 * names as sealing.
 */
#include "src/storage/sealed_blob.hpp"

#include <openssl/crypto.h>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::storage {
namespace {

// Fixed for the life of the data: changing it makes every stored blob unreadable.
constexpr std::string_view kFormatLabel = "quorvel-local-store-v1";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// These names are authenticated with each blob, so renaming one makes its stored fields fail to
// open.
std::string_view field_name(SealedField field) { return field == SealedField::Title ? "title" : "body"; }

std::string associated_data(std::string_view kind, std::string_view id, SealedField field) {
  std::string out;
  // The 8 covers three colons and the longer field name, "title".
  out.reserve(kFormatLabel.size() + kind.size() + id.size() + 8);
  out.append(kFormatLabel).append(":").append(kind).append(":").append(id).append(":").append(field_name(field));
  return out;
}

std::vector<std::uint8_t> encrypt(const RecordKey& key, std::string_view associated, std::string_view plaintext) {
  // Five bytes of text give 34: version at 0, nonce at 1 to 12, ciphertext at 13 to 17, tag at 18
  // to 33.
  std::vector<std::uint8_t> blob(kSealOverhead + plaintext.size());
  blob[0] = kSealVersion;
  const std::span<std::uint8_t, kNonceBytes> nonce(blob.data() + 1, kNonceBytes);
  std::uint8_t* cipher = nonce.data() + kNonceBytes;
  const std::span<std::uint8_t, kTagBytes> tag(cipher + plaintext.size(), kTagBytes);
  // The nonce must be drawn before sealing, since repeating one under the same key breaks GCM's
  // protection.
  if (!draw_nonce(nonce) || !key.seal(nonce, as_bytes(associated), as_bytes(plaintext), cipher, tag))
    throw Failure("LOCAL_ENCRYPTION_FAILED");
  return blob;
}

std::string decrypt(const RecordKey& key, std::string_view associated, std::span<const std::uint8_t> blob) {
  // The size test comes first so that reading the version and the subtraction below stay in range.
  // Exactly 29 bytes is valid and holds an empty text.
  if (blob.size() < kSealOverhead || blob[0] != kSealVersion) throw Failure("LOCAL_CIPHERTEXT_INVALID");
  const std::span<const std::uint8_t, kNonceBytes> nonce(blob.data() + 1, kNonceBytes);
  const auto cipher = blob.subspan(1 + kNonceBytes, blob.size() - kSealOverhead);
  const std::span<const std::uint8_t, kTagBytes> tag(cipher.data() + cipher.size(), kTagBytes);

  std::string plaintext(cipher.size(), '\0');
  if (!key.open(nonce, as_bytes(associated), cipher, reinterpret_cast<std::uint8_t*>(plaintext.data()), tag)) {
    // The cipher may have written unauthenticated text here before the tag check failed, so it is
    // wiped.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw Failure("LOCAL_DECRYPTION_FAILED");
  }
  // The bytes are authentic by now, so a failure means the sealed text itself was not UTF-8.
  if (!text::valid_utf8(plaintext)) throw Failure("LOCAL_PLAINTEXT_INVALID");
  return plaintext;
}

std::vector<std::uint8_t> seal_field(const RecordKey& key, std::string_view kind, std::string_view id,
                                     SealedField field, std::string_view plaintext) {
  return encrypt(key, associated_data(kind, id, field), plaintext);
}

std::string open_field(const RecordKey& key, std::string_view kind, std::string_view id, SealedField field,
                       std::span<const std::uint8_t> blob) {
  // A blob copied to another row or field meets different associated data and fails
  // authentication.
  return decrypt(key, associated_data(kind, id, field), blob);
}

}  // namespace quorvel::storage
