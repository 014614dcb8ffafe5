/*
 * Checks model files by kind, size and SHA-256, unpacks the punctuation model and swaps a staged
 * package into place. check_ready compares lstat stamps with those of the last full verification
 * and hashes the files only when they differ. For an installation, extract_punctuation writes one
 * file into the staging folder and promote later renames that folder to its final name. promote
 * checks the models root but not the staged files, so their verification must come first.
 */
#include "src/local_asr/package.hpp"

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "src/platform/directory_handle.hpp"

namespace quorvel::local_asr {

namespace {

#include "src/local_model_table.inc"

constexpr std::size_t kHashBlock = 65536;
constexpr std::size_t kArchiveBlock = 8192;
constexpr la_int64_t kMaxPunctuationSize = la_int64_t{1} << 30;

struct stat metadata_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  return info;
}

Stamp stamp_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
          static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

void require_regular_of_size(const struct stat& info, const ModelFile& row) {
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != row.size)
    throw Failure("MODEL_PACKAGE_INVALID", row.name);
}

// Reads in blocks, so memory use does not grow with the model's size.
std::string sha256_hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Failure("MODEL_HASH_FAILED");
  std::vector<char> block(kHashBlock);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "read " + file.string());
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides, not the stream. A file of 70000 bytes is hashed as 65536 and then 4464.
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw Failure("MODEL_HASH_FAILED");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw Failure("MODEL_HASH_FAILED");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xA7 becomes "a7". The digits must be lower-case, because verify compares
    // the result with the table's digest as plain text.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

void require_valid_root(const std::filesystem::path& models_root) {
  if (auto code = validate_root(models_root)) throw Failure(*code);
}

void copy_entry(struct archive* reader, const std::filesystem::path& destination) {
  // O_TRUNC discards what an earlier attempt left under this name; the mode is narrowed by the
  // process umask.
  posix::FileDescriptor out = posix::open_file(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out.valid()) posix::throw_errno("create " + destination.string());
  std::vector<char> block(kArchiveBlock);
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, block.data(), block.size());
    if (n == 0) break;
    // ARCHIVE_RETRY is itself negative, so it has to be tested before the general error check.
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0)
      throw Failure("MODEL_ARCHIVE_READ_FAILED", archive_error_string(reader) ? archive_error_string(reader) : "");
    posix::write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  posix::sync_and_close(out);
}

std::string random_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace

const std::optional<PackageTable>& built_in_table() { return kBuiltInTable; }

std::string file_address(const PackageTable& table, const ModelFile& file) {
  return table.model_source + "/" + file.name + "?download=true";
}

std::uint64_t download_bytes(const PackageTable& table) {
  std::uint64_t total = table.archive.size;
  // The sixth file is left out because it arrives inside the archive, already counted above.
  // Comparing with the room left avoids wrapping: with 10 left and a size of 20, the total becomes
  // UINT64_MAX.
  for (std::size_t i = 0; i < 5; ++i)
    total = table.files[i].size > UINT64_MAX - total ? UINT64_MAX : total + table.files[i].size;
  return total;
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
  // Kind and size come first: they cost one lstat, and a mismatch spares hashing a large file.
  require_regular_of_size(metadata_of(file), row);
  if (sha256_hex(file) != row.sha256) throw Failure("MODEL_INTEGRITY_FAILED", row.name);
}

bool check_ready(const std::filesystem::path& package, const PackageTable& table,
                 std::optional<std::vector<Stamp>>& cache, const Verifier& verifier) {
  try {
    const std::vector<Stamp> before = stamps(package, table);
    // An empty cache leads to the full check. So does a changed modification time, even when the
    // contents are the same.
    if (cache && *cache == before) return true;
    for (const ModelFile& row : table.files) verifier(package / row.name, row);
    // Taken again after hashing: a file replaced after its own check would otherwise be accepted
    // under stamps that do not describe what was hashed.
    if (stamps(package, table) != before) {
      cache.reset();
      return false;
    }
    cache = before;
    return true;
  } catch (const std::exception&) {
    // A missing file, a wrong size and a wrong digest all end as plain false; without the cache,
    // the next call verifies in full again.
    cache.reset();
    return false;
  }
}

void extract_punctuation(const std::filesystem::path& archive, const std::filesystem::path& staging,
                         const std::atomic<bool>& cancel) {
  const std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) throw Failure("MODEL_ARCHIVE_READ_FAILED");
  // Exactly one bzip2 layer: with filter detection, a tar whose first name begins like a bzip2
  // stream ("BZh91AY&SY") would be taken for a second layer and refused.
  archive_read_append_filter(reader.get(), ARCHIVE_FILTER_BZIP2);
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), kArchiveBlock) != ARCHIVE_OK)
    throw Failure("MODEL_ARCHIVE_READ_FAILED",
                  archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "");
  for (;;) {
    if (cancel.load(std::memory_order_acquire)) throw Failure("MODEL_DOWNLOAD_CANCELLED");
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) throw Failure("MODEL_PACKAGE_INVALID", "no punctuation model in the archive");
    if (status == ARCHIVE_RETRY) continue;
    // Statuses below ARCHIVE_WARN are real failures; a mere warning still delivers a usable entry.
    // If cancellation was requested meanwhile, it is reported in place of the read error.
    if (status < ARCHIVE_WARN) {
      if (cancel.load(std::memory_order_acquire)) throw Failure("MODEL_DOWNLOAD_CANCELLED");
      throw Failure("MODEL_ARCHIVE_READ_FAILED",
                    archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "");
    }
    const char* path = archive_entry_pathname(entry);
    // Directories before the name are ignored, so "a/b/model.int8.onnx" matches. Reading the next
    // header skips the data of an entry passed over here.
    if (path == nullptr || std::filesystem::path(path).filename() != kPunctuation ||
        archive_entry_filetype(entry) != AE_IFREG)
      continue;
    // Judged by the size in the entry's header, before the output file is created.
    if (archive_entry_size(entry) >= kMaxPunctuationSize)
      throw Failure("MODEL_PACKAGE_INVALID", "punctuation model too large");
    // The destination is built from the constant, not from the entry's path, so the archive cannot
    // choose where the file lands.
    copy_entry(reader.get(), staging / kPunctuation);
    return;
  }
}

void promote(const std::filesystem::path& models_root, const std::filesystem::path& staging) {
  require_valid_root(models_root);
  const std::filesystem::path target = models_root / kPackageName;
  // A sibling of the target, so the renames stay within one directory; the random part keeps it
  // apart from folders left by earlier swaps.
  const std::filesystem::path set_aside = models_root / (".replaced-" + random_uuid());

  std::error_code exists_error;
  const auto followed = std::filesystem::status(target, exists_error);
  // Tested before exists_error, because a missing target can set the error code too. That is the
  // normal first installation.
  if (followed.type() == std::filesystem::file_type::not_found) {
    std::filesystem::rename(staging, target);
    return;
  }
  if (exists_error) throw std::filesystem::filesystem_error("status", target, exists_error);

  // metadata_of does not follow links, unlike status above, so a link to a directory is refused
  // here.
  if (!S_ISDIR(metadata_of(target).st_mode))
    throw Failure("MODEL_PACKAGE_INVALID", "installed package is not a directory");
  // A rename cannot replace a non-empty directory, so the old package has to move away first.
  std::filesystem::rename(target, set_aside);
  std::error_code install_error;
  // The error-code form keeps control here on failure, so that the old package can be put back
  // before throwing.
  std::filesystem::rename(staging, target, install_error);
  if (install_error) {
    std::filesystem::rename(set_aside, target);  // a failed restoration throws its own error
    throw std::filesystem::filesystem_error("rename", staging, target, install_error);
  }
  // Deleted last: until the new folder is in place, this is the copy to fall back on.
  std::filesystem::remove_all(set_aside);
}

}  // namespace quorvel::local_asr
