// The asynchronous runtime: one io_context run by a few worker threads, and the blocking pool
// beside it. Everything asynchronous is a coroutine on executor(). Construct and destroy it on one
// thread that is not one of its own; the other members are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::runtime {

struct RuntimeLimits {
  std::size_t worker_threads = 4;
  BlockingPoolLimits blocking;
};

class Runtime {
 public:
  explicit Runtime(RuntimeLimits limits = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  BlockingPool& blocking_pool();

  // Starts `work` (an awaitable, or a callable returning one) on the runtime. See task.hpp.
  template <class Work>
  auto spawn(Work work) {
    return runtime::spawn(executor(), std::move(work));
  }

  // Stops the workers, lets running blocking jobs finish and joins every thread. Idempotent.
  // Coroutines still suspended are destroyed with the runtime (their tasks end "TASK_ABORTED"), so
  // whatever they use must outlive it.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// True on a worker thread of any Runtime.
bool on_runtime_worker();

}  // namespace quorvel::runtime
