// with_timeout: races an awaitable against a deadline on the caller's executor. The loser is
// cancelled and awaited before the call returns. Run it on a strand (spawn() does), like every
// race of cancellable work.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/failure.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::runtime {

inline constexpr const char* kTimeout = "TIMEOUT";

// The result of `work`, or Failure(timeout_code) when `limit` passes first. A result that arrives
// together with the deadline wins: work that completed is never discarded. A failure of `work`
// before the deadline is rethrown as is.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> work, std::chrono::steady_clock::duration limit,
                                std::string timeout_code = kTimeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  auto [order, work_error, outcome, deadline_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::capture_async<T>(std::move(work)), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (work_error) std::rethrow_exception(work_error);
  if (outcome->index() == 0 || deadline_error) co_return detail::unwrap<T>(std::move(*outcome));
  throw Failure(std::move(timeout_code));
}

}  // namespace quorvel::runtime
