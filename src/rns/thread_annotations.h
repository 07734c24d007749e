// Clang's thread-safety annotations for the stack, and mutexes the analysis understands. Shared
// state names the lock guarding it (GUARDED_BY) and functions the locks they need (REQUIRES) or
// take (ACQUIRE); a clang build with -Wthread-safety then checks every access. std::mutex carries
// no annotations in libstdc++, so annotated state is guarded by Mutex and locked with MutexLock;
// a condition variable waits on a MutexLock through std::condition_variable_any. Other compilers
// see plain code.
#pragma once

#include <mutex>

// Spelled token for token as in the Wrenlet copy (text/thread_annotations.h), so that a file may
// include both.
#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE__(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE__(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE__(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE__(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE__(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE__(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE__(release_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE__(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE__(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE__(no_thread_safety_analysis)

namespace rns {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: unlock() and lock() let a
// std::condition_variable_any wait on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// The stack lock as the analysis sees it. Every Transport has its own recursive lock (its
// mutex()), but links, resources and receipts reach it through references of their own, which
// the analysis cannot tell lead to the same Transport. So one capability, stack_lock, stands for
// "the lock of the Transport at hand": REQUIRES(stack_lock) asks the caller to hold the mutex() of
// the Transport the object belongs to. The analysis catches stack state touched with no stack
// lock held; that the lock held is the right Transport's stays the caller's care.
class CAPABILITY("mutex") StackCapability {};
inline StackCapability stack_lock;

// The recursive lock of one Transport: a thread holding it may take it again (a public method
// that locks, called from code that already holds it). lock() and unlock() stand for stack_lock,
// which their bodies cannot show the analysis.
class StackMutex {
 public:
  void lock() ACQUIRE(stack_lock) NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() RELEASE(stack_lock) NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a Transport's stack lock for its scope.
class SCOPED_CAPABILITY StackLock {
 public:
  // The analysis takes the declarations at their word: the bodies lock through StackMutex, which
  // it would count as a second holding of stack_lock.
  explicit StackLock(StackMutex& mu) ACQUIRE(stack_lock) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) { mu_.lock(); }
  ~StackLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

 private:
  StackMutex& mu_;
};

}  // namespace rns
