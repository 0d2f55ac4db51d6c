// The thread and lock half of the kit contract (kit.h), once for every kit of this
// project: real OS threads and locks behind tagged handles, live counts, and failures a
// test can arm. Each kit's ThreadStart, ThreadWait and OsMutex* calls forward here and
// turn an Outcome into a status of their own.
#ifndef QUELBRIN_KIT_SUPPORT_KIT_THREADS_H
#define QUELBRIN_KIT_SUPPORT_KIT_THREADS_H

#include <cstdint>

#include "kit.h"

namespace kitsupport {

enum class Outcome {
    Ok,
    BadArgument,  // a null or foreign handle, a null function
    NoResource,   // the system could make no thread or lock, or a lock failed
};

// ThreadStart: on Windows the handle is a Win32 thread HANDLE.
Outcome StartThread(void** thread, KitThreadFunction fn, void* arg);
// ThreadWait, including the wait on one's own handle (released at once, no wait).
void WaitThread(void* thread);

Outcome CreateLock(void** lock);
Outcome Lock(void* lock);
Outcome Unlock(void* lock);
void CloseLock(void* lock);

// Handles made and not yet released.
int32_t LiveThreads();
int32_t LiveLocks();
// Threads whose function has not yet returned, and a wait until there are none.
int32_t RunningThreads();
void WaitThreadsReturned();

// Arms the nth StartThread or CreateLock from now (1 = the next) to fail with
// NoResource; 0 or less disarms it.
void FailThreadStart(int32_t nth);
void FailLockCreate(int32_t nth);
void ClearFailures();

}  // namespace kitsupport

#endif
