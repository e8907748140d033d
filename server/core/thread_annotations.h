// Clang's thread-safety attributes under short names. The check build (TL_THREAD_SAFETY) turns
// their findings into errors; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TL_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (`Mutex`).
#define CAPABILITY(name) TL_THREAD_ATTRIBUTE(capability(name))
// An RAII guard: its constructor takes a lock and its destructor lets it go.
#define SCOPED_CAPABILITY TL_THREAD_ATTRIBUTE(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) TL_THREAD_ATTRIBUTE(guarded_by(x))
// What the pointer field points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) TL_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The caller holds the lock (functions named *Locked).
#define REQUIRES(...) TL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes the lock and returns with it held / lets go of a held lock.
#define ACQUIRE(...) TL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the first argument (then the locks, if not `this`).
#define TRY_ACQUIRE(...) TL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function takes the lock itself: the caller must not hold it.
#define EXCLUDES(...) TL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns (a reference to) this lock.
#define RETURN_CAPABILITY(x) TL_THREAD_ATTRIBUTE(lock_returned(x))
// For a correct pattern the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ATTRIBUTE(no_thread_safety_analysis)
