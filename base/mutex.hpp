// A mutex that clang's thread-safety analysis (-Wthread-safety) knows: members it guards and
// functions that must run while it is held say so in their declarations, and the compiler checks
// every caller. std::mutex of libstdc++ carries no such annotations, so the analysis sees only this.
// Any thread; the usual mutex rules apply.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(m) QV_THREAD_ANNOTATION(guarded_by(m))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_LOCK_RETURNED(x) QV_THREAD_ANNOTATION(lock_returned(x))
// For a body the analysis cannot follow (a hold adopted from the caller or handed back to it);
// its callers are still checked against the function's declaration.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorvel {

class QV_CAPABILITY("mutex") Mutex {
 public:
  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for its scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a hold the caller already has (after a successful try_lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) QV_REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() QV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quorvel
