// Lock annotations that clang checks (-Wthread-safety, the thread-safety preset) and gcc ignores:
// a field says which lock guards it, a function which locks its caller must hold. The standard
// library's mutexes carry no annotations, so annotated state uses Mutex / SharedMutex and their
// scoped locks from here.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KIV_TSA(x) __attribute__((x))
#else
#define KIV_TSA(x)
#endif

#define CAPABILITY(x) KIV_TSA(capability(x))
#define SCOPED_CAPABILITY KIV_TSA(scoped_lockable)
#define GUARDED_BY(x) KIV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KIV_TSA(pt_guarded_by(x))
#define REQUIRES(...) KIV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KIV_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KIV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KIV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KIV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KIV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KIV_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KIV_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KIV_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KIV_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KIV_TSA(no_thread_safety_analysis)

namespace kiv {

// std::mutex with annotations.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// std::shared_mutex with annotations.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope; may let go of it for a while.
template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() RELEASE() {
    if (held_) m_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  M& m_;
  bool held_ = true;
};
template <class M>
Lock(M&) -> Lock<M>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() RELEASE() { m_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace kiv
