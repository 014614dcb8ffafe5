// The on-device model package: the names of its six files, the table of their expected sizes and
// digests (a build-time input), their cheap stamps, the full check of one file, the readiness check
// over all six, and the atomic installation of a verified staging folder. File-system work on the
// calling thread. Failures throw quorvel::Failure with a MODEL_* code, or pass on the operating
// system's error (std::system_error / std::filesystem::filesystem_error) unchanged.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::local_asr {

inline constexpr std::string_view kPackageName = "bilingual-v1";
inline constexpr std::string_view kEncoder = "encoder-epoch-99-avg-1.int8.onnx";
inline constexpr std::string_view kDecoder = "decoder-epoch-99-avg-1.onnx";
inline constexpr std::string_view kJoiner = "joiner-epoch-99-avg-1.int8.onnx";
inline constexpr std::string_view kTokens = "tokens.txt";
inline constexpr std::string_view kBpeVocab = "bpe.vocab";
inline constexpr std::string_view kPunctuation = "model.int8.onnx";
inline constexpr std::string_view kArchive = "punct.tar.bz2";

struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits

  bool operator==(const ModelFile&) const = default;
};

struct PackageTable {
  // encoder, decoder, joiner, tokens, BPE vocabulary, punctuation model: the order of every check
  std::array<ModelFile, 6> files;
  // the bzip2 tar archive that holds the punctuation model
  ModelFile archive;
  // base address of the model repository at one revision; see file_address
  std::string model_source;
  // full address of the punctuation archive
  std::string archive_source;

  bool operator==(const PackageTable&) const = default;
};

// The published table the build carries (QUORVEL_LOCAL_MODEL_TABLE); none when the build names none.
const std::optional<PackageTable>& built_in_table();

// The address of one of the first five files: the source, "/", the name, "?download=true".
std::string file_address(const PackageTable& table, const ModelFile& file);

// The bytes a download fetches: the first five files and the archive (saturating).
std::uint64_t download_bytes(const PackageTable& table);

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanos = 0;

  bool operator==(const Stamp&) const = default;
};

// The stamps of the six files in table order. "MODEL_PACKAGE_INVALID" when the package is not a
// directory or a file is not a regular file of the expected size (symbolic links are not followed).
std::vector<Stamp> stamps(const std::filesystem::path& package, const PackageTable& table);

// The size and SHA-256 check of one file: "MODEL_PACKAGE_INVALID" for a wrong kind or size,
// "MODEL_INTEGRITY_FAILED" for a wrong digest.
void verify(const std::filesystem::path& file, const ModelFile& row);

using Verifier = std::function<void(const std::filesystem::path&, const ModelFile&)>;

// The readiness check of an installed package against the stamps of its last full verification.
// Unchanged stamps answer true without reading; otherwise all six files are verified and the
// package is trusted only if its stamps did not change meanwhile. `cache` is updated (cleared on
// every failure). The caller holds the cache's lock throughout.
bool check_ready(const std::filesystem::path& package, const PackageTable& table,
                 std::optional<std::vector<Stamp>>& cache, const Verifier& verifier = verify);

// Extracts the punctuation model from the bzip2 tar `archive` into staging/model.int8.onnx: the
// first regular entry whose last path component is that name, wherever it sits in the archive;
// nothing else reaches the disk. "MODEL_PACKAGE_INVALID" when there is no such entry or it holds
// 1 GiB or more; "MODEL_DOWNLOAD_CANCELLED" when `cancel` is seen set between entries.
void extract_punctuation(const std::filesystem::path& archive, const std::filesystem::path& staging,
                         const std::atomic<bool>& cancel);

// Installs the verified `staging` folder as models_root/bilingual-v1, setting the previous package
// aside for the instant of the swap. "MODEL_PACKAGE_INVALID" when the installed path is not a real
// directory (a file or a symbolic link); a root that fails validate_root fails
// with its code.
void promote(const std::filesystem::path& models_root, const std::filesystem::path& staging);

}  // namespace quorvel::local_asr
