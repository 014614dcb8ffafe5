// The clock that durations and expiry checks read, so tests can move time: a steady clock for
// elapsed time and the wall clock for stamps exchanged with peers. ManualClock is the test clock.
// Thread-safe. Timers of the runtime run on real time; tests shorten durations instead.
#pragma once

#include <chrono>

#include "base/mutex.hpp"

namespace quorvel::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  // The machine's clocks.
  static const Clock& system();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone (the user changed the time); the steady clock does not move.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable Mutex mutex_;
  std::chrono::steady_clock::time_point steady_ QV_GUARDED_BY(mutex_){};
  std::chrono::system_clock::time_point wall_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::runtime
