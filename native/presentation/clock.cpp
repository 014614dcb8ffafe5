/*
 * Supplies steady time from the machine, or from a value that stands still until advance moves it.
 */
#include "native/presentation/clock.hpp"

namespace quorvel::native {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::system() {
  // Built on the first call and kept until the process exits, so the returned reference can be
  // stored.
  static const SystemClock clock;
  return clock;
}

std::chrono::steady_clock::time_point ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  MutexLock lock(mutex_);
  now_ += step;
}

}  // namespace quorvel::native
