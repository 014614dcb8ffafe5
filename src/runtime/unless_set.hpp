// A piece of work raced against a flag published through a Watch<bool> (a cancel request): the flag
// turning true, or its Watch going away, wins. Header-only; run on a strand (spawn() does).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/runtime/task.hpp"
#include "src/runtime/watch.hpp"

namespace quorvel::runtime {

// Ends once the flag is true or its Watch is gone.
inline asio::awaitable<void> until_set(WatchReceiver<bool> flag) {
  for (;;) {
    if (flag.get_and_mark_seen()) co_return;
    if (!co_await flag.changed()) co_return;
  }
}

// The work's result, or nothing when the flag came first (the work is then cancelled and its
// coroutine ended before this returns). A failure of the work before the flag is rethrown.
template <class T>
asio::awaitable<std::optional<T>> unless_set(asio::awaitable<T> work, WatchReceiver<bool> flag) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, outcome, flag_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::capture_async<T>(std::move(work)), asio::deferred),
          asio::co_spawn(executor, until_set(std::move(flag)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return detail::unwrap<T>(std::move(*outcome));
}

}  // namespace quorvel::runtime
