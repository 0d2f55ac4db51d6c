// The kit's threads and locks: the shared kit support, with this kit's statuses.
#include "kit.h"
#include "kit_threads.h"
#include "quelbrin_libusb_kit.h"

namespace {

KitStatus StatusOf(kitsupport::Outcome outcome) {
    switch (outcome) {
        case kitsupport::Outcome::Ok:
            return KIT_STATUS_SUCCESS;
        case kitsupport::Outcome::BadArgument:
            return QUSB_STATUS_INVALID_ARGUMENT;
        default:
            return QUSB_STATUS_NO_RESOURCE;
    }
}

}  // namespace

extern "C" {

KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg) {
    return StatusOf(kitsupport::StartThread(thread, fn, arg));
}

KIT_API void KIT_CALL ThreadWait(void* thread) { kitsupport::WaitThread(thread); }

KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex) {
    return StatusOf(kitsupport::CreateLock(mutex));
}

KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex) { return StatusOf(kitsupport::Lock(mutex)); }

KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex) {
    return StatusOf(kitsupport::Unlock(mutex));
}

KIT_API void KIT_CALL OsMutexClose(void* mutex) { kitsupport::CloseLock(mutex); }

}  // extern "C"
