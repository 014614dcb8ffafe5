// The main-thread executor of both shells: jobs run in order by the GLib main loop of the thread that
// made this (the program's main thread). After stop() (the loop has ended) queued and later jobs are
// dropped unrun, so a waiter in run_main_sync wakes with "MAIN_THREAD_UNAVAILABLE" instead of waiting
// for a loop that will not run again. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "base/mutex.hpp"
#include "src/runtime/main_thread.hpp"

namespace quorvel::shell {

class GlibMainThread final : public runtime::MainThread, public std::enable_shared_from_this<GlibMainThread> {
 public:
  GlibMainThread();
  ~GlibMainThread() override;

  void post_main(std::function<void()> job) override;
  bool is_main_thread() const override;

  // Drops every queued job and refuses new ones. Call on the main thread once the loop has ended.
  void stop();

 private:
  static int drain(void* self);
  void run_queued();

  const std::thread::id main_;
  Mutex mutex_;
  std::deque<std::function<void()>> jobs_ QV_GUARDED_BY(mutex_);
  bool scheduled_ QV_GUARDED_BY(mutex_) = false;
  bool stopped_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace quorvel::shell
