// Clang's thread-safety annotations, so that "this field is guarded by that
// lock" is a fact the compiler checks rather than a comment: clang-tidy runs
// with -Wthread-safety (scripts/tidy.sh), and a guarded field touched
// without its lock fails it. Other compilers see nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Add() EXCLUDES(mu_);             // takes mu_ itself
//   void AddLocked() REQUIRES(mu_);       // the caller holds mu_
#pragma once

#if defined(__clang__)
#define SPACETALLY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SPACETALLY_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SPACETALLY_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SPACETALLY_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SPACETALLY_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SPACETALLY_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) SPACETALLY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SPACETALLY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) SPACETALLY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SPACETALLY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SPACETALLY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) SPACETALLY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SPACETALLY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) SPACETALLY_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SPACETALLY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SPACETALLY_THREAD_ANNOTATION(no_thread_safety_analysis)
