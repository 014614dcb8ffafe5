/*
 * Moves work onto the thread that runs the default GLib context. The job travels as a heap copy
 * that GLib frees through free_job, whether it ran at once or from the queue.
 */
#include "native/presentation/main_loop.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "base/mutex.hpp"

namespace quorvel::native {
namespace {

gboolean run_job(gpointer data) {
  // Nothing may unwind through the main loop's C frames.
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {}
  // Removes the source after one run; otherwise the job would repeat.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_loop(std::function<void()> job) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

void run_on_main_loop_sync(const std::function<void()>& job) {
  struct Waiter {
    Mutex mutex;
    ConditionVariable done_signal;
    bool done QV_GUARDED_BY(mutex) = false;
  };
  auto waiter = std::make_shared<Waiter>();
  // The job can be held by reference because the caller waits for it. The waiter is shared so that
  // its mutex outlives a caller that wakes and returns while this thread is still unlocking.
  run_on_main_loop([&job, waiter] {
    job();
    MutexLock lock(waiter->mutex);
    waiter->done = true;
    waiter->done_signal.notify_all();
  });
  MutexLock lock(waiter->mutex);
  // The flag also covers a job that ran inline: it is already set, so the wait ends at once.
  waiter->done_signal.wait(waiter->mutex, [&]() QV_REQUIRES(waiter->mutex) { return waiter->done; });
}

bool gtk_ready() {
  if (gdk_display_get_default() != nullptr) return true;
  // Opens the display named by DISPLAY; a later call tries again.
  return gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
}

}  // namespace quorvel::native
