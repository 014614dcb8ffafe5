// A temporary models folder for the package tests, and the package table of a fixture package
// computed from its files (so the tests follow the generated fixtures, not the build's table).
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.hpp"
#include "src/local_asr/package.hpp"

namespace quorvel::local_asr::test_package {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return text::lower_hex(std::span<const std::uint8_t>(digest, length));
}

inline local_asr::ModelFile row_for(const std::filesystem::path& file, std::string name) {
  const std::string bytes = file_bytes(file);
  return {std::move(name), bytes.size(), sha256_of(bytes)};
}

// The table of the package in `folder` with the archive `archive`, served from `source`.
inline local_asr::PackageTable table_for(const std::filesystem::path& folder, const std::filesystem::path& archive,
                                         std::string source = "http://127.0.0.1:9/models") {
  local_asr::PackageTable table;
  const std::string_view names[] = {local_asr::kEncoder, local_asr::kDecoder,  local_asr::kJoiner,
                                    local_asr::kTokens,  local_asr::kBpeVocab, local_asr::kPunctuation};
  for (std::size_t i = 0; i < 6; ++i) table.files[i] = row_for(folder / names[i], std::string(names[i]));
  table.archive = row_for(archive, std::string(local_asr::kArchive));
  table.model_source = source;
  table.archive_source = source + "/punct.tar.bz2";
  return table;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::local_asr::test_package
