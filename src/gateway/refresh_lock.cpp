/*
 * Guards a flag that one coroutine at a time may set, with a time limit on the wait. Acquirers
 * test the flag under a short mutex and suspend between tests; the guard's destructor clears it
 * and wakes them. Lock and guards share the state, so a guard may outlive its lock.
 */
#include "src/gateway/refresh_lock.hpp"

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/runtime/notify.hpp"
#include "src/runtime/timeout.hpp"

namespace quorvel::gateway {
namespace {
constexpr const char* kLockTimeout = "REFRESH_LOCK_TIMEOUT";
}

struct RefreshLock::State {
  Mutex mutex;
  bool held QV_GUARDED_BY(mutex) = false;
  runtime::Notify released;

  static boost::asio::awaitable<void> acquire(std::shared_ptr<State> state) {
    for (;;) {
      {
        MutexLock lock(state->mutex);
        if (!state->held) {
          state->held = true;
          co_return;
        }
      }
      // The mutex is already released here. Waking grants nothing; the loop tests the flag again.
      co_await state->released.wait();
    }
  }

  void release() {
    {
      MutexLock lock(mutex);
      held = false;
    }
    // Every waiter looks again; the permit serves one that checked before the release but had not
    // parked yet.
    released.notify_all();
    released.notify_one();
  }
};

RefreshLock::RefreshLock() : state_(std::make_shared<State>()) {}

RefreshLock::Guard::~Guard() {
  // A moved-from guard holds null, so the lock is released once.
  if (state_) state_->release();
}

boost::asio::awaitable<std::optional<RefreshLock::Guard>> RefreshLock::lock_for(std::chrono::milliseconds wait) {
  try {
    co_await runtime::with_timeout(State::acquire(state_), wait, kLockTimeout);
  } catch (const Failure& failure) {
    if (failure.code() != kLockTimeout) throw;
    co_return std::nullopt;
  }
  co_return Guard(state_);
}

}  // namespace quorvel::gateway
