/*
 * Collects jobs under a mutex and runs them in batches from a GLib source. post_main adds a source
 * only when none is pending, run_queued takes the whole queue and runs it unlocked, and stop
 * closes the queue for good.
 */
#include "shell/glib_main_thread.hpp"

#include <glib.h>

#include "base/failure.hpp"
#include "base/log.hpp"

namespace quorvel::shell {

GlibMainThread::GlibMainThread() : main_(std::this_thread::get_id()) {}

GlibMainThread::~GlibMainThread() { stop(); }

void GlibMainThread::post_main(std::function<void()> job) {
  bool schedule = false;
  {
    MutexLock lock(mutex_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    // Three posts before a drain add one source: only the first finds the flag false.
    schedule = !std::exchange(scheduled_, true);
  }
  if (!schedule) return;
  // One source drains the queue; it keeps this executor alive until it has run.
  auto* keep = new std::shared_ptr<GlibMainThread>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain, keep,
                  [](gpointer data) { delete static_cast<std::shared_ptr<GlibMainThread>*>(data); });
}

int GlibMainThread::drain(void* self) {
  (*static_cast<std::shared_ptr<GlibMainThread>*>(self))->run_queued();
  return G_SOURCE_REMOVE;
}

void GlibMainThread::run_queued() {
  std::deque<std::function<void()>> jobs;
  {
    MutexLock lock(mutex_);
    // Cleared before the jobs run, so a job that posts another schedules a new source.
    scheduled_ = false;
    if (stopped_) return;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) {
    try {
      job();
    } catch (const std::exception& error) { log::error("main_thread_job_failure", {}, failure_code(error)); }
    // Releases the job's captures before the next job starts.
    job = nullptr;
  }
}

bool GlibMainThread::is_main_thread() const { return std::this_thread::get_id() == main_; }

void GlibMainThread::stop() {
  // Declared outside the lock, so captures are destroyed after its release and their destructors
  // may post without deadlock.
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
}

}  // namespace quorvel::shell
