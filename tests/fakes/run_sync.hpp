// Runs one coroutine to completion on a private io_context with `threads` threads and gives its
// result (or rethrows its exception). For tests only.
#pragma once

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvel::fakes {

template <class T>
T run_sync(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context io(threads);
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : extra) thread.join();
  return result.get();
}

}  // namespace quorvel::fakes
