// Multi-producer channels, bounded or unbounded. Senders are copyable; when the last one is gone
// the channel closes and the receiver drains what is buffered, then sees the end. Dropping the
// Receiver closes the channel for the senders. Every operation is thread-safe and comes in a
// coroutine form and a plain-thread form; try_send never waits (for producers that must not block).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/failure.hpp"
#include "base/mutex.hpp"
#include "src/runtime/wait_slot.hpp"

namespace quorvel::runtime {

// The failure of a send to a closed channel (and of a receive from a oneshot whose sender is gone).
inline constexpr const char* kChannelClosed = "CHANNEL_CLOSED";

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    MutexLock lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    MutexLock lock(mutex_);
    if (--senders_ == 0) close(lock);
  }

  void drop_receiver() {
    std::deque<T> dropped;
    MutexLock lock(mutex_);
    close(lock);
    dropped.swap(buffer_);
  }

  void close() {
    MutexLock lock(mutex_);
    close(lock);
  }

  bool closed() const {
    MutexLock lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    MutexLock lock(mutex_);
    return buffer_.size();
  }

  TrySend try_send(T value) {
    MutexLock lock(mutex_);
    if (closed_) return TrySend::closed;
    if (hand_to_receiver(value, lock)) return TrySend::sent;
    if (buffer_.size() >= capacity_) return TrySend::full;
    buffer_.push_back(std::move(value));
    return TrySend::sent;
  }

  // Delivers `value` now, or parks it with a wait that completes once it is in the channel
  // (true) or the channel closed (false). Returns nullptr when no wait is needed.
  WaitHandle<bool> send_or_park(T& value) {
    MutexLock lock(mutex_);
    if (closed_) throw Failure(kChannelClosed);
    if (hand_to_receiver(value, lock)) return nullptr;
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      return nullptr;
    }
    std::erase_if(blocked_sends_, [](const BlockedSend& send) { return send.done->ended(); });
    auto wait = make_wait<bool>();
    blocked_sends_.push_back(BlockedSend{std::move(value), wait});
    return wait;
  }

  // Parks until `count` values (at most the capacity) fit and no blocked send is ahead, with a wait
  // that completes true then or false when the channel closes. Returns nullptr when they fit now.
  WaitHandle<bool> room_or_park(std::size_t count) {
    MutexLock lock(mutex_);
    if (closed_) throw Failure(kChannelClosed);
    count = std::min(count, capacity_);
    if (has_room(count, lock)) return nullptr;
    std::erase_if(room_waits_, [](const RoomWait& wait) { return wait.done->ended(); });
    auto wait = make_wait<bool>();
    room_waits_.push_back(RoomWait{count, wait});
    return wait;
  }

  // Takes a buffered value, reports the end (an empty optional inside), or parks a wait.
  std::variant<std::optional<T>, WaitHandle<std::optional<T>>> receive_or_park() {
    MutexLock lock(mutex_);
    if (auto value = take(lock)) return std::optional<T>(std::move(value));
    if (closed_) return std::optional<T>();
    drop_ended(receivers_);
    auto wait = make_wait<std::optional<T>>();
    receivers_.push_back(wait);
    return wait;
  }

  std::optional<T> try_receive() {
    MutexLock lock(mutex_);
    return take(lock);
  }

 private:
  struct BlockedSend {
    T value;
    WaitHandle<bool> done;
  };
  struct RoomWait {
    std::size_t count;
    WaitHandle<bool> done;
  };

  bool has_room(std::size_t count, const MutexLock&) const QV_REQUIRES(mutex_) {
    return blocked_sends_.empty() && capacity_ - buffer_.size() >= count;
  }

  bool hand_to_receiver(T& value, const MutexLock&) QV_REQUIRES(mutex_) {
    while (!receivers_.empty()) {
      auto receiver = std::move(receivers_.front());
      receivers_.pop_front();
      // A receiver that gave up (cancelled) refuses the value, which then goes to the next one.
      if (receiver->complete(std::move(value))) return true;
    }
    return false;
  }

  std::optional<T> take(const MutexLock& lock) QV_REQUIRES(mutex_) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer_.front()));
    buffer_.pop_front();
    admit_blocked_send(lock);
    while (!room_waits_.empty() && has_room(room_waits_.front().count, lock)) {
      room_waits_.front().done->complete(true);
      room_waits_.pop_front();
    }
    return value;
  }

  void admit_blocked_send(const MutexLock&) QV_REQUIRES(mutex_) {
    while (!blocked_sends_.empty() && buffer_.size() < capacity_) {
      auto send = std::move(blocked_sends_.front());
      blocked_sends_.pop_front();
      if (send.done->complete(true)) buffer_.push_back(std::move(send.value));
    }
  }

  void close(const MutexLock&) QV_REQUIRES(mutex_) {
    closed_ = true;
    for (auto& receiver : receivers_) receiver->complete(std::nullopt);
    receivers_.clear();
    for (auto& send : blocked_sends_) send.done->complete(false);
    blocked_sends_.clear();
    for (auto& wait : room_waits_) wait.done->complete(false);
    room_waits_.clear();
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::deque<T> buffer_ QV_GUARDED_BY(mutex_);
  std::deque<WaitHandle<std::optional<T>>> receivers_ QV_GUARDED_BY(mutex_);
  std::deque<BlockedSend> blocked_sends_ QV_GUARDED_BY(mutex_);
  std::deque<RoomWait> room_waits_ QV_GUARDED_BY(mutex_);
  std::size_t senders_ QV_GUARDED_BY(mutex_) = 1;
  bool closed_ QV_GUARDED_BY(mutex_) = false;
};

template <class T>
asio::awaitable<void> send(std::shared_ptr<ChannelState<T>> state, T value) {
  if (auto wait = state->send_or_park(value)) {
    if (!co_await wait_for(std::move(wait))) throw Failure(kChannelClosed);
  }
}

template <class T>
asio::awaitable<std::optional<T>> receive(std::shared_ptr<ChannelState<T>> state) {
  auto next = state->receive_or_park();
  if (next.index() == 0) co_return std::move(std::get<0>(next));
  co_return co_await wait_for(std::move(std::get<1>(next)));
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits while a bounded channel is full. Throws "CHANNEL_CLOSED" when the channel is closed,
  // also while waiting; a cancelled send leaves nothing in the channel.
  asio::awaitable<void> send(T value) const { return detail::send(state_, std::move(value)); }

  // Waits until a bounded channel has room for `count` values (at most its capacity) with no blocked
  // send ahead; returns at once when it has. A producer that fills the channel in batches wakes
  // once per batch instead of once per value. Throws "CHANNEL_CLOSED" when the channel is closed,
  // also while waiting.
  asio::awaitable<void> wait_for_room(std::size_t count) const {
    if (auto wait = state_->room_or_park(count)) {
      if (!co_await detail::wait_for(std::move(wait))) throw Failure(kChannelClosed);
    }
  }

  // As send(), from a plain thread (never from a runtime worker).
  void send_blocking(T value) const {
    if (auto wait = state_->send_or_park(value)) {
      if (!detail::wait_blocking(wait)) throw Failure(kChannelClosed);
    }
  }

  // Never waits: `full` when a bounded channel has no room, `closed` when the receiver is gone or
  // closed it; the value is dropped in both cases.
  TrySend try_send(T value) const { return state_->try_send(std::move(value)); }

  bool is_closed() const { return state_->closed(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next value; empty once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() const { return detail::receive(state_); }

  // As receive(), from a plain thread (never from a runtime worker).
  std::optional<T> receive_blocking() const {
    auto next = state_->receive_or_park();
    if (next.index() == 0) return std::move(std::get<0>(next));
    return detail::wait_blocking(std::get<1>(next));
  }

  // A buffered value, if any; never waits.
  std::optional<T> try_receive() const { return state_->try_receive(); }

  // Refuses further sends; what is buffered can still be received.
  void close() const { state_->close(); }

  bool is_closed() const { return state_->closed(); }
  std::size_t buffered() const { return state_->size(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void reset() {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs room for one value");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel::runtime
