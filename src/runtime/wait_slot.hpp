// One pending wait of a kit primitive: a coroutine or a plain thread parked until a value arrives.
// complete() may be called from any thread. A coroutine parks on a steady_timer of its own
// executor, so cancellation, executor affinity and runtime shutdown follow asio's rules.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/mutex.hpp"

namespace quorvel::runtime {

namespace asio = boost::asio;

// Debug builds abort when a *_blocking call of the kit runs on a runtime worker thread: a worker
// that blocks can starve the very coroutine it waits for.
void assert_may_block();

namespace detail {

enum class Interruptible { yes, no };

template <class T>
class WaitSlot;

template <class T>
using WaitHandle = std::shared_ptr<WaitSlot<T>>;

template <class T>
asio::awaitable<T> wait_for(WaitHandle<T> slot, Interruptible interruptible = Interruptible::yes);
template <class T>
T wait_blocking(const WaitHandle<T>& slot);
template <class T>
std::optional<T> wait_blocking_for(const WaitHandle<T>& slot, std::chrono::milliseconds limit);

template <class T>
WaitHandle<T> make_wait() {
  return std::make_shared<WaitSlot<T>>();
}

template <class T>
class WaitSlot {
 public:
  // Ends the wait with `value`. False when the wait had already ended (completed, or given up by a
  // cancelled waiter); the caller then still owns the thing it meant to hand over.
  // `value` is only moved from when the call succeeds.
  template <class U>
  bool complete(U&& value) {
    MutexLock lock(mutex_);
    if (ended_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::forward<U>(value));
    ended_.store(true, std::memory_order_release);
    if (auto timer = timer_.lock()) timer->cancel();
    ready_.notify_all();
    return true;
  }

  // True once the wait has ended; lets a primitive drop stale waits from its lists.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  template <class U>
  friend asio::awaitable<U> wait_for(WaitHandle<U> slot, Interruptible interruptible);
  template <class U>
  friend U wait_blocking(const WaitHandle<U>& slot);
  template <class U>
  friend std::optional<U> wait_blocking_for(const WaitHandle<U>& slot, std::chrono::milliseconds limit);

  Mutex mutex_;
  std::atomic<bool> ended_{false};
  std::optional<T> value_ QV_GUARDED_BY(mutex_);
  std::weak_ptr<asio::steady_timer> timer_ QV_GUARDED_BY(mutex_);
  ConditionVariable ready_;
};

// Suspends until the slot completes and returns its value. A cancellation of the calling coroutine
// ends the wait with operation_aborted unless a value had already arrived (a value is never lost).
// With Interruptible::no the wait ignores cancellation; the coroutine sees it at its next co_await.
template <class T>
asio::awaitable<T> wait_for(WaitHandle<T> slot, Interruptible interruptible) {
  using Timer = asio::steady_timer;
  auto timer = std::make_shared<Timer>(co_await asio::this_coro::executor, Timer::time_point::max());
  // Parking happens under the slot's lock, so a complete() on another thread either sees the
  // timer and cancels its wait, or ran before and left a value that the expired timer returns to.
  auto park = [&slot, &timer](auto handler) {
    MutexLock lock(slot->mutex_);
    if (slot->ended()) timer->expires_at(Timer::time_point::min());
    else slot->timer_ = timer;
    timer->async_wait(std::move(handler));
  };
  constexpr auto parked = asio::as_tuple(asio::use_awaitable);
  std::exception_ptr interrupted;
  try {
    if (interruptible == Interruptible::yes) {
      co_await asio::async_initiate<decltype(parked), void(boost::system::error_code)>(park, parked);
    } else {
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      auto deaf = asio::bind_cancellation_slot(asio::cancellation_slot(), parked);
      co_await asio::async_initiate<decltype(deaf), void(boost::system::error_code)>(park, deaf);
      co_await asio::this_coro::throw_if_cancelled(throws);
    }
  } catch (...) { interrupted = std::current_exception(); }
  {
    MutexLock lock(slot->mutex_);
    if (slot->value_) {
      T value = std::move(*slot->value_);
      slot->value_.reset();
      co_return value;
    }
    slot->ended_.store(true, std::memory_order_release);
  }
  if (interrupted) std::rethrow_exception(interrupted);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Blocks the calling thread (never a runtime worker) until the slot completes.
template <class T>
T wait_blocking(const WaitHandle<T>& slot) {
  assert_may_block();
  MutexLock lock(slot->mutex_);
  slot->ready_.wait(slot->mutex_, [&]() QV_REQUIRES(slot->mutex_) { return slot->value_.has_value(); });
  T value = std::move(*slot->value_);
  slot->value_.reset();
  return value;
}

// As wait_blocking, giving up after `limit`: nothing then, and the wait has ended (a later
// complete() is refused, so its caller keeps what it meant to hand over).
template <class T>
std::optional<T> wait_blocking_for(const WaitHandle<T>& slot, std::chrono::milliseconds limit) {
  assert_may_block();
  MutexLock lock(slot->mutex_);
  if (!slot->ready_.wait_for(slot->mutex_, limit,
                             [&]() QV_REQUIRES(slot->mutex_) { return slot->value_.has_value(); })) {
    slot->ended_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  T value = std::move(*slot->value_);
  slot->value_.reset();
  return value;
}

// Removes the waits that ended without being completed by the owner (their waiter gave up).
template <class Container>
void drop_ended(Container& waits) {
  std::erase_if(waits, [](const auto& wait) { return wait->ended(); });
}

}  // namespace detail
}  // namespace quorvel::runtime
