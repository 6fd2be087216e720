#pragma once
// Lock rules the compiler checks. With clang and -Wthread-safety, a member
// marked TOLVANE_GUARDED_BY(mu) may only be touched while mu is held, and a
// function marked TOLVANE_REQUIRES(mu) only called with it held; other
// compilers see nothing. The capabilities themselves are the Mutex and
// SharedMutex of platform/core/mutex.h: std::mutex carries no annotations.

#if defined(__clang__)
#define TOLVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVANE_THREAD_ANNOTATION(x)
#endif

#define TOLVANE_CAPABILITY(name) TOLVANE_THREAD_ANNOTATION(capability(name))
#define TOLVANE_SCOPED_CAPABILITY TOLVANE_THREAD_ANNOTATION(scoped_lockable)
#define TOLVANE_GUARDED_BY(x) TOLVANE_THREAD_ANNOTATION(guarded_by(x))
#define TOLVANE_PT_GUARDED_BY(x) TOLVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define TOLVANE_REQUIRES(...) TOLVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOLVANE_REQUIRES_SHARED(...) TOLVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TOLVANE_ACQUIRE(...) TOLVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOLVANE_ACQUIRE_SHARED(...) TOLVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TOLVANE_RELEASE(...) TOLVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOLVANE_RELEASE_SHARED(...) TOLVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TOLVANE_RELEASE_GENERIC(...) TOLVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TOLVANE_TRY_ACQUIRE(...) TOLVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TOLVANE_EXCLUDES(...) TOLVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOLVANE_RETURN_CAPABILITY(x) TOLVANE_THREAD_ANNOTATION(lock_returned(x))
#define TOLVANE_NO_THREAD_SAFETY_ANALYSIS TOLVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
