#include "src/shortcuts/hold.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace quorvel::shortcuts {
namespace {

// A hold runs its start within milliseconds of its time; only a runtime that no longer runs
// anything keeps one waiting this long.
constexpr std::chrono::milliseconds kSettleLimit{30'000};

}  // namespace

HoldTimers::HoldTimers(boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Clock> clock,
                       std::chrono::milliseconds hold)
    : executor_(std::move(executor)), clock_(std::move(clock)), hold_(hold) {}

HoldTimers::~HoldTimers() { settle(); }

void HoldTimers::keep(runtime::Task<void> hold) {
  MutexLock lock(mutex_);
  std::erase_if(running_, [](const runtime::Task<void>& task) { return task.is_finished(); });
  running_.push_back(std::move(hold));
}

void HoldTimers::settle() {
  std::vector<runtime::Task<void>> holds;
  {
    MutexLock lock(mutex_);
    holds.swap(running_);
  }
  for (const runtime::Task<void>& hold : holds) {
    if (!hold.finished_within(kSettleLimit)) log::warn("hold_settle_expired", {}, "HOLD_PENDING");
  }
}

}  // namespace quorvel::shortcuts
