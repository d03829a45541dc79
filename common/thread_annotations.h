// Lock annotations that clang's thread-safety analysis checks
// (-Wthread-safety): which lock guards a field, which routines need it held,
// which types are locks and which are scoped holds. Other compilers see
// nothing. Plain macros, no code.
#pragma once

#if defined(__clang__)
#define QB17_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB17_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define QB17_CAPABILITY(name) QB17_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define QB17_SCOPED_CAPABILITY QB17_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define QB17_GUARDED_BY(lock) QB17_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is used only with the lock held.
#define QB17_PT_GUARDED_BY(lock) QB17_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the lock.
#define QB17_REQUIRES(...) QB17_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The routine takes the lock and returns with it held.
#define QB17_ACQUIRE(...) QB17_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The routine releases the lock the caller held.
#define QB17_RELEASE(...) QB17_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller must not hold the lock.
#define QB17_EXCLUDES(...) QB17_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The routine answers a reference to the lock.
#define QB17_RETURN_CAPABILITY(lock) QB17_THREAD_ANNOTATION(lock_returned(lock))
// The analysis does not follow this routine; say why where it is used.
#define QB17_NO_THREAD_SAFETY_ANALYSIS QB17_THREAD_ANNOTATION(no_thread_safety_analysis)
