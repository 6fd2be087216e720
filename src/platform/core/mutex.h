#pragma once
// std::mutex and std::shared_mutex with the thread-safety annotations, so
// that clang's -Wthread-safety checks every TOLVANE_GUARDED_BY member
// against the locks taken. They cost nothing over the standard types.

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/core/duration.h"
#include "platform/core/thread_annotations.h"

namespace tolvane {

class TOLVANE_CAPABILITY("mutex") Mutex {
 public:
  void lock() TOLVANE_ACQUIRE() { m.lock(); }
  void unlock() TOLVANE_RELEASE() { m.unlock(); }
  bool try_lock() TOLVANE_TRY_ACQUIRE(true) { return m.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m;
};

// Holds a Mutex for its scope, and waits on a condition variable with it.
class TOLVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TOLVANE_ACQUIRE(mu) : lock(mu.m) {}
  ~MutexLock() TOLVANE_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The mutex is let go while waiting and held again when the wait ends,
  // so to the analysis it stays held throughout; the predicate runs with it
  // held.
  template <class Pred>
  void wait(std::condition_variable& cv, Pred ready) {
    cv.wait(lock, std::move(ready));
  }
  // True when ready() held before d ran out.
  template <class Pred>
  bool waitFor(std::condition_variable& cv, Duration d, Pred ready) {
    return cv.wait_for(lock, d, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock;
};

class TOLVANE_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() TOLVANE_ACQUIRE() { m.lock(); }
  void unlock() TOLVANE_RELEASE() { m.unlock(); }
  void lock_shared() TOLVANE_ACQUIRE_SHARED() { m.lock_shared(); }
  void unlock_shared() TOLVANE_RELEASE_SHARED() { m.unlock_shared(); }

 private:
  std::shared_mutex m;
};

class TOLVANE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TOLVANE_ACQUIRE(mu) : held(mu) { held.lock(); }
  ~WriterLock() TOLVANE_RELEASE() { held.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& held;
};

class TOLVANE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TOLVANE_ACQUIRE_SHARED(mu) : held(mu) { held.lock_shared(); }
  ~ReaderLock() TOLVANE_RELEASE() { held.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& held;
};

}  // namespace tolvane
