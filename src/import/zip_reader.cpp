/*
 * Opens the archive afresh for each pass over its members. The constructor walks the headers, adds
 * up the recorded sizes and gathers the names; read walks them again and inflates only the wanted
 * members. Both passes see the same bytes, so the limit checked in the first also bounds what
 * read_member reserves and reads.
 */
#include "src/import/zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <limits>
#include <memory>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace quorvel::import {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

ArchivePtr open_archive(std::string_view bytes) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  if (!reader) throw Failure(std::string(kXlsxInvalid), "no archive reader");
  // The seekable reader works from the central directory, whose sizes are the recorded ones.
  archive_read_support_format_zip_seekable(reader.get());
  // The bytes are read in place, so they must stay alive as long as the reader.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw Failure(std::string(kXlsxInvalid),
                  archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "");
  return reader;
}

// The next member's header; nothing at the end. A member that cannot be opened fails.
archive_entry* next_member(struct archive* reader) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  // The status is tested first, so the entry is examined only after a header was read; mere
  // warnings pass. Callers cast the size to unsigned, hence it must be set and not negative.
  if (status < ARCHIVE_WARN || archive_entry_is_encrypted(entry) || !archive_entry_size_is_set(entry) ||
      archive_entry_size(entry) < 0)
    throw Failure(std::string(kXlsxInvalid), archive_error_string(reader) ? archive_error_string(reader) : "member");
  return entry;
}

std::string member_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  if (!name) name = archive_entry_pathname(entry);
  return name ? name : "";
}

// The member's bytes, refused when they run past or stop short of the recorded size.
std::optional<std::string> read_member(struct archive* reader, std::uint64_t recorded) {
  std::string data;
  data.reserve(recorded);
  std::array<char, kReadBlock> block;
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, block.data(), block.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The subtraction cannot wrap, as data never grows past recorded: with 100000 recorded, a
    // first block of 65536 leaves 34464 for the rest.
    if (static_cast<std::uint64_t>(n) > recorded - data.size()) return std::nullopt;
    data.append(block.data(), static_cast<std::size_t>(n));
  }
  if (data.size() != recorded || !text::valid_utf8(data)) return std::nullopt;
  return data;
}

}  // namespace

ZipReader::ZipReader(std::string_view archive, std::uint64_t inflated_limit) : archive_(archive) {
  const ArchivePtr reader = open_archive(archive_);
  std::uint64_t recorded = 0;
  while (archive_entry* entry = next_member(reader.get())) {
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // Saturates instead of wrapping, so that huge recorded sizes cannot bring the sum back under
    // the limit.
    recorded = size > std::numeric_limits<std::uint64_t>::max() - recorded ? std::numeric_limits<std::uint64_t>::max()
                                                                           : recorded + size;
    if (recorded > inflated_limit) throw Failure("IMPORT_PARSED_DATA_TOO_LARGE");
    names_.insert(member_name(entry));
  }
}

std::map<std::string, std::optional<std::string>> ZipReader::read(const std::set<std::string>& names) const {
  std::map<std::string, std::optional<std::string>> found;
  const ArchivePtr reader = open_archive(archive_);
  while (found.size() < names.size()) {
    archive_entry* entry = next_member(reader.get());
    if (!entry) break;
    std::string name = member_name(entry);
    if (!names.contains(name) || found.contains(name)) continue;
    const auto recorded = static_cast<std::uint64_t>(archive_entry_size(entry));
    // A failed read is stored as an empty optional, which lets the caller tell it from a name the
    // archive lacks.
    found.emplace(std::move(name), read_member(reader.get(), recorded));
  }
  return found;
}

}  // namespace quorvel::import
