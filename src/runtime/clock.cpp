#include "src/runtime/clock.hpp"

namespace quorvel::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start) : wall_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  MutexLock lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  MutexLock lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  MutexLock lock(mutex_);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  MutexLock lock(mutex_);
  wall_ = wall;
}

}  // namespace quorvel::runtime
