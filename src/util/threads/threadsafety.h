// Capability attributes for clang's thread-safety analysis. They say which
// lock guards a member and which locks a function needs held or not held;
// `-Wthread-safety` then checks every access at compile time. On a compiler
// without the analysis (gcc) every macro expands to nothing.
#ifndef ZARNOCK_UTIL_THREADS_THREADSAFETY_H
#define ZARNOCK_UTIL_THREADS_THREADSAFETY_H

#if defined(__clang__)
#define ZARNOCK_TSA(x) __attribute__((x))
#else
#define ZARNOCK_TSA(x)
#endif

#define CAPABILITY(x) ZARNOCK_TSA(capability(x))
#define SCOPED_CAPABILITY ZARNOCK_TSA(scoped_lockable)
#define GUARDED_BY(x) ZARNOCK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZARNOCK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZARNOCK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZARNOCK_TSA(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) ZARNOCK_TSA(requires_capability(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) ZARNOCK_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ZARNOCK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZARNOCK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZARNOCK_TSA(try_acquire_capability(__VA_ARGS__))
//! The caller must not hold the lock. Written `EXCLUSIVE_LOCKS_REQUIRED(!m)`
//! the same rule becomes a negative capability that callers must prove.
#define LOCKS_EXCLUDED(...) ZARNOCK_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) ZARNOCK_TSA(assert_capability(__VA_ARGS__))
#define LOCK_RETURNED(x) ZARNOCK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZARNOCK_TSA(no_thread_safety_analysis)

#endif // ZARNOCK_UTIL_THREADS_THREADSAFETY_H
