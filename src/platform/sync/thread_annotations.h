// Lock annotations for clang's -Wthread-safety, and a mutex that carries them: members say
// which mutex guards them, functions which mutex they need, and clang checks every access.
// Other compilers see plain declarations. Mutex and MutexLock are safe to share between
// threads, as std::mutex is.
#pragma once

#include <mutex>

#if defined(__clang__)
#define SUNNY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUNNY_THREAD_ANNOTATION(x)
#endif

#define SUNNY_CAPABILITY(x) SUNNY_THREAD_ANNOTATION(capability(x))
#define SUNNY_SCOPED_CAPABILITY SUNNY_THREAD_ANNOTATION(scoped_lockable)
#define SUNNY_GUARDED_BY(x) SUNNY_THREAD_ANNOTATION(guarded_by(x))
#define SUNNY_REQUIRES(...) SUNNY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SUNNY_EXCLUDES(...) SUNNY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SUNNY_ACQUIRE(...) SUNNY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SUNNY_RELEASE(...) SUNNY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For a function whose access the analysis cannot follow; say why next to it.
#define SUNNY_NO_THREAD_SAFETY_ANALYSIS SUNNY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

// std::mutex with the annotations; usable with std::condition_variable_any.
class SUNNY_CAPABILITY("mutex") Mutex {
 public:
  void lock() SUNNY_ACQUIRE() { mutex_.lock(); }
  void unlock() SUNNY_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SUNNY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SUNNY_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() SUNNY_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace platform
