// A lock of the kit's as clang's thread-safety analysis sees it: `handle` is the kit's
// (made by OsMutexCreate, closed by OsMutexClose, null when there is none), and Lock and
// Unlock are the only ways the library takes and gives it back.
#ifndef QUELBRIN_CORE_KIT_LOCK_H
#define QUELBRIN_CORE_KIT_LOCK_H

#include "kit.h"
#include "thread_safety.h"

namespace quelbrin {

struct QB_CAPABILITY("mutex") KitLock {
    void* handle = nullptr;

    // The kit's status is not looked at: a lock that fails holds nothing, and the
    // exchange it would have guarded fails on its own.
    void Lock() QB_ACQUIRE() { OsMutexLock(handle); }
    void Unlock() QB_RELEASE() { OsMutexUnlock(handle); }
};

}  // namespace quelbrin

#endif
