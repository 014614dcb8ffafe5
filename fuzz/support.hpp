// What several fuzz targets set up once per process: a private temporary folder, a silent log, and
// a local store on the in-memory keychain inside that folder. Call from the fuzzing thread only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "fuzz/contract.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"

namespace quorvel::fuzz {

// A fresh folder under the system's temporary folder, made once per process and per name.
inline std::filesystem::path temporary_folder(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("quorvel-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) broken("a temporary folder", pattern);
  return pattern;
}

// Log lines of the code under test go nowhere: millions of runs would flood the terminal.
inline void quiet_logs() { log::set_sinks({}); }

// Every folder of the application inside `root`.
inline platform::AppDirs dirs_in(const std::filesystem::path& root) {
  return {root / "data", root / "cache", root / "logs", root / "autostart"};
}

// A store opened on an in-memory keychain in a folder of its own, for the whole process.
struct StoreHome {
  std::filesystem::path root = temporary_folder("store");
  CredentialCache credentials;
  storage::LocalStore store = open();

 private:
  storage::LocalStore open() {
    quiet_logs();
    quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
    storage::LocalStore opened = storage::LocalStore::open(dirs_in(root), credentials);
    opened.lock().db().execute("PRAGMA synchronous=OFF");  // the fuzzer's store needs no durability
    return opened;
  }
};

}  // namespace quorvel::fuzz
