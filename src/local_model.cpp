/*
 * Checks a model package against a table of sizes and SHA-256 digests and swaps a new package
 * folder into place. Metadata comes from lstat, so a symbolic link is judged as a link and not as
 * its target. Readiness is decided from stamps first, and files are handed to the verifier only
 * when the stamps differ from the caller's cache. Installation checks the root and the old target
 * but not the staging folder's files, so those have to be verified before the call.
 */
#include "src/local_model.hpp"

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/failure.hpp"
#include "src/local_data_cleanup.hpp"

namespace quorvel::local_model {

namespace {

#include "src/local_model_table.inc"

constexpr std::size_t kHashBlock = 65536;

struct stat metadata_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  return info;
}

Stamp stamp_of(const struct stat& info) {
  // Size and modification time to the nanosecond stand in for the content, so a repeated check
  // need not read the files.
  return {static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

void require_regular_of_size(const struct stat& info, const ModelFile& row) {
  // Comparing the size first lets a file of the wrong length fail without being hashed.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != row.size)
    throw Failure("MODEL_PACKAGE_INVALID", row.name);
}

std::string sha256_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Failure("MODEL_HASH_FAILED");
  std::vector<char> block(kHashBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + file.string());
    // The last read usually comes up short and ends the loop, but gcount still reports its bytes:
    // a 70000-byte file is hashed as 65536 and then 4464 bytes.
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw Failure("MODEL_HASH_FAILED");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw Failure("MODEL_HASH_FAILED");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high half comes first, so byte 0x3A becomes "3a"; the digests in the table must be
    // lowercase to match.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

void require_valid_root(const std::filesystem::path& models_root) {
  if (auto code = local_data_cleanup::validate_root(models_root)) throw Failure(*code);
}

std::string random_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace

const PackageTable& built_in_table() { return kBuiltInTable; }

std::string file_address(const PackageTable& table, const ModelFile& file) {
  return table.model_source + "/" + file.name + "?download=true";
}

std::vector<Stamp> stamps(const std::filesystem::path& package, const PackageTable& table) {
  if (!S_ISDIR(metadata_of(package).st_mode)) throw Failure("MODEL_PACKAGE_INVALID", "not a directory");
  std::vector<Stamp> out;
  out.reserve(table.files.size());
  for (const ModelFile& row : table.files) {
    const struct stat info = metadata_of(package / row.name);
    require_regular_of_size(info, row);
    out.push_back(stamp_of(info));
  }
  return out;
}

void verify(const std::filesystem::path& file, const ModelFile& row) {
  require_regular_of_size(metadata_of(file), row);
  if (sha256_hex(file) != row.sha256) throw Failure("MODEL_INTEGRITY_FAILED", row.name);
}

bool check_ready(const std::filesystem::path& package, const PackageTable& table,
                 std::optional<std::vector<Stamp>>& cache, const Verifier& verifier) {
  try {
    const std::vector<Stamp> before = stamps(package, table);
    // Unchanged stamps since the last full check skip the verifier.
    if (cache && *cache == before) return true;
    for (const ModelFile& row : table.files) verifier(package / row.name, row);
    // Stamps are taken again after hashing, so a package that changed meanwhile is neither
    // reported ready nor cached.
    if (stamps(package, table) != before) {
      cache.reset();
      return false;
    }
    cache = before;
    return true;
  } catch (const std::exception&) {
    // A missing file, a wrong size or a failed digest all mean "not ready", and the empty cache
    // forces a full check next time.
    cache.reset();
    return false;
  }
}

void promote(const std::filesystem::path& models_root, const std::filesystem::path& staging) {
  require_valid_root(models_root);
  const std::filesystem::path target = models_root / kPackageName;
  // Staying inside the models root keeps the move a plain rename, and the random name avoids
  // colliding with an earlier leftover.
  const std::filesystem::path set_aside = models_root / (".replaced-" + random_uuid());

  std::error_code exists_error;
  const auto followed = std::filesystem::status(target, exists_error);
  // A missing target can also set the error code, so the type has to be tested before the error.
  if (followed.type() == std::filesystem::file_type::not_found) {
    std::filesystem::rename(staging, target);
    return;
  }
  if (exists_error) throw std::filesystem::filesystem_error("status", target, exists_error);

  if (!S_ISDIR(metadata_of(target).st_mode)) throw Failure("MODEL_PACKAGE_INVALID", "installed package is not a directory");
  // A directory cannot be renamed over a non-empty one, so the old package has to move away first.
  std::filesystem::rename(target, set_aside);
  std::error_code install_error;
  std::filesystem::rename(staging, target, install_error);
  // The old package gets its name back before the error is reported.
  if (install_error) {
    std::filesystem::rename(set_aside, target);  // a failed restoration throws its own error
    throw std::filesystem::filesystem_error("rename", staging, target, install_error);
  }
  // The old files go only once the new package is in place; an error here is thrown with the new
  // package already installed.
  std::filesystem::remove_all(set_aside);
}

}  // namespace quorvel::local_model
