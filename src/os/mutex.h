// A mutex and a condition variable whose use the compiler checks: clang's
// -Wthread-safety knows what each guards (GUARDED_BY on a field), which
// functions need it held (REQUIRES) or must not hold it (EXCLUDES), and
// fails the build where a guarded field is touched without its lock. Other
// compilers see plain std::mutex and std::condition_variable. Not
// re-entrant. Conditions are waited for in a loop the analysis can follow:
//
//   MutexLock hold(&mutex_);
//   while (queue_.empty()) ready_.wait(mutex_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TESSARIL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARIL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESSARIL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESSARIL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSARIL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESSARIL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) \
  TESSARIL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSARIL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TESSARIL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSARIL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESSARIL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  TESSARIL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tessaril::os {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that the caller holds it, where it cannot see so.
  void assertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` for its own lifetime; `unlock` and `lock` let go of it for
// a while and take it back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_->lock();
  }
  ~MutexLock() RELEASE() {
    if (held_) mutex_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mutex_->unlock();
  }
  void lock() ACQUIRE() {
    mutex_->lock();
    held_ = true;
  }

 private:
  Mutex* const mutex_;
  bool held_ = true;
};

// Waits for a change that another thread makes under a mutex and then
// signals. The waiter names the mutex it holds, so that the analysis checks
// it. Spurious wake-ups happen: callers wait in a loop.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False once `deadline` has passed.
  bool waitUntil(Mutex& mutex, Clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    const bool early =
        cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return early;
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tessaril::os
