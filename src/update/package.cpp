/*
 * Streams a compressed tar into a newly created folder, dropping the archive's top folder name on
 * the way. Each header is checked for links, path and type before anything is written for it, and
 * file data is copied block by block. A broken rule raises a Failure from deep inside, and
 * unpack_package, which owns the destination from its creation on, deletes the partial result and
 * passes the failure up.
 */
#include "src/update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/posix_file.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;

struct ArchiveFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

[[noreturn]] void invalid(std::string_view why) { throw Failure("UPDATE_PACKAGE_INVALID", why); }

// The entry's path below the top folder (empty for the top folder itself), checked step by step.
fs::path inner_path(const char* name, std::optional<std::string>& top) {
  if (!name || !*name) invalid("an entry without a name");
  const fs::path path(name);
  if (path.is_absolute()) invalid("an absolute path");
  // The name "./app/bin/tool" gives the steps app, bin and tool. The first one sets `top` or must
  // equal it, and the result is "bin/tool". `top` is shared across all entries of one archive.
  std::vector<std::string> steps;
  for (const auto& step : path) {
    const std::string text = step.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") invalid("a path that leaves the folder");
    steps.push_back(text);
  }
  if (steps.empty()) invalid("an entry without a name");
  if (!top) top = steps.front();
  else if (*top != steps.front()) invalid("more than one top folder");
  fs::path inner;
  for (std::size_t i = 1; i < steps.size(); ++i) inner /= steps[i];
  return inner;
}

void write_file(archive* reader, const fs::path& path, mode_t mode) {
  // O_EXCL makes a second entry with the same path fail here instead of overwriting the first
  // one's contents.
  posix::FileDescriptor out = posix::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!out.valid()) invalid("a file named twice");
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    const int result = archive_read_data_block(reader, &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) invalid("a file that cannot be read");
    // Blocks are written one after another without seeking, so each must start where the last
    // ended. With 4096 bytes written, a block at offset 8192 would land in the wrong place and is
    // refused.
    if (offset != written) invalid("a sparse file");
    posix::write_all(out.get(), std::string_view(static_cast<const char*>(block), size));
    written += static_cast<la_int64_t>(size);
  }
  out.close();
}

void unpack_into(const fs::path& archive_path, const fs::path& destination) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    invalid("not a compressed tar");
  std::optional<std::string> top;
  bool any_file = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) invalid("a damaged archive");
    // Links are refused before a path is built, so no later entry can be written through a link
    // that an earlier one created.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) invalid("a link");
    const fs::path inner = inner_path(archive_entry_pathname(entry), top);
    const fs::path target = destination / inner;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      // The top folder's own entry has an empty inner path and maps to the destination, which
      // already exists.
      if (!inner.empty()) fs::create_directories(target);
      continue;
    }
    if (type != AE_IFREG) invalid("an entry that is neither a folder nor a file");
    if (inner.empty()) invalid("a file in place of the top folder");
    // A tar may list a file without listing its folders first, so the parents are created here.
    fs::create_directories(target.parent_path());
    // Read and execute bits only: nothing set-id, nothing writable by others.
    write_file(reader.get(), target, (archive_entry_perm(entry) & 0755) | 0600);
    any_file = true;
  }
  if (!any_file) invalid("an empty package");
}

}  // namespace

void unpack_package(const fs::path& archive, const fs::path& destination) {
  std::error_code error;
  // create_directory returns false without an error when the folder already exists, so both
  // results are tested. This stands outside the try block: the cleanup below must not delete a
  // folder that this call did not create.
  if (!fs::create_directory(destination, error) || error) throw Failure("UPDATE_INSTALL_FAILED", "version folder");
  try {
    // The inner try keeps the codes of Failures and gives other exceptions, such as filesystem
    // errors, the install code; the outer one cleans up after both.
    try {
      unpack_into(archive, destination);
    } catch (const Failure&) { throw; } catch (const std::exception&) {
      rethrow_as("UPDATE_INSTALL_FAILED", "writing the version folder");
    }
  } catch (...) {
    // The error_code overload keeps a failed cleanup from replacing the exception being rethrown.
    fs::remove_all(destination, error);
    throw;
  }
}

}  // namespace quorvel::update
