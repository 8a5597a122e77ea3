// Lock annotations for clang's -Wthread-safety, and a mutex that carries them: members say
// which mutex guards them, functions which mutex they need, and clang checks every access.
// Other compilers see plain declarations.
#pragma once

#include <mutex>

#if defined(__clang__)
#define SUNNY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUNNY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SUNNY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SUNNY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SUNNY_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) SUNNY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SUNNY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SUNNY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SUNNY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace http {

// std::mutex with the annotations; usable with std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace http
