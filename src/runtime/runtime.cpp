/*
 * Runs one io_context on a set of worker threads, with the blocking pool registered as a service
 * of that context. A work guard keeps idle workers inside run(), and a thread-local flag marks
 * them for assert_may_block(). Shutdown stops the context and joins the workers before it shuts
 * down the pool.
 */
#include "src/runtime/runtime.hpp"

#include <algorithm>
#include <cassert>
#include <exception>

#include "base/failure.hpp"
#include "base/log.hpp"

namespace quorvel::runtime {
namespace {

thread_local bool t_runtime_worker = false;

}  // namespace

bool on_runtime_worker() { return t_runtime_worker; }

void assert_may_block() { assert(!t_runtime_worker && "a blocking wait on a runtime worker thread"); }

Runtime::Runtime(RuntimeLimits limits)
    : context_(static_cast<int>(std::max<std::size_t>(limits.worker_threads, 1))),
      keep_running_(asio::make_work_guard(context_)) {
  asio::make_service<BlockingPool>(context_, limits.blocking);
  // At least one worker starts: a limit of 0 gives 1.
  for (std::size_t i = 0; i < std::max<std::size_t>(limits.worker_threads, 1); ++i) {
    workers_.emplace_back([this] {
      t_runtime_worker = true;
      for (;;) {
        try {
          // After an exception, run() can be entered again without restarting the context.
          context_.run();
          return;
        } catch (const std::exception& error) {
          // A handler let an exception escape; the loop goes on for everyone else.
          log::error("runtime_handler_failure", {}, failure_code(error));
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

BlockingPool& Runtime::blocking_pool() { return asio::use_service<BlockingPool>(context_); }

void Runtime::shutdown() {
  if (stopped_) return;
  // Set first, so the destructor's call after an explicit shutdown() returns at once.
  stopped_ = true;
  keep_running_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  blocking_pool().shutdown();
}

}  // namespace quorvel::runtime
