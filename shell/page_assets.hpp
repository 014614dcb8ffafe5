// What both shells serve the page: its embedded files with the content security policy, and the
// retained recordings the history list admitted (RecordingScope), with byte ranges so that <audio>
// can seek. Pure apart from reading admitted files; RecordingScope is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "src/app/surfaces.hpp"

namespace quorvel::shell {

struct PageResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// The policy of shell/application.json with this shell's asset source and command channel, and the
// hash of the shell's start-up script as the one inline script it allows.
std::string content_security_policy(std::string_view asset_source, std::string_view ipc_source);

// The embedded file at the URL path `path` ("/" is "index.html"; a query or fragment is ignored),
// with the policy and nosniff headers; 404 for anything else, a ".." segment included.
PageResponse page_response(std::string_view path, std::string_view csp);

// A byte range of a file of `size` bytes: [first, last]. Nothing when the header asks for no
// satisfiable range; the whole file when there is no header or it is not a single bytes range.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
  bool partial;  // answered 206 with Content-Range
};
std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size);

struct RecordingLimits {
  std::uint64_t max_chunk = 4 * 1024 * 1024;  // a longer range is answered in part, as HTTP allows
};

// The files the page may load: each one admitted by the history list, checked when admitted and
// again when served: an absolute, normal path (no "..") directly inside the recordings folder, naming
// a regular file that is not a link.
class RecordingScope final : public AssetScope {
 public:
  explicit RecordingScope(std::filesystem::path folder, RecordingLimits limits = {});

  bool allow_file(const std::filesystem::path& path) override;
  bool allowed(const std::filesystem::path& path) const;

  // The response for the percent-encoded absolute path `encoded` with the request's Range header.
  PageResponse serve(std::string_view encoded, std::string_view range_header) const;

 private:
  bool admissible(const std::filesystem::path& path) const;

  const std::filesystem::path folder_;
  const RecordingLimits limits_;
  mutable Mutex mutex_;
  std::set<std::string> allowed_ QV_GUARDED_BY(mutex_);
};

// The context's handle on a scope the shell keeps serving from.
std::unique_ptr<AssetScope> scope_for_context(std::shared_ptr<RecordingScope> scope);

// Percent-decoding of a URL path; nothing for a malformed escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorvel::shell
