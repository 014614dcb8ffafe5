// Runs one coroutine to completion as a task of a private runtime with `threads` workers and gives
// its result (or rethrows its exception). For tests only.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/runtime/runtime.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::fakes {

// The callable form of an awaitable, as spawn() takes it.
template <class T>
auto as_task(boost::asio::awaitable<T> work) {
  return [work = std::move(work)]() mutable -> boost::asio::awaitable<T> { co_return co_await std::move(work); };
}

template <class T>
T run_sync(boost::asio::awaitable<T> work, int threads = 1) {
  runtime::Runtime runtime(runtime::RuntimeLimits{static_cast<std::size_t>(threads), {}});
  return runtime.spawn(as_task(std::move(work))).join_blocking();
}

}  // namespace quorvel::fakes
