// Test support: a temporary application home with an in-memory keychain behind the native keychain
// functions, and a local store opened on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { quorvel::testing::bind_keychain(keychain); }
  ~StoreTest() override { quorvel::testing::bind_keychain(nullptr); }

  platform::AppDirs dirs() const {
    return *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home_override.value_or(home.path()).string();
      return std::nullopt;
    });
  }
  std::filesystem::path database_path() const { return dirs().data / storage::kDatabaseFile; }

  // Opens the store with a fresh credential cache, as a new process would.
  storage::LocalStore open_store() {
    credentials = std::make_shared<CredentialCache>();
    return storage::LocalStore::open(dirs(), *credentials);
  }

  TempDir home;
  // Points HOME somewhere else, for tests that need several fresh homes.
  std::optional<std::filesystem::path> home_override;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<CredentialCache> credentials = std::make_shared<CredentialCache>();
};

}  // namespace quorvel::testing
