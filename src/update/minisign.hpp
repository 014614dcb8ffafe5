// Verification of minisign signatures: the Ed25519 public key with its key id, and a signature
// file of the prehashed form (an Ed25519 signature of the file's BLAKE2b-512 digest) whose trusted
// comment is covered by the global signature. Only that form is accepted. Ed25519 and BLAKE2b run
// through OpenSSL's EVP interfaces. Pure apart from reading the signed file; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key from its Base64 line, or from a whole public key file (its comment line is skipped).
// Throws "UPDATE_PUBLIC_KEY_INVALID".
PublicKey parse_public_key(std::string_view text);

// Checks that `signature` (the text of a .minisig file, or that text in Base64 as update manifests
// carry it) is `key`'s signature of the file at `path`, trusted comment included. Throws
// "UPDATE_SIGNATURE_INVALID" for a malformed signature, another key's or one that does not verify,
// "UPDATE_PACKAGE_UNREADABLE" when the file cannot be read.
void verify_file(const std::filesystem::path& path, std::string_view signature, const PublicKey& key);

}  // namespace quorvel::update
