// Test support: update packages as the maker builds them. A version folder holding the program
// "bin/quorvel" (a shell script that prints its version, or a copy of a built program), packed with
// tar and gzip, signed with minisign by the build's throwaway "trusted" key or by the stranger's
// "other" key, and a manifest that offers it. Packages that break the rules are packed from the same
// folder with tar's own options (members renamed to leave the folder, absolute names, links).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel::testing {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The Base64 line of a key's public key file.
inline std::string update_public_key(const char* name = "trusted") {
  std::ifstream in(std::filesystem::path(QUORVEL_UPDATE_KEYS) / (std::string(name) + ".pub"));
  std::string line;
  std::getline(in, line);  // the untrusted comment
  std::getline(in, line);
  return line;
}

inline void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

enum class PackageShape { Sound, ParentStep, AbsolutePath, SymbolicLink, HardLink, NoProgram };

class UpdatePackages {
 public:
  explicit UpdatePackages(std::filesystem::path scratch) : scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
  }

  // The package's bytes, of a folder "quorvel-<version>" whose program prints "<version>".
  std::string package(const std::string& version, PackageShape shape = PackageShape::Sound) {
    const auto top = version_folder(version);
    std::filesystem::create_directories(top / "share");
    if (shape != PackageShape::NoProgram) {
      std::ofstream(top / "bin/quorvel") << "#!/bin/sh\necho " << version << "\n";
      std::filesystem::permissions(top / "bin/quorvel", std::filesystem::perms::owner_all);
    }
    // Bytes gzip cannot shrink, so that the package takes several pieces on the wire.
    std::mt19937 noise(7);
    std::string filler(300'000, '\0');
    for (char& c : filler) c = static_cast<char>(noise());
    std::ofstream(top / "share/notes.txt", std::ios::binary) << filler;
    const std::string name = "quorvel-" + version;
    switch (shape) {
      case PackageShape::Sound:
      case PackageShape::NoProgram: return packed(version, name);
      case PackageShape::ParentStep:
        return packed(version, "-P --transform 's,^" + name + "/share,../../escaped,' " + name);
      case PackageShape::AbsolutePath:
        return packed(version, "-P " + name + " " + shell_quoted((top / "share").string()));
      case PackageShape::SymbolicLink:
        std::filesystem::create_symlink("/etc/passwd", top / "share/link");
        return packed(version, name);
      case PackageShape::HardLink:
        std::filesystem::create_hard_link(top / "share/notes.txt", top / "share/again.txt");
        return packed(version, name);
    }
    throw std::logic_error("package shape");
  }

  // The package's bytes, of a folder "quorvel-<version>" whose program is a copy of `program`.
  std::string program_package(const std::string& version, const std::filesystem::path& program) {
    std::filesystem::copy_file(program, version_folder(version) / "bin/quorvel");
    return packed(version, "quorvel-" + version);
  }

  // minisign's signature of `bytes` by the key `key`, in Base64 as manifests carry it.
  std::string signature(const std::string& bytes, const char* key = "trusted") {
    const auto file = scratch_ / "signed.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const auto keys = std::filesystem::path(QUORVEL_UPDATE_KEYS);
    run_shell(std::string(QUORVEL_MINISIGN) + " -S -s " + shell_quoted((keys / (std::string(key) + ".key")).string()) +
              " -m " + shell_quoted(file.string()) + " -t 'quorvel update' > /dev/null");
    return base64::encode(read_bytes(scratch_ / "signed.bin.minisig"));
  }

  // A manifest offering `version` for this machine's platform key.
  static std::string manifest(const std::string& version, const std::string& platform_key, const std::string& url,
                              const std::string& signature, const char* notes = "Faster start") {
    json::Ordered body = json::Ordered::object();
    body["version"] = version;
    body["notes"] = notes;
    body["pub_date"] = "2026-12-01T00:00:00Z";
    body["platforms"][platform_key] = {{"url", url}, {"signature", signature}};
    return body.dump();
  }

 private:
  // An empty folder "quorvel-<version>/bin" in the scratch folder; the version folder.
  std::filesystem::path version_folder(const std::string& version) {
    const auto top = scratch_ / ("quorvel-" + version);
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top / "bin");
    return top;
  }

  // The bytes of the gzip-compressed tar of the scratch folder's `members` (with tar's own options).
  std::string packed(const std::string& version, const std::string& members) {
    const auto archive = scratch_ / ("quorvel-" + version + ".tar.gz");
    std::filesystem::remove(archive);
    run_shell("cd " + shell_quoted(scratch_.string()) + " && tar -czf " + shell_quoted(archive.string()) + " " +
              members);
    return read_bytes(archive);
  }

  std::filesystem::path scratch_;
};

}  // namespace quorvel::testing
