/*
 * Supplies time from two sources behind one interface: the machine's clocks with asio timers, and
 * a pair of time points moved by hand. A manual wait subscribes to a counter, compares now() with
 * its deadline and parks until the counter changes. advance() writes the new times under the
 * mutex, then bumps the counter.
 */
#include "src/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/watch.hpp"

namespace quorvel::runtime {
namespace {

namespace asio = boost::asio;

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

const SystemClock kSystemClock;

}  // namespace

const Clock& Clock::system() { return kSystemClock; }

std::shared_ptr<const Clock> Clock::shared_system() {
  // The machine's clock lives as long as the program: the shared handle owns nothing.
  return std::shared_ptr<const Clock>(std::shared_ptr<const Clock>(), &kSystemClock);
}

std::int64_t unix_seconds(const Clock& clock) {
  // The cast cuts toward zero: 1999 ms after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

std::int64_t unix_millis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// Every advance moves the count on, which wakes the waits to look at the time again.
struct ManualClock::Moves {
  Watch<std::uint64_t> count{0};
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : wall_(wall_start), moves_(std::make_unique<Moves>()) {}

ManualClock::~ManualClock() = default;

std::chrono::steady_clock::time_point ManualClock::now() const {
  MutexLock lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  MutexLock lock(mutex_);
  return wall_;
}

asio::awaitable<void> ManualClock::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  // Subscribed before the first look at the time, so an advance() between that look and the await
  // is not missed.
  auto moved = moves_->count.subscribe();
  // From a steady time of 0 with a 10 s deadline, advancing 4 s wakes the wait only to park again;
  // 6 s more ends it, since 10 < 10 is false.
  while (now() < deadline) {
    if (!co_await moved.changed()) co_return;  // the clock is gone
  }
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    MutexLock lock(mutex_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  }
  // Comes after the new times are stored: a wait woken earlier could read the old time and park
  // again.
  moves_->count.modify([](std::uint64_t& count) { ++count; });
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  MutexLock lock(mutex_);
  wall_ = wall;
}

}  // namespace quorvel::runtime
