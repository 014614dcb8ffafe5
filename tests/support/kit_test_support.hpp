// Helpers shared by the runtime kit's tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/failure.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"

namespace quorvel::runtime::testing {

using namespace std::chrono_literals;

// The code of the Failure `f` throws, "none" when it returns, "other" for any other exception.
template <class F>
std::string failure_code_of(F&& f) {
  try {
    std::invoke(std::forward<F>(f));
    return "none";
  } catch (const Failure& failure) { return failure.code(); } catch (...) {
    return "other";
  }
}

// Runs a coroutine (a callable returning an awaitable) on the runtime and waits for its result.
template <class F>
auto run(Runtime& runtime, F work) {
  return runtime.spawn(std::move(work)).join_blocking();
}

using quorvel::testing::eventually;

// Suspends the calling coroutine for `d` (lets other coroutines reach their waits).
inline asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel::runtime::testing
