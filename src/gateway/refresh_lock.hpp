// An asynchronous mutex whose wait is bounded: makes one token renewal run at a time while the
// other callers wait for it (first come, first served). Thread-safe; the guard may be released on
// any thread. A waiter that is cancelled leaves the queue (or passes the lock on).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace quorvel::gateway {

class RefreshLock {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class RefreshLock;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  RefreshLock();

  // The lock, or nothing when `wait` ran out first.
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::gateway
