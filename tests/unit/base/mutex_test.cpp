/*
 * Checks with real threads that a wait on ConditionVariable releases the mutex meanwhile and holds
 * it again on return, after a notify and after a time-out alike.
 */
#include "base/mutex.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds `mutex` held.
bool held_elsewhere(Mutex& mutex) {
  bool taken = false;
  // The try runs on a second thread because the caller may be the holder itself. A successful try
  // is undone at once.
  std::thread other([&] {
    if (mutex.try_lock()) {
      taken = true;
      mutex.unlock();
    }
  });
  other.join();
  return !taken;
}

struct Flag {
  Mutex mutex;
  ConditionVariable changed;
  bool set QV_GUARDED_BY(mutex) = false;
};

TEST(ConditionVariable, AWaitEndsOnTheNotifyAndHoldsTheMutexAgain) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed.notify_all();
  });
  {
    MutexLock lock(flag.mutex);
    // The setter may run before this wait begins. The predicate then finds set already true, so an
    // early notify is not lost.
    EXPECT_TRUE(flag.changed.wait_for(flag.mutex, 60s, [&]() QV_REQUIRES(flag.mutex) { return flag.set; }));
    EXPECT_TRUE(held_elsewhere(flag.mutex)) << "the wait hands the hold back";
  }
  // After the join the setter has given up its hold too, so the next check sees only this
  // thread's.
  setter.join();
  EXPECT_FALSE(held_elsewhere(flag.mutex)) << "the scope's end lets it go";
}

TEST(ConditionVariable, AWaitThatRunsOutAnswersFalseAndTheHoldCanBeLetGoAndTakenAgain) {
  Flag flag;
  MutexLock lock(flag.mutex);
  EXPECT_FALSE(flag.changed.wait_for(flag.mutex, 10ms, [&]() QV_REQUIRES(flag.mutex) { return flag.set; }));
  EXPECT_TRUE(held_elsewhere(flag.mutex)) << "the time-out hands the hold back";
  lock.unlock();
  EXPECT_FALSE(held_elsewhere(flag.mutex));
  lock.lock();
  flag.set = true;
}

}  // namespace
}  // namespace quorvel
