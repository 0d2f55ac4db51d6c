// Clang's thread-safety analysis: which lock guards what, and which functions take,
// release or need a lock, so that -Wthread-safety checks it at compile time. Other
// compilers see nothing.
#ifndef QUELBRIN_KIT_THREAD_SAFETY_H
#define QUELBRIN_KIT_THREAD_SAFETY_H

#if defined(__clang__)
#define QB_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QB_THREAD_ATTRIBUTE(x)
#endif

#define QB_CAPABILITY(x) QB_THREAD_ATTRIBUTE(capability(x))
#define QB_SCOPED_CAPABILITY QB_THREAD_ATTRIBUTE(scoped_lockable)
#define QB_GUARDED_BY(x) QB_THREAD_ATTRIBUTE(guarded_by(x))
#define QB_PT_GUARDED_BY(x) QB_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define QB_REQUIRES(...) QB_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define QB_ACQUIRE(...) QB_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define QB_RELEASE(...) QB_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define QB_EXCLUDES(...) QB_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define QB_RETURN_CAPABILITY(x) QB_THREAD_ATTRIBUTE(lock_returned(x))
// For code the analysis cannot follow; the reason goes beside it.
#define QB_NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
