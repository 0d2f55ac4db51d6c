// The six thread and lock calls of the kit contract (ThreadStart, ThreadWait, OsMutex*),
// defined once over kit_threads for every kit that links kit_calls. A kit gives only its
// hook: the statuses it answers a refused or failed call with, and a note of each refused
// call if it keeps a count of them.
#ifndef QUELBRIN_KIT_SUPPORT_KIT_CALLS_H
#define QUELBRIN_KIT_SUPPORT_KIT_CALLS_H

#include "kit.h"

namespace kitsupport {

struct KitHook {
    KitStatus badArgument;  // a null or foreign handle, a null function
    KitStatus noResource;   // the system could make no thread or lock, or a lock failed
    // Called for each refused call, before it returns: a bad argument, or a null handle
    // given to ThreadWait or OsMutexClose. May be null.
    void (*refused)();
};

// Defined by each kit, once, with constant values (read from the kit's first call on).
extern const KitHook kitHook;

}  // namespace kitsupport

#endif
