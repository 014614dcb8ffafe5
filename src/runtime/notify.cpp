/*
 * Hands wake-ups to parked waits, or stores one permit when nobody waits. Both kinds of wait go
 * through take_or_park(), which under the mutex either uses up the permit or queues a slot. The
 * notify calls complete slots with true; the destructor completes them with false, which the wait
 * turns into a failure.
 */
#include "src/runtime/notify.hpp"

#include "base/failure.hpp"
#include "src/runtime/channel.hpp"

namespace quorvel::runtime {
namespace detail {

WaitHandle<bool> NotifyState::take_or_park() {
  MutexLock lock(mutex);
  if (closed) throw Failure(kChannelClosed);
  if (permit) {
    permit = false;
    return nullptr;
  }
  drop_ended(waiters);
  auto waiter = make_wait<bool>();
  waiters.push_back(waiter);
  return waiter;
}

// Shares ownership of the state, so a suspended wait can outlive the Notify.
asio::awaitable<void> wait_notified(std::shared_ptr<NotifyState> state) {
  if (auto waiter = state->take_or_park()) {
    if (!co_await wait_for(std::move(waiter))) throw Failure(kChannelClosed);
  }
}

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  MutexLock lock(state_->mutex);
  state_->closed = true;
  for (auto& waiter : state_->waiters) waiter->complete(false);
  state_->waiters.clear();
}

asio::awaitable<void> Notify::wait() const { return detail::wait_notified(state_); }

void Notify::wait_blocking() const {
  if (auto waiter = state_->take_or_park()) {
    if (!detail::wait_blocking(waiter)) throw Failure(kChannelClosed);
  }
}

bool Notify::try_take() {
  MutexLock lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

void Notify::notify_one() {
  MutexLock lock(state_->mutex);
  while (!state_->waiters.empty()) {
    auto waiter = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    if (waiter->complete(true)) return;  // a waiter that gave up passes the wake-up on
  }
  // Reached when no queued waiter accepted. The permit is a flag, not a count: three calls with
  // nobody waiting let one later wait through.
  state_->permit = true;
}

void Notify::notify_all() {
  MutexLock lock(state_->mutex);
  for (auto& waiter : state_->waiters) waiter->complete(true);
  state_->waiters.clear();
}

}  // namespace quorvel::runtime
