#include "src/gateway/refresh_lock.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::gateway {
namespace {
namespace asio = boost::asio;
}

struct RefreshLock::State {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1), timer(executor) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    asio::steady_timer timer;
    bool granted = false;  // under State::mutex
    bool done = false;     // granted or given up; under State::mutex
  };

  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Passes the lock to the first waiter still waiting, or frees it. Called under `mutex`.
  void release_locked() {
    while (!waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      if (next->done) continue;
      next->granted = next->done = true;
      next->wake.try_send(boost::system::error_code{});
      return;
    }
    held = false;
  }

  // A waiter that stops waiting: out of the queue, or the lock passed on when it was granted.
  void give_up(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (waiter->granted) {
      release_locked();
      return;
    }
    waiter->done = true;
    std::erase(waiters, waiter);
  }
};

RefreshLock::RefreshLock() : state_(std::make_shared<State>()) {}

RefreshLock::Guard::~Guard() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
}

asio::awaitable<std::optional<RefreshLock::Guard>> RefreshLock::lock_for(std::chrono::milliseconds wait) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<State::Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) {
      state_->held = true;
    } else {
      waiter = std::make_shared<State::Waiter>(executor);
      state_->waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return Guard(state_);

  waiter->timer.expires_after(wait);
  waiter->timer.async_wait([state = state_, waiter](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(state->mutex);
      if (!waiter->done) {
        waiter->done = true;
        std::erase(state->waiters, waiter);
      }
    }
    waiter->wake.try_send(boost::system::error_code{});
  });
  try {
    co_await waiter->wake.async_receive(asio::use_awaitable);
  } catch (...) {
    waiter->timer.cancel();
    state_->give_up(waiter);
    throw;
  }
  waiter->timer.cancel();
  bool granted = false;
  {
    std::lock_guard lock(state_->mutex);
    granted = waiter->granted;
  }
  if (!granted) co_return std::nullopt;
  co_return Guard(state_);
}

}  // namespace quorvel::gateway
