// A mutex that clang's thread-safety analysis (-Wthread-safety) knows, its scoped hold and the
// condition variable waited on with it: members it guards and functions that must run while it is
// held say so in their declarations, and the compiler checks every caller. std::mutex of libstdc++
// carries no such annotations, so the analysis sees only this. Any thread; the usual mutex rules apply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(m) QV_THREAD_ANNOTATION(guarded_by(m))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_REQUIRES_SHARED(...) QV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QV_RELEASE_SHARED(...) QV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_LOCK_RETURNED(x) QV_THREAD_ANNOTATION(lock_returned(x))
// A function that checks at run time that the capability is held, and tells the analysis so.
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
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
  friend class ConditionVariable;
  std::mutex mutex_;
};

// A read/write mutex: shared holds for readers, an exclusive one for a writer (std::shared_lock and
// std::unique_lock hold it).
class QV_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() QV_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// A mutex the thread holding it may take again, each hold let go by an unlock of its own: for a lock
// held across a call that may come back into its owner (a handler, the core's callbacks). The
// analysis knows it as any other mutex, so a function it can see taking it twice takes a `_locked`
// variant instead.
class QV_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// A mutex whose taking can give up after a while (try_lock_for), for a holder that keeps checking
// whether it still wants it.
class QV_CAPABILITY("mutex") TimedMutex {
 public:
  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) QV_TRY_ACQUIRE(true) {
    return mutex_.try_lock_for(limit);
  }

 private:
  std::timed_mutex mutex_;
};

// Holds `mutex` for its scope; unlock() lets it go early and lock() takes it again.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over a hold the caller already has (after a successful try_lock).
  MutexLock(Mutex& mutex, std::adopt_lock_t) QV_REQUIRES(mutex) : mutex_(mutex) {}
  ~MutexLock() QV_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QV_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() QV_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Holds a RecursiveMutex for its scope.
class QV_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveMutexLock() QV_RELEASE() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

// Holds a TimedMutex for its scope, or takes over the caller's hold of it.
class QV_SCOPED_CAPABILITY TimedMutexLock {
 public:
  explicit TimedMutexLock(TimedMutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  TimedMutexLock(TimedMutex& mutex, std::adopt_lock_t) QV_REQUIRES(mutex) : mutex_(mutex) {}
  ~TimedMutexLock() QV_RELEASE() { mutex_.unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& mutex_;
};

// Holds a SharedMutex shared, as one of its readers, for its scope.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) QV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() QV_RELEASE() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex exclusively, as its writer, for its scope.
class QV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() QV_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// A condition variable waited on with its Mutex held (a MutexLock in scope); the wait lets the mutex
// go and holds it again before it returns. A predicate that reads what the mutex guards says so
// with QV_REQUIRES on the lambda.
class ConditionVariable {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mutex) QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    cv_.wait(hold.lock);
  }
  template <class Predicate>
  void wait(Mutex& mutex, Predicate ready) QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    cv_.wait(hold.lock, std::move(ready));
  }
  // False when `deadline` passed with `ready` still false.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
      QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    return cv_.wait_until(hold.lock, deadline, std::move(ready));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& limit, Predicate ready) QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    return cv_.wait_for(hold.lock, limit, std::move(ready));
  }
  // Without a predicate: std::cv_status::timeout once `limit` passed.
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& limit) QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    return cv_.wait_for(hold.lock, limit);
  }
  // Without a predicate: std::cv_status::timeout once `deadline` passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) QV_REQUIRES(mutex) {
    Adopted hold(mutex);
    return cv_.wait_until(hold.lock, deadline);
  }

 private:
  // The caller's hold seen as a std::unique_lock for the wait, and handed back on every exit.
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { (void)lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace quorvel
