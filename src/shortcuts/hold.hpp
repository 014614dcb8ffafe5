// The hold of the hold key: a press becomes a recording once the key has stayed down for the hold
// time. Each press runs one timer task on the runtime that waits out the hold on the clock and then
// runs the press's start on the blocking pool (the start takes the session mutex and calls the
// native layer); the session refuses a start whose press ended meanwhile. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::shortcuts {

// How long the hold key stays down before its press becomes a recording.
inline constexpr std::chrono::milliseconds kHold{180};

class HoldTimers {
 public:
  HoldTimers(boost::asio::any_io_executor executor, std::shared_ptr<const runtime::Clock> clock,
             std::chrono::milliseconds hold = kHold);
  // Settles.
  ~HoldTimers();
  HoldTimers(const HoldTimers&) = delete;
  HoldTimers& operator=(const HoldTimers&) = delete;

  // Runs `start` (a callable taking nothing; its failures are its own) on the blocking pool once the
  // hold has passed from now.
  template <class Start>
  void after_hold(Start start) {
    const auto deadline = clock_->now() + hold_;
    keep(runtime::spawn(executor_,
                        [clock = clock_, deadline, start = std::move(start)]() mutable -> boost::asio::awaitable<void> {
                          co_await clock->sleep_until(deadline);
                          co_await runtime::spawn_blocking(std::move(start));
                        }));
  }

  // Waits until every hold begun so far has run its start. From a plain thread, never a runtime
  // worker; a hold still waiting after a generous bound (a runtime that stopped) is left behind.
  void settle();

 private:
  void keep(runtime::Task<void> hold);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<const runtime::Clock> clock_;
  const std::chrono::milliseconds hold_;
  Mutex mutex_;
  std::vector<runtime::Task<void>> running_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::shortcuts
