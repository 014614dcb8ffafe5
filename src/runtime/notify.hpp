// Notify: wakes waiting coroutines or threads. notify_one() wakes one waiter, or keeps a single
// permit for the next wait when none waits; notify_all() wakes every current waiter and keeps
// nothing. Thread-safe. Dropping the Notify ends every wait with "CHANNEL_CLOSED".
#pragma once

#include <deque>
#include <memory>

#include "base/mutex.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {
namespace detail {

struct NotifyState {
  Mutex mutex;
  bool permit QV_GUARDED_BY(mutex) = false;
  bool closed QV_GUARDED_BY(mutex) = false;
  std::deque<WaitHandle<bool>> waiters QV_GUARDED_BY(mutex);

  // Null when the wait is over at once (a permit was taken); throws when closed.
  WaitHandle<bool> take_or_park();
};

asio::awaitable<void> wait_notified(std::shared_ptr<NotifyState> state);

}  // namespace detail

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  asio::awaitable<void> wait() const;
  // As wait(), from a plain thread (never from a runtime worker).
  void wait_blocking() const;

  // Takes a stored permit without waiting; false when there was none.
  bool try_take();

  void notify_one();
  void notify_all();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace quorvel::runtime
