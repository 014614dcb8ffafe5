/*
 * Drives an update from the manifest request to the switched link, and can then replace the
 * running process. install() downloads to a temporary file, then verifies and installs it in one
 * blocking task, in that order. A version is built under a hidden name inside "versions" and
 * renamed into place, and only after that is "current" replaced, so the link is the last thing to
 * change. The Updater's methods are const and keep no state between calls; an Offer from check()
 * is passed back in by the caller.
 */
#include "src/update/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/uuid.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/timeout.hpp"
#include "src/update/package.hpp"

namespace quorvel::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "quorvel-updater/";

// lstat does not follow links, so a symbolic link does not count as a program, nor does a file its
// owner cannot execute.
bool is_program(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

std::string random_suffix() { return uuid::simple(uuid::random_v4()); }

}  // namespace

// A temporary file that is removed when it goes, whatever happened to it.
class Updater::TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& folder) {
    // mkostemp overwrites the six X characters in place, so the string must be writable, and it
    // holds the real path afterwards.
    std::string pattern = (folder / "package-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throw Failure("UPDATE_DOWNLOAD_FAILED", "temporary file");
    file_ = posix::FileDescriptor(fd);
    path_ = pattern;
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  posix::FileDescriptor& file() { return file_; }

 private:
  posix::FileDescriptor file_;
  fs::path path_;
};

std::optional<fs::path> user_install_root() {
  // An unset, empty or relative value is passed over: XDG_DATA_HOME falls back to HOME, and
  // without an absolute HOME there is no root.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "quorvel";
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local/share/quorvel";
  return std::nullopt;
}

// config_ is declared before http_ and so is initialised first; http_ therefore reads the options
// from the member and not from the moved-out parameter. Reordering the members would break this.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)), http_(config_.http) {
  if (config_.endpoint.empty() || config_.public_key.empty() || config_.install_root.empty() ||
      config_.download_folder.empty())
    throw Failure("UPDATE_UNAVAILABLE");
  key_ = parse_public_key(config_.public_key);
}

asio::awaitable<std::optional<Offer>> Updater::check() const {
  net::Request request;
  request.url = endpoint_address(config_.endpoint, config_.platform);
  request.set_header("User-Agent", std::string(kUserAgent) + config_.platform.current_version);
  request.set_header("Accept", "application/json");
  request.timeout = config_.timeouts.check;
  net::Response reply;
  try {
    reply = co_await http_.send(std::move(request));
  } catch (const std::exception&) { rethrow_as("UPDATE_CHECK_FAILED"); }
  if (reply.status == 204) co_return std::nullopt;
  if (reply.status != 200) throw Failure("UPDATE_CHECK_FAILED", "status " + std::to_string(reply.status));
  // Parsing happens outside the try block above, so a bad manifest keeps its own code and is not
  // reported as a failed request.
  co_return read_manifest(reply.body, config_.platform);
}

asio::awaitable<std::shared_ptr<Updater::TemporaryFile>> Updater::download(const Offer& offer,
                                                                           const InstallProgress& progress) const {
  posix::make_private_directory(config_.download_folder);
  // The file is removed when the last owner lets go, so a download that throws leaves no partial
  // package behind.
  auto package = std::make_shared<TemporaryFile>(config_.download_folder);
  try {
    net::BodyReader reader =
        co_await net::BodyReader::open(http_, offer.url, {config_.timeouts.connect, config_.timeouts.download});
    if (reader.status() < 200 || reader.status() > 299)
      throw Failure("UPDATE_DOWNLOAD_FAILED", "status " + std::to_string(reader.status()));
    const std::optional<std::uint64_t> total = reader.content_length();
    for (;;) {
      // The time limit is applied anew to each piece, so a slow but steady transfer is bounded
      // only by the overall download limit given at opening. An empty optional marks the end of
      // the body.
      const std::optional<std::string> piece =
          co_await runtime::with_timeout(reader.next_piece(), config_.timeouts.inactivity, "UPDATE_DOWNLOAD_STALLED");
      if (!piece) break;
      posix::write_all(package->file().get(), *piece);
      if (progress.received) progress.received(piece->size(), total);
    }
    package->file().close();
  } catch (const Failure& failure) {
    // Failures that already carry an UPDATE_ code, such as the status one above, pass unchanged;
    // codes from lower layers are replaced.
    if (failure.code().starts_with("UPDATE_")) throw;
    rethrow_as("UPDATE_DOWNLOAD_FAILED");
  } catch (const std::exception&) { rethrow_as("UPDATE_DOWNLOAD_FAILED"); }
  co_return package;
}

void Updater::install_package(const fs::path& package, const std::string& version) const {
  const fs::path versions = config_.install_root / "versions";
  std::error_code error;
  fs::create_directories(versions, error);
  if (error) throw Failure("UPDATE_INSTALL_FAILED", "versions folder");
  // One suffix serves all the hidden names of this run, so runs do not collide with each other's
  // leftovers.
  const std::string suffix = random_suffix();
  const fs::path incoming = versions / (".incoming-" + suffix);
  unpack_package(package, incoming);
  // This is checked while the package still has its hidden name, so one without a program never
  // displaces an earlier folder of the same version.
  if (!is_program(incoming / kProgram)) {
    fs::remove_all(incoming, error);
    throw Failure("UPDATE_PACKAGE_INVALID", "no program in the package");
  }
  const fs::path folder = versions / version;
  // A folder of the same version left by an earlier attempt is set aside, not written into.
  if (fs::exists(fs::symlink_status(folder))) {
    // rename cannot replace a folder that has contents, so the old one must move away first.
    // Deleting it afterwards is best effort: a failure there does not stop the installation.
    const fs::path old = versions / (".replaced-" + suffix);
    if (::rename(folder.c_str(), old.c_str()) != 0) {
      fs::remove_all(incoming, error);
      throw Failure("UPDATE_INSTALL_FAILED", "earlier version folder");
    }
    fs::remove_all(old, error);
  }
  if (::rename(incoming.c_str(), folder.c_str()) != 0) {
    fs::remove_all(incoming, error);
    throw Failure("UPDATE_INSTALL_FAILED", "version folder");
  }
  const fs::path link = config_.install_root / "current";
  const fs::path next = config_.install_root / (".current-" + suffix);
  // symlink cannot overwrite an existing name, so the link is made under a temporary one and
  // renamed over "current", which readers see as either the old or the new target. The target is
  // relative: version 1.4.0 gives "versions/1.4.0", resolved from the install root.
  if (::symlink((fs::path("versions") / version).c_str(), next.c_str()) != 0 ||
      ::rename(next.c_str(), link.c_str()) != 0) {
    fs::remove(next, error);
    throw Failure("UPDATE_INSTALL_FAILED", "link");
  }
}

asio::awaitable<void> Updater::install(const Offer& offer, const InstallProgress& progress) const {
  // The blocking task below holds its own copy of this pointer, so the file exists for as long as
  // the task uses it. The task refers to `offer` and this Updater without copying them; both must
  // outlive the coroutine.
  const std::shared_ptr<TemporaryFile> package = co_await download(offer, progress);
  if (progress.downloaded) progress.downloaded();
  // Nothing of the package is unpacked before its signature verified.
  co_await runtime::spawn_blocking([this, package, &offer] {
    verify_file(package->path(), offer.signature, key_);
    install_package(package->path(), offer.version);
  });
}

void restart_into(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes. "quorvel\0--tray\0" gives "quorvel" and "--tray", and
  // the final NUL adds no empty argument, while an empty argument in the middle is kept.
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = line.find('\0', at);
    args.push_back(line.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  // Index 0 is skipped because `program` takes the old name's place. The pointers refer into
  // `name` and `args`, which must stay unchanged until execv.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // The new image starts with the standard streams alone: a socket of this one that outlived it
  // (Asio opens them without close-on-exec) would keep its listener and its peers' connections open
  // with nobody serving them.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) throw Failure("UPDATE_RESTART_FAILED", "descriptors");
  ::execv(program.c_str(), argv.data());
  // execv returns only when it failed, so reaching this line is itself the error.
  throw Failure("UPDATE_RESTART_FAILED");
}

}  // namespace quorvel::update
