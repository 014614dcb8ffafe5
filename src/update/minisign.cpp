/*
 * Parses minisign keys and signature files and checks a file against them. verify_file splits the
 * signature text into lines, decodes the two Base64 ones, and rejects a wrong layout, length,
 * algorithm or key id before any cryptography runs. It then makes two Ed25519 checks with the same
 * key: the global signature over the file signature plus trusted comment, and the file signature
 * over the file's digest. Failure is reported by exception, so a normal return means both checks
 * passed.
 */
#include "src/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/failure.hpp"

namespace quorvel::update {
namespace {

constexpr std::string_view kPrehashed = "ED";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The returned views point into `text`, whose storage must outlive them. A final newline adds no
// extra line, while a blank line in the middle is kept as an empty view, so line positions stay
// meaningful.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verifies(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it; the message then goes in whole, in a single call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("UPDATE_PACKAGE_UNREADABLE");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
    throw Failure("UPDATE_SIGNATURE_INVALID", "BLAKE2b-512 unavailable");
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the stream's fail state, yet its bytes still
  // count. They are hashed by gcount before the loop condition ends the loop; a real I/O error is
  // told apart afterwards by bad().
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Failure("UPDATE_PACKAGE_UNREADABLE");
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
    throw Failure("UPDATE_SIGNATURE_INVALID", "digest");
  // The buffer was sized for the largest digest OpenSSL supports; it is cut to the length actually
  // written, as the signature covers exactly those bytes.
  digest.resize(length);
  return digest;
}

[[noreturn]] void invalid_signature(std::string_view why) { throw Failure("UPDATE_SIGNATURE_INVALID", why); }

}  // namespace

PublicKey parse_public_key(std::string_view text) {
  std::optional<std::string> bytes;
  for (std::string_view line : lines_of(text)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    bytes = base64::decode_canonical(line);
    break;
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the copy offsets 2 and
  // 10 below.
  if (!bytes || bytes->size() != 42 || std::string_view(*bytes).substr(0, 2) != "Ed")
    throw Failure("UPDATE_PUBLIC_KEY_INVALID");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

void verify_file(const std::filesystem::path& path, std::string_view signature, const PublicKey& key) {
  std::string text(signature);
  // Text that does not open with the comment prefix is taken as Base64 of the whole file. `text`
  // owns the result because `lines` below only holds views into it.
  if (!signature.starts_with(kUntrustedPrefix)) {
    auto decoded = base64::decode_canonical(signature);
    if (!decoded) invalid_signature("neither a signature file nor its Base64");
    text = std::move(*decoded);
  }
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    invalid_signature("layout");
  const auto signature_bytes = base64::decode_canonical(lines[1]);
  const auto global_bytes = base64::decode_canonical(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and a 64-byte signature starting at offset 10; the
  // global signature is a bare 64 bytes.
  if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes || global_bytes->size() != 64)
    invalid_signature("lengths");
  const std::string_view algorithm = std::string_view(*signature_bytes).substr(0, 2);
  if (algorithm != kPrehashed) invalid_signature("not the prehashed form");
  if (std::memcmp(key.key_id.data(), signature_bytes->data() + 2, key.key_id.size()) != 0)
    invalid_signature("another key");
  const std::string_view file_signature = std::string_view(*signature_bytes).substr(10, 64);
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 raw signature bytes followed directly by the comment without its
  // prefix or line ending.
  if (!ed25519_verifies(key, *global_bytes, std::string(file_signature) + std::string(trusted)))
    invalid_signature("trusted comment");
  if (!ed25519_verifies(key, file_signature, blake2b512_of_file(path))) invalid_signature("file");
}

}  // namespace quorvel::update
