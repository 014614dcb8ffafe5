// Watch<T>: one owner publishes the latest value; each WatchReceiver reads it and waits for the next
// change. Receivers that subscribe late start from the current value. Dropping the Watch ends every
// wait. Thread-safe; a receiver's own waits must not overlap (copies have their own position).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {
namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  Mutex mutex;
  T value QV_GUARDED_BY(mutex);
  std::uint64_t version QV_GUARDED_BY(mutex) = 0;
  bool closed QV_GUARDED_BY(mutex) = false;
  std::vector<WaitHandle<bool>> waiters QV_GUARDED_BY(mutex);

  void wake(const MutexLock&) QV_REQUIRES(mutex) {
    for (auto& waiter : waiters) waiter->complete(true);
    waiters.clear();
  }

  // True at once when `seen` is behind; false at once when closed; otherwise a wait to park on.
  std::variant<bool, WaitHandle<bool>> check_or_park(std::uint64_t seen) {
    MutexLock lock(mutex);
    if (version != seen) return true;
    if (closed) return false;
    drop_ended(waiters);
    auto waiter = make_wait<bool>();
    waiters.push_back(waiter);
    return waiter;
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
  }

  // The latest value; it stays unseen for changed().
  T get() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }

  // The latest value, marked as seen.
  T get_and_mark_seen() {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    MutexLock lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the last seen one is published and marks it seen. False once the
  // Watch is gone with nothing new. Several sets in between count as one change.
  asio::awaitable<bool> changed() {
    auto state = state_;
    for (;;) {
      auto next = state->check_or_park(seen_);
      if (next.index() == 1) {
        co_await detail::wait_for(std::move(std::get<1>(next)));
        continue;
      }
      if (std::get<0>(next)) mark_seen();
      co_return std::get<0>(next);
    }
  }

  // As changed(), from a plain thread (never from a runtime worker).
  bool changed_blocking() {
    for (;;) {
      auto next = state_->check_or_park(seen_);
      if (next.index() == 1) {
        detail::wait_blocking(std::get<1>(next));
        continue;
      }
      if (std::get<0>(next)) mark_seen();
      return std::get<0>(next);
    }
  }

 private:
  void mark_seen() {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { close(); }

  void set(T value) {
    MutexLock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake(lock);
  }

  // Changes the value in place (`change` runs under the watch's lock: keep it short, no waits).
  template <class F>
  void modify(F&& change) {
    MutexLock lock(state_->mutex);
    std::forward<F>(change)(state_->value);
    ++state_->version;
    state_->wake(lock);
  }

  T get() const {
    MutexLock lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    state_->closed = true;
    state_->wake(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace quorvel::runtime
