/*
 * A failure at startup is reduced to one of two alert codes, and the alert code then selects the
 * texts to show. The first step goes by the failure's own code, not by its detail or by a failure
 * nested inside it. The two steps have different fallbacks: an unknown exception counts as a
 * storage problem, while an unknown alert code gets the keychain texts.
 */
#include "src/storage/startup_alert.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel::storage {
namespace {

TEST(StartupAlert, TheCodeFollowsTheFailuresOwnCode) {
  struct Case {
    std::string code;
    std::string_view detail;
    std::string_view alert;
  };
  // LOCAL_DATA_KEY_INVALID belongs to the keychain group despite its prefix, while the path with
  // "KEYS" stays with storage because details are not searched.
  const Case cases[] = {
      {"LOCAL_DATA_KEYCHAIN_UNAVAILABLE", "", "KEYCHAIN_UNAVAILABLE"},
      {"LOCAL_DATA_KEY_INVALID", "", "KEYCHAIN_UNAVAILABLE"},
      {"KEYCHAIN_UNAVAILABLE", "", "KEYCHAIN_UNAVAILABLE"},
      {"KEYCHAIN_INTERACTION_NOT_ALLOWED", "", "KEYCHAIN_UNAVAILABLE"},
      {"KEYCHAIN_AUTH_FAILED", "", "KEYCHAIN_UNAVAILABLE"},
      {"KEYCHAIN_AUTH_CANCELLED", "", "KEYCHAIN_UNAVAILABLE"},
      {"KEYCHAIN_ITEM_INVALID", "", "KEYCHAIN_UNAVAILABLE"},
      {"LOCAL_DATA_DIRECTORY_UNAVAILABLE", "", "LOCAL_STORAGE_UNAVAILABLE"},
      {"LOCAL_DATA_DIRECTORY_CREATE_FAILED", "/home/u/KEYS: File exists", "LOCAL_STORAGE_UNAVAILABLE"},
      {"LOCAL_DATABASE_OPEN_FAILED", "unable to open database file", "LOCAL_STORAGE_UNAVAILABLE"},
      // Used to give the keychain alert: the database's text contains "KEY".
      {"LOCAL_DATABASE_FAILED", "FOREIGN KEY constraint failed", "LOCAL_STORAGE_UNAVAILABLE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup_alert_code(Failure(c.code, c.detail)), c.alert) << c.code << ": " << c.detail;
  // An exception that is not a Failure has no code, so its text does not matter even when it reads
  // "KEY".
  EXPECT_EQ(startup_alert_code(std::runtime_error("KEY")), "LOCAL_STORAGE_UNAVAILABLE");
}

TEST(StartupAlert, OnlyTheOutermostFailureCounts) {
  try {
    try {
      // The keychain failure ends up inside the database failure, and the outer code decides.
      throw Failure("KEYCHAIN_UNAVAILABLE");
    } catch (const Failure&) { rethrow_as("LOCAL_DATABASE_OPEN_FAILED"); }
  } catch (const Failure& outer) { EXPECT_EQ(startup_alert_code(outer), "LOCAL_STORAGE_UNAVAILABLE"); }
}

TEST(StartupAlert, StorageTextsOnlyForTheStorageCode) {
  const auto storage = startup_alert("LOCAL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(storage.message, "阔维无法打开本地存储");
  EXPECT_EQ(storage.informative, "原有数据已保留。请检查本机磁盘和文件访问权限，然后重新打开应用。");
  EXPECT_EQ(storage.button, "关闭");
  // Anything except the storage code takes this branch, the empty code included.
  for (const std::string_view code : {"KEYCHAIN_UNAVAILABLE", "SOMETHING_ELSE", ""}) {
    const auto alert = startup_alert(code);
    EXPECT_EQ(alert.message, "阔维无法读取本机安全凭据") << code;
    EXPECT_EQ(alert.informative,
              "请解锁登录钥匙串，并允许当前签名的阔维访问原有凭据，然后重新打开应用。原有账户和本地数据已保留，请勿删除"
              "钥匙串项目。");
    EXPECT_EQ(alert.button, "关闭");
  }
}

}  // namespace
}  // namespace quorvel::storage
