// std::mutex as clang's thread-safety analysis sees it, for the kits' own state: Mutex is
// the capability that GUARDED_BY names, MutexLock holds it for a scope and waits on
// condition variables with it (the lock is held again whenever a wait returns).
#ifndef QUELBRIN_KIT_SUPPORT_ANNOTATED_MUTEX_H
#define QUELBRIN_KIT_SUPPORT_ANNOTATED_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_safety.h"

namespace kitsupport {

class QB_CAPABILITY("mutex") Mutex {
public:
    void Lock() QB_ACQUIRE() { mutex_.lock(); }
    void Unlock() QB_RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

class QB_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QB_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() QB_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the lock up for a stretch (to call out without it) and takes it back.
    void Unlock() QB_RELEASE() { lock_.unlock(); }
    void Lock() QB_ACQUIRE() { lock_.lock(); }

    // A predicate that reads guarded state says so: [&]() QB_REQUIRES(mutex) { ... }.
    template <typename Predicate>
    void Wait(std::condition_variable& cv, Predicate done) {
        cv.wait(lock_, done);
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> limit,
                 Predicate done) {
        return cv.wait_for(lock_, limit, done);
    }
    template <typename Clock, typename Duration>
    std::cv_status WaitUntil(std::condition_variable& cv,
                             std::chrono::time_point<Clock, Duration> until) {
        return cv.wait_until(lock_, until);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kitsupport

#endif
