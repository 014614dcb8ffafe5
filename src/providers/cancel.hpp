// The cancel flag of a text request that its session may set from any thread, and the wait that
// drops a running request once the flag is seen ("AI_REQUEST_STALE"). Run on a strand (spawn()
// does): the request and the flag's poll race as a parallel group.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::providers {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kRequestStale = "AI_REQUEST_STALE";

struct CancelTimings {
  std::chrono::milliseconds poll{25};
};

inline bool is_set(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }
inline void throw_if_set(const CancelFlag& cancel) {
  if (is_set(cancel)) throw Failure(kRequestStale);
}

namespace detail {
inline boost::asio::awaitable<void> until_set(CancelFlag cancel, std::chrono::milliseconds poll) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!is_set(cancel)) {
    timer.expires_after(poll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}
}  // namespace detail

// The request's result; without a flag simply the request. With one, "AI_REQUEST_STALE" as soon as
// the flag is seen set (checked first, then every `poll` while the request runs); the request is
// then cancelled and awaited before the call returns.
template <class T>
boost::asio::awaitable<T> await_or_cancel(CancelFlag cancel, boost::asio::awaitable<T> request,
                                          CancelTimings timings = {}) {
  namespace asio = boost::asio;
  if (!cancel) co_return co_await std::move(request);
  throw_if_set(cancel);
  auto executor = co_await asio::this_coro::executor;
  auto [order, work_error, outcome, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, runtime::detail::capture_async<T>(std::move(request)), asio::deferred),
          asio::co_spawn(executor, detail::until_set(cancel, timings.poll), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !work_error && outcome) co_return runtime::detail::unwrap<T>(std::move(*outcome));
  if (work_error) std::rethrow_exception(work_error);
  throw Failure(kRequestStale);
}

}  // namespace quorvel::providers
