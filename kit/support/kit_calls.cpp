// The six thread and lock calls, the same in every kit but for the kit's hook.
#include "kit_calls.h"

#include "kit_threads.h"

namespace {

// The hook's callback is optional, so a kit that keeps no count leaves it null.
void Refused() {
    if (kitsupport::kitHook.refused != nullptr) {
        kitsupport::kitHook.refused();
    }
}

// Only BadArgument reaches the refused callback, and it does so before the status is returned; a
// lack of resources is a failure but not a refusal.
KitStatus StatusOf(kitsupport::Outcome outcome) {
    switch (outcome) {
        case kitsupport::Outcome::Ok:
            return KIT_STATUS_SUCCESS;
        case kitsupport::Outcome::BadArgument:
            Refused();
            return kitsupport::kitHook.badArgument;
        default:
            return kitsupport::kitHook.noResource;
    }
}

}  // namespace

extern "C" {

KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg) {
    return StatusOf(kitsupport::StartThread(thread, fn, arg));
}

KIT_API void KIT_CALL ThreadWait(void* thread) {
    // With no status to return, a null handle can be reported only through the hook. Control then
    // still goes on to WaitThread, which must therefore accept null.
    if (thread == nullptr) {
        Refused();
    }
    kitsupport::WaitThread(thread);
}

KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex) {
    return StatusOf(kitsupport::CreateLock(mutex));
}

KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex) {
    return StatusOf(kitsupport::Lock(mutex));
}

KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex) {
    return StatusOf(kitsupport::Unlock(mutex));
}

KIT_API void KIT_CALL OsMutexClose(void* mutex) {
    // As in ThreadWait, null is noted and still passed on.
    if (mutex == nullptr) {
        Refused();
    }
    kitsupport::CloseLock(mutex);
}

}  // extern "C"
