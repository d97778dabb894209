// The locks of the daemon, in the form clang's thread-safety analysis reads:
// a mutex, a writer-preferring reader-writer lock, and scoped holders of
// each. Data a lock guards is declared GUARDED_BY it, functions that expect
// it held REQUIRES it, and each lock's place in the order is written where
// it is declared, with ACQUIRED_AFTER where both stand in one object. The
// whole order, outermost first:
//
//   hook (mount_state.lock) -> power (durability) -> record (data_record)
//     -> names (name_record) -> room (rule_set) -> shards (draw_counts)
//     -> take-downs (mount_users)
//
// A lock is only ever taken while holding locks that stand before it; the
// power and the room, the shards and the take-downs are each taken under the
// hook's lock alone, never under one another. An examination of the mount's
// users has a lock of its own, on a thread that holds no other. The
// clang build checks every path with -Wthread-safety -Wthread-safety-beta;
// other compilers see plain locks.
#pragma once

#include <pthread.h>

#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") mutex {
public:
    mutex() = default;
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY mutex_lock {
public:
    explicit mutex_lock(mutex &held) ACQUIRE(held) : held_(held) { held_.lock(); }
    ~mutex_lock() RELEASE() { held_.unlock(); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

private:
    mutex &held_;
};

// Writers go first: one waiting to take the lock alone is not kept waiting
// by readers that come after it.
class CAPABILITY("rw_lock") rw_lock {
public:
    rw_lock() = default;
    ~rw_lock() { pthread_rwlock_destroy(&lock_); }
    rw_lock(const rw_lock &) = delete;
    rw_lock &operator=(const rw_lock &) = delete;

    void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    void unlock() RELEASE_GENERIC() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

class SCOPED_CAPABILITY exclusive_lock {
public:
    explicit exclusive_lock(rw_lock &held) ACQUIRE(held) : held_(held) { held_.lock(); }
    ~exclusive_lock() RELEASE() { held_.unlock(); }
    exclusive_lock(const exclusive_lock &) = delete;
    exclusive_lock &operator=(const exclusive_lock &) = delete;

private:
    rw_lock &held_;
};

class SCOPED_CAPABILITY shared_lock {
public:
    explicit shared_lock(rw_lock &held) ACQUIRE_SHARED(held) : held_(held) { held_.lock_shared(); }
    ~shared_lock() RELEASE() { held_.unlock(); }
    shared_lock(const shared_lock &) = delete;
    shared_lock &operator=(const shared_lock &) = delete;

private:
    rw_lock &held_;
};
