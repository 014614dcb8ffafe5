// The self-updater: asks the update endpoint whether a newer version is offered, downloads the
// offered package into a private temporary file, verifies its minisign signature against the
// configured key before a byte of it is unpacked, unpacks it into its own version folder below the
// install root and switches the root's link "current" to it in one rename. The program is started
// through that link, so the next start runs the new version. Coroutines may run on any executor;
// the blocking steps go to the blocking pool. Failures throw quorvel::Failure with an UPDATE_* code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/net/http.hpp"
#include "src/update/manifest.hpp"
#include "src/update/minisign.hpp"

namespace quorvel::update {

struct UpdateTimeouts {
  std::chrono::milliseconds check{30'000};            // the whole manifest request
  std::chrono::milliseconds connect{20'000};          // the package's connection
  std::chrono::milliseconds inactivity{60'000};       // the longest wait for the package's next bytes
  std::chrono::milliseconds download{6 * 3'600'000};  // the whole package
};

struct UpdaterConfig {
  std::string endpoint;    // the manifest address with its placeholders
  std::string public_key;  // the minisign public key (its Base64 line)
  Platform platform;
  std::filesystem::path install_root;     // holds "versions/<version>" and the link "current"
  std::filesystem::path download_folder;  // private (0700); holds the package while it is checked
  net::HttpOptions http;
  UpdateTimeouts timeouts;
};

// The build's endpoint and key, this machine and the user's install root; no download folder.
UpdaterConfig build_config();

// The install root of a per-user installation: "$XDG_DATA_HOME/quorvel" (~/.local/share/quorvel).
std::optional<std::filesystem::path> user_install_root();

// The program below a version folder or below the link.
inline constexpr const char* kProgram = "bin/quorvel";

struct InstallProgress {
  // For every piece received: its length and the size the server announced, if it did.
  std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)> received;
  // Once, when the whole package is in, before it is verified.
  std::function<void()> downloaded;
};

class Updater {
 public:
  // Throws "UPDATE_UNAVAILABLE" when the build has no endpoint or no key, "UPDATE_PUBLIC_KEY_INVALID".
  explicit Updater(UpdaterConfig config);

  // The offered update, or nothing. "UPDATE_CHECK_FAILED" when the endpoint cannot be asked or
  // answers neither a manifest nor "nothing" (204), "UPDATE_MANIFEST_INVALID" for a bad manifest.
  boost::asio::awaitable<std::optional<Offer>> check() const;

  // Downloads, verifies and installs `offer`, then switches the link; the program under the link is
  // the new version once this returns. "UPDATE_DOWNLOAD_FAILED" (status, connection, time-out),
  // "UPDATE_DOWNLOAD_STALLED" (no bytes within the inactivity limit), "UPDATE_SIGNATURE_INVALID",
  // "UPDATE_PACKAGE_INVALID", "UPDATE_INSTALL_FAILED". On any failure the link is left as it was.
  boost::asio::awaitable<void> install(const Offer& offer, const InstallProgress& progress) const;

  // The program the link starts.
  std::filesystem::path program() const { return config_.install_root / "current" / kProgram; }

 private:
  class TemporaryFile;
  boost::asio::awaitable<std::shared_ptr<TemporaryFile>> download(const Offer& offer,
                                                                  const InstallProgress& progress) const;
  void install_package(const std::filesystem::path& package, const std::string& version) const;

  UpdaterConfig config_;
  PublicKey key_;
  net::HttpClient http_;
};

// Replaces this process with `program`, given this process's own arguments; nothing but the
// standard streams stays open in the new image. Returns only when it could not: throws
// "UPDATE_RESTART_FAILED".
[[noreturn]] void restart_into(const std::filesystem::path& program);

}  // namespace quorvel::update
