/*
 * Builds the archive straight into a string: libarchive hands its output to the append callback,
 * which adds it to out_. The constructor sets the format and opens the writer, add writes one
 * member's header and data, and finish closes the archive and gives up the string. Library errors
 * in these steps become a Failure through fail.
 */
#include "src/import/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>

#include "base/failure.hpp"

namespace quorvel::import {
namespace {

// 2020-01-01T00:00:00Z.
constexpr time_t kTimestamp = 1577836800;

[[noreturn]] void fail(struct archive* writer) {
  const char* detail = writer ? archive_error_string(writer) : nullptr;
  throw Failure("IMPORT_TEMPLATE_SAVE_FAILED", detail ? detail : "archive writer");
}

la_ssize_t append(struct archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

void ZipWriter::Free::operator()(struct archive* writer) const { archive_write_free(writer); }

ZipWriter::ZipWriter() : writer_(archive_write_new()) {
  struct archive* a = writer_.get();
  if (!a) fail(nullptr);
  // Block size 0 turns output blocking off, and 1 for the last block avoids padding after the
  // archive's end. The address of out_ is registered here, so the object must stay where it is.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_options(a, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open(a, &out_, nullptr, append, nullptr) != ARCHIVE_OK)
    fail(a);
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::add(std::string_view name, std::string_view content) {
  struct archive* a = writer_.get();
  const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  archive_entry_set_mtime(entry.get(), kTimestamp, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
      archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size()))
    fail(a);
}

std::string ZipWriter::finish() && {
  // Closing writes the central directory into out_, so it must come before the string is moved
  // out.
  if (archive_write_close(writer_.get()) != ARCHIVE_OK) fail(writer_.get());
  return std::move(out_);
}

}  // namespace quorvel::import
