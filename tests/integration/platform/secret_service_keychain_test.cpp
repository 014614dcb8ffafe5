// The keychain on a real Secret Service. ctest runs these inside tests/with_secret_service.sh
// (a private session bus and an unlocked gnome-keyring); without a session bus they are skipped.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "src/platform/credential_cache.hpp"
#include "src/platform/keychain.hpp"
#include "src/storage/local_store.hpp"
#include "tests/support/keychain_binding.hpp"

namespace quorvel::platform {
namespace {

namespace status = keychain_status;

// Zero bytes at both ends and 0xff in the middle: a backend that treated secrets as C strings or
// as UTF-8 would not give these five bytes back.
const std::vector<std::uint8_t> kSecret = {0, 1, 2, 0xff, 0};

class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping ends SetUp before the keychain is made, yet TearDown still runs, which is why it
    // checks the pointer.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    keychain = make_secret_service_keychain();
    // Clears what an earlier test or an aborted run with the same process id left behind. The
    // status is ignored because the item is usually absent.
    keychain->remove(name);
  }
  void TearDown() override {
    if (keychain) keychain->remove(name);
  }

  // Locks the default collection through the service. Unlocking it again would need a prompt, so
  // ctest runs the test that locks in a keyring of its own.
  void lock_default_collection() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    // A one-element list on the stack (data, next, prev), so there is no list to free afterwards.
    GList objects{collection, nullptr, nullptr};
    // The result and error are not taken from the call; the collection's own locked state, read
    // next, decides.
    secret_service_lock_sync(service, &objects, nullptr, nullptr, nullptr);
    EXPECT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);
  }

  // The process id keeps test processes running at the same time off each other's item. Tests
  // within one process share the name and rely on SetUp to clear it.
  std::string name = "integration-item-" + std::to_string(::getpid());
  std::unique_ptr<Keychain> keychain;
};

TEST_F(SecretServiceKeychain, WritesReadsUpdatesAndDeletesBinaryItems) {
  EXPECT_EQ(keychain->get(name, Interaction::Allowed).status, status::kItemNotFound);
  EXPECT_EQ(keychain->set(name, kSecret, Interaction::Allowed), status::kSuccess);
  auto read = keychain->get(name, Interaction::NotAllowed);
  EXPECT_EQ(read.status, status::kSuccess);
  EXPECT_EQ(read.data, kSecret);

  // One byte replaces five, so a leftover tail of the old secret would show in the comparison.
  const std::vector<std::uint8_t> updated = {42};
  EXPECT_EQ(keychain->set(name, updated, Interaction::NotAllowed), status::kSuccess);
  EXPECT_EQ(keychain->get(name, Interaction::Allowed).data, updated);

  EXPECT_EQ(keychain->remove(name), status::kSuccess);
  EXPECT_EQ(keychain->remove(name), status::kItemNotFound);
  EXPECT_EQ(keychain->get(name, Interaction::Allowed).status, status::kItemNotFound);
}

TEST_F(SecretServiceKeychain, ItemsAreKeyedByServiceAndName) {
  const std::string other = name + "-other";
  ASSERT_EQ(keychain->set(name, kSecret, Interaction::Allowed), status::kSuccess);
  ASSERT_EQ(keychain->set(other, std::vector<std::uint8_t>{7}, Interaction::Allowed), status::kSuccess);
  EXPECT_EQ(keychain->get(name, Interaction::Allowed).data, kSecret);
  EXPECT_EQ(keychain->get(other, Interaction::Allowed).data, std::vector<std::uint8_t>{7});
  // TearDown removes only the item called name, so this second one has to go here.
  keychain->remove(other);
  // Found by the two attributes alone, whatever schema name another client uses.
  SecretSchema any{};
  any.name = "any";
  // Matches on attributes alone. The zeroed remainder of the schema ends the attribute list after
  // the two entries below.
  any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  any.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  any.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The trailing arguments are attribute name and value pairs, and the final nullptr ends them.
  SecretValue* stored = secret_password_lookup_binary_sync(
      &any, nullptr, &error, "service", "com.halvenmoor.quorvel.macos", "account", name.c_str(), nullptr);
  ASSERT_NE(stored, nullptr);
  gsize length = 0;
  // The bytes belong to the SecretValue, so they are copied before the unref. The length must come
  // from the call, since the secret contains NULs.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(stored, &length));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + length), kSecret);
  secret_value_unref(stored);
}

TEST_F(SecretServiceKeychain, LockedRefusesNonInteractiveAccessWithoutAPrompt) {
  ASSERT_EQ(keychain->set(name, kSecret, Interaction::Allowed), status::kSuccess);
  lock_default_collection();
  EXPECT_EQ(keychain->get(name, Interaction::NotAllowed).status, status::kInteractionNotAllowed);
  // A missing item gives the same status as a stored one, so a caller cannot mistake a locked
  // keyring for an absent key.
  EXPECT_EQ(keychain->get(name + "-missing", Interaction::NotAllowed).status, status::kInteractionNotAllowed);
  EXPECT_EQ(keychain->set(name, std::vector<std::uint8_t>{1}, Interaction::NotAllowed), status::kInteractionNotAllowed);
  EXPECT_EQ(keychain->set(name + "-new", std::vector<std::uint8_t>{1}, Interaction::NotAllowed),
            status::kInteractionNotAllowed);
}

TEST_F(SecretServiceKeychain, TheLocalStoreKeepsItsRecordKeyThere) {
  quorvel::testing::bind_keychain(std::shared_ptr<Keychain>(make_secret_service_keychain()));
  // mkdtemp writes the final name into this array, so it must be writable, and the paths below may
  // be built only after the call.
  char pattern[] = "/tmp/quorvel-store-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const AppDirs dirs{std::filesystem::path(pattern) / "data", std::filesystem::path(pattern) / "cache", {}, {}};
  // Starting without the item forces the first open to create the key.
  keychain->remove(kLocalDataKeyItem);
  {
    CredentialCache first_run;
    storage::LocalStore::open(dirs, first_run);
  }
  const auto key = keychain->get(kLocalDataKeyItem, Interaction::Allowed);
  EXPECT_EQ(key.status, status::kSuccess);
  EXPECT_EQ(key.data->size(), 32u);
  {
    // A fresh cache holds nothing from the first run, so the second open has to find the key in
    // the keychain. Had it made a new one, the comparison below would fail.
    CredentialCache second_run;
    storage::LocalStore::open(dirs, second_run);
  }
  EXPECT_EQ(keychain->get(kLocalDataKeyItem, Interaction::Allowed).data, key.data);
  keychain->remove(kLocalDataKeyItem);
  std::filesystem::remove_all(pattern);
  // Undoes the binding made at the start, so later tests in the process do not inherit this
  // keychain.
  quorvel::testing::bind_keychain(nullptr);
}

}  // namespace
}  // namespace quorvel::platform
