// A one-shot reply: one value, sent once, received once. Dropping the sender without sending
// wakes the receiver with "CHANNEL_CLOSED". Both ends are move-only; every call is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {
namespace detail {

template <class T>
struct OneshotState {
  Mutex mutex;
  std::optional<T> value QV_GUARDED_BY(mutex);
  bool sender_gone QV_GUARDED_BY(mutex) = false;
  bool receiver_gone QV_GUARDED_BY(mutex) = false;
  std::vector<WaitHandle<bool>> waiters QV_GUARDED_BY(mutex);

  void wake(const MutexLock&) QV_REQUIRES(mutex) {
    for (auto& waiter : waiters) waiter->complete(true);
    waiters.clear();
  }

  std::optional<T> take(const MutexLock&) QV_REQUIRES(mutex) {
    if (!value) {
      if (sender_gone) throw Failure(kChannelClosed);
      return std::nullopt;
    }
    std::optional<T> taken = std::move(value);
    value.reset();
    sender_gone = true;  // a second receive finds nothing
    return taken;
  }

  // The value, "CHANNEL_CLOSED", or a wait to park on.
  std::variant<T, WaitHandle<bool>> take_or_park() {
    MutexLock lock(mutex);
    if (auto taken = take(lock)) return std::move(*taken);
    drop_ended(waiters);
    auto waiter = make_wait<bool>();
    waiters.push_back(waiter);
    return waiter;
  }

  T take_after_wake() {
    MutexLock lock(mutex);
    return std::move(*take(lock));
  }
};

template <class T>
asio::awaitable<T> receive_oneshot(std::shared_ptr<OneshotState<T>> state) {
  auto next = state->take_or_park();
  if (next.index() == 0) co_return std::move(std::get<0>(next));
  co_await wait_for(std::move(std::get<1>(next)));
  co_return state->take_after_wake();
}

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands over the value; false (the value is dropped) when the receiver is gone or a value was
  // already sent.
  bool send(T value) {
    if (!state_) return false;
    MutexLock lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return false;
    state_->value.emplace(std::move(value));
    state_->sender_gone = true;
    state_->wake(lock);
    return true;
  }

  bool is_closed() const {
    MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    state_->sender_gone = true;
    state_->wake(lock);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; throws "CHANNEL_CLOSED" when the sender went away without sending. A cancelled
  // receive keeps the value for a later one.
  asio::awaitable<T> receive() const { return detail::receive_oneshot(state_); }

  // As receive(), from a plain thread (never from a runtime worker).
  T receive_blocking() const {
    auto next = state_->take_or_park();
    if (next.index() == 0) return std::move(std::get<0>(next));
    detail::wait_blocking(std::get<1>(next));
    return state_->take_after_wake();
  }

  // The value if it has arrived; throws "CHANNEL_CLOSED" when it never will.
  std::optional<T> try_receive() const {
    MutexLock lock(state_->mutex);
    return state_->take(lock);
  }

 private:
  void drop() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvel::runtime
