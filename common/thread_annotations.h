// Clang's thread-safety annotations, so the compiler checks the lock rules
// (-Wthread-safety). They compile to nothing under other compilers.
//
//   GUARDED_BY(mu)      a member that may be touched only with mu held
//   PT_GUARDED_BY(mu)   what a pointer member points at, likewise
//   REQUIRES(mu)        a function its caller must call with mu held
//   REQUIRES_SHARED(mu) ... with mu held at least in reader mode
//   EXCLUDES(mu)        a function that takes mu itself: not with mu held
//   ACQUIRED_BEFORE(mu) the lock order: this lock is taken before mu
#pragma once

#if defined(__clang__)
#define FW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) FW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) FW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) FW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) FW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) FW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) FW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) FW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) FW_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) FW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) FW_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) FW_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) FW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FW_THREAD_ANNOTATION(no_thread_safety_analysis)
