// The clock the presentation models read (the overlay's end-of-state and preview timers, the capsule's
// countdown), so tests move time by hand. Thread-safe.
#pragma once

#include <chrono>

#include "base/mutex.hpp"

namespace quorvel::native {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;

  // The machine's steady clock.
  static const Clock& system();
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void advance(std::chrono::nanoseconds step);

 private:
  mutable Mutex mutex_;
  std::chrono::steady_clock::time_point now_ QV_GUARDED_BY(mutex_){};
};

}  // namespace quorvel::native
