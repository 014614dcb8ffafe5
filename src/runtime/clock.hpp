// The clock that durations, deadlines and expiry checks read, and the wait for a deadline on it, so
// tests can move time: a steady clock for elapsed time and the wall clock for stamps exchanged with
// peers. The machine's clock waits on the runtime's timers; ManualClock's waits end when the test
// advances it past their deadline. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"

namespace quorvel::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Completes once now() has reached `deadline`; an abort of the awaiting task cancels it.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const = 0;

  // The machine's clocks.
  static const Clock& system();
  // The same, for an owner that shares its clock.
  static std::shared_ptr<const Clock> shared_system();
};

// The wall clock's whole seconds and milliseconds since the Unix epoch, as stamps are stored.
std::int64_t unix_seconds(const Clock& clock);
std::int64_t unix_millis(const Clock& clock);

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});
  ~ManualClock() override;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;

  // Moves both clocks forward and ends the waits whose deadline it passed.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone (the user changed the time); the steady clock does not move.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  struct Moves;

  mutable Mutex mutex_;
  std::chrono::steady_clock::time_point steady_ QV_GUARDED_BY(mutex_){};
  std::chrono::system_clock::time_point wall_ QV_GUARDED_BY(mutex_);
  const std::unique_ptr<Moves> moves_;
};

}  // namespace quorvel::runtime
