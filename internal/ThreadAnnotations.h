// SPDX-License-Identifier: MIT
// Clang's thread-safety attributes, so that "the caller holds the lock" is
// checked by the compiler (clang++ -Wthread-safety) instead of written as
// prose. Other compilers see nothing. Internal: no installed header uses it.
#pragma once

#if defined(__clang__)
#define TAMSU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAMSU_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define TAMSU_CAPABILITY(x) TAMSU_THREAD_ANNOTATION(capability(x))
// A type whose object holds a lock for its lifetime.
#define TAMSU_SCOPED_CAPABILITY TAMSU_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while the lock is held.
#define TAMSU_GUARDED_BY(x) TAMSU_THREAD_ANNOTATION(guarded_by(x))
// A function called only while the lock is held.
#define TAMSU_REQUIRES(...) TAMSU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only while the lock is not held (it takes it).
#define TAMSU_EXCLUDES(...) TAMSU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock and returns with it held.
#define TAMSU_ACQUIRE(...) TAMSU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases a lock held on entry.
#define TAMSU_RELEASE(...) TAMSU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define TAMSU_TRY_ACQUIRE(...) TAMSU_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis leaves alone; say why where it is used.
#define TAMSU_NO_THREAD_SAFETY_ANALYSIS TAMSU_THREAD_ANNOTATION(no_thread_safety_analysis)
