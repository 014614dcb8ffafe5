/*
 * Turns request paths into responses, either from the files embedded in the program or from
 * recordings on disk. A recording passes two gates: allow_file checks the path and puts it in a
 * set, and serve goes on only with a decoded path found in that set, then opens and checks the
 * file afresh because it may have changed since. The requested byte range is resolved against the
 * size and cut to the chunk limit. Refusals come back as 404 responses, an unsatisfiable range as
 * 416.
 */
#include "shell/page_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "shell/application_config.hpp"
#include "shell/embedded_assets.hpp"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// Continues after the inserted text, so a replacement that contains the placeholder is not
// expanded again. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

PageResponse not_found() { return {404, "text/plain; charset=utf-8", "not found", {}}; }

// Accepts digits alone and the text as a whole: "12x", "-1" and a value beyond 64 bits give
// nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file `name` directly inside `folder`, opened without following a link in its place.
int open_in_folder(const fs::path& folder, const fs::path& name) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // O_NOFOLLOW covers just the last name, so callers pass a bare file name, looked up relative to
  // the opened folder.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  return fd;
}

// Forwards to the one shared scope, so a file admitted through this handle can be served by the
// shell at once.
class SharedScope final : public AssetScope {
 public:
  explicit SharedScope(std::shared_ptr<RecordingScope> scope) : scope_(std::move(scope)) {}
  bool allow_file(const fs::path& path) override { return scope_->allow_file(path); }

 private:
  std::shared_ptr<RecordingScope> scope_;
};

}  // namespace

std::unique_ptr<AssetScope> scope_for_context(std::shared_ptr<RecordingScope> scope) {
  return std::make_unique<SharedScope>(std::move(scope));
}

std::string content_security_policy(std::string_view asset_source, std::string_view ipc_source) {
  std::string policy(config::kContentSecurityPolicy);
  replace_all(policy, "{asset}", asset_source);
  replace_all(policy, "{ipc}", ipc_source);
  replace_all(policy, "{startup-script}", startup_script_hash());
  return policy;
}

PageResponse page_response(std::string_view path, std::string_view csp) {
  // The order matters: "/?v=1" is cut to "/", stripped to nothing and so becomes the main page.
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = config::kMainWindow.page;
  if (path.find("..") != std::string_view::npos) return not_found();
  const EmbeddedAsset* asset = find_asset(path);
  if (!asset) return not_found();
  PageResponse response{200, std::string(asset->mime), decompress(*asset), {}};
  response.headers = {{"Content-Security-Policy", std::string(csp)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Cache-Control", "no-store"}};
  return response;
}

std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size) {
  // An empty file has no last byte, so its whole range is written as 0 to 0, and serve goes by the
  // size instead.
  const ByteRange whole{0, size == 0 ? 0 : size - 1, false};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos) return whole;
  const std::string_view spec = header.substr(kUnit.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  const auto first = number(first_text);
  const auto last = number(last_text);
  // A range that does not parse is ignored, as HTTP says: the whole file.
  if ((!first_text.empty() && !first) || (!last_text.empty() && !last) || (!first && !last)) return whole;
  if (!first) {
    // "-N": the last N bytes.
    if (*last == 0 || size == 0) return std::nullopt;
    // With 1000 bytes, "-200" gives 800 to 999; "-5000" is capped by the size and gives 0 to 999.
    return ByteRange{size - std::min(*last, size), size - 1, true};
  }
  // A start at or past the end can't be met; this covers an empty file too, where "0-" gives
  // nothing.
  if (*first >= size) return std::nullopt;
  if (last && *last < *first) return whole;
  // A last byte past the end is cut: of 1000 bytes, "200-4999" gives 200 to 999, as does "200-".
  return ByteRange{*first, last ? std::min(*last, size - 1) : size - 1, true};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow: "%41" becomes "A", while a text that ends in "%4" is malformed.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = quorvel::text::hex_digit(text[i + 1]);
      const int low = quorvel::text::hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

namespace {

// The recordings kept are the dictation's WAV files and copies of transcribed files, named by their
// lower-cased extension.
std::string recording_mime(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".wav") return "audio/wav";
  if (extension == ".mp3") return "audio/mpeg";
  if (extension == ".m4a") return "audio/mp4";
  if (extension == ".aac") return "audio/aac";
  return "application/octet-stream";
}

}  // namespace

RecordingScope::RecordingScope(fs::path folder, RecordingLimits limits) : folder_(std::move(folder)), limits_(limits) {}

// The folder is compared by its text, so folder_ itself has to be normal and without a trailing
// slash, or no path is admitted.
bool RecordingScope::admissible(const fs::path& path) const {
  if (!path.is_absolute() || path != path.lexically_normal() || path.parent_path() != folder_) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  const int fd = open_in_folder(folder_, path.filename());
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

bool RecordingScope::allow_file(const fs::path& path) {
  // The file is examined before the lock is taken, so disk access doesn't hold up readers of the
  // set.
  if (!admissible(path)) return false;
  MutexLock lock(mutex_);
  allowed_.insert(path.string());
  return true;
}

bool RecordingScope::allowed(const fs::path& path) const {
  MutexLock lock(mutex_);
  return allowed_.contains(path.string());
}

PageResponse RecordingScope::serve(std::string_view encoded, std::string_view range_header) const {
  const auto decoded = percent_decode(encoded);
  if (!decoded) return not_found();
  const fs::path path(*decoded);
  if (!allowed(path)) return not_found();
  const int fd = open_in_folder(folder_, path.filename());
  if (fd < 0) return not_found();
  const posix::FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return not_found();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto range = byte_range(range_header, size);
  if (!range) return {416, "text/plain; charset=utf-8", "", {{"Content-Range", "bytes */" + std::to_string(size)}}};
  std::uint64_t last = range->last;
  bool partial = range->partial;
  // With the default limit, "bytes=0-" on a file of 10 MiB ends at 4194303 instead of 10485759 and
  // is sent as 206; Content-Range tells the client where to go on.
  if (size > 0 && last - range->first + 1 > limits_.max_chunk) {
    last = range->first + limits_.max_chunk - 1;
    partial = true;
  }
  PageResponse response{partial ? 206 : 200, recording_mime(path), {}, {}};
  if (size > 0) {
    response.body.resize(last - range->first + 1);
    std::size_t done = 0;
    while (done < response.body.size()) {
      const ssize_t got = ::pread(file.get(), response.body.data() + done, response.body.size() - done,
                                  static_cast<off_t>(range->first + done));
      // A file that shrank or could not be read meanwhile gives 404 rather than a body shorter
      // than its range.
      if (got <= 0) return not_found();
      done += static_cast<std::size_t>(got);
    }
  }
  response.headers = {{"Accept-Ranges", "bytes"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  if (partial)
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
  return response;
}

}  // namespace quorvel::shell
