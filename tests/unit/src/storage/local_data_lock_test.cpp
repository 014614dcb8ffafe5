/*
 * Readers take a shared hold on the local data and a cleanup takes an exclusive one, and neither
 * waits for the other. The tests hold one side in a local variable, try the other, and check the
 * refusal or its failure code. The hold ends with the variable's scope.
 */
#include "src/storage/local_data_lock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "base/failure.hpp"
#include "src/app/app_context.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::storage {
namespace {

// Gives "none" when the hold was granted; the unnamed result drops it again at the end of that
// statement.
std::string read_code(AppContext& app) {
  try {
    local_data_read(app);
  } catch (const Failure& failure) { return failure.code(); }
  return "none";
}

class LocalDataLockTest : public testing::AppStoreTest {
 protected:
  AppContext app{app_parts()};
};

TEST_F(LocalDataLockTest, ReadersShareTheLockAndACleanupIsRefusedWhileOneHoldsIt) {
  const auto first = local_data_read(app);
  const auto second = local_data_read(app);
  EXPECT_FALSE(try_local_data_exclusive(app.local_data_lock));
}

TEST_F(LocalDataLockTest, AnExclusiveHolderMakesReadersBusyAtOnceUntilItEnds) {
  {
    auto cleanup = try_local_data_exclusive(app.local_data_lock);
    ASSERT_TRUE(cleanup);
    EXPECT_FALSE(try_local_data_exclusive(app.local_data_lock));
    // Another thread never waits either.
    EXPECT_EQ(std::async(std::launch::async, [&] { return read_code(app); }).get(), "LOCAL_DATA_BUSY");
  }
  EXPECT_EQ(read_code(app), "none");
}

TEST_F(LocalDataLockTest, AnUpdateInstallationMakesReadersSessionBusyAndReleasesTheirHold) {
  app.update_installing.store(true);
  EXPECT_EQ(read_code(app), "SESSION_BUSY");
  EXPECT_TRUE(try_local_data_exclusive(app.local_data_lock));  // the refused reader left nothing held
  app.update_installing.store(false);
  EXPECT_EQ(read_code(app), "none");
}

}  // namespace
}  // namespace quorvel::storage
