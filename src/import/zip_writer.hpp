// A ZIP archive written in memory through libarchive: the members in the order they are added, each
// deflated, all with one fixed timestamp so that the same members give the same bytes. Used by one
// thread. Failures (the library's own) throw quorvel::Failure "IMPORT_TEMPLATE_SAVE_FAILED", the
// code of what the program writes with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct archive;

namespace quorvel::import {

class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  void add(std::string_view name, std::string_view content);
  // The archive's bytes; nothing can be added afterwards.
  std::string finish() &&;

 private:
  struct Free {
    void operator()(struct archive* writer) const;
  };
  // Before the writer, which may still write while it is freed.
  std::string out_;
  std::unique_ptr<struct archive, Free> writer_;
};

}  // namespace quorvel::import
