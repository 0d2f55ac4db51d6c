// The kit's threads and locks: the shared kit support, with the simulated kit's statuses
// and its control API's counts and armed failures.
#include "bus.h"
#include "kit.h"
#include "kit_threads.h"
#include "quelbrin_sim.h"

namespace {

KitStatus StatusOf(kitsupport::Outcome outcome) {
    switch (outcome) {
        case kitsupport::Outcome::Ok:
            return KIT_STATUS_SUCCESS;
        case kitsupport::Outcome::BadArgument:
            return QSIM_STATUS_ERROR;
        default:
            return QSIM_STATUS_NO_RESOURCE;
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

void qsim::ClearKitFailures() { kitsupport::ClearFailures(); }

extern "C" {

QSIM_API void qsim_fail_mutex_create(int32_t nth) { kitsupport::FailLockCreate(nth); }
QSIM_API void qsim_fail_thread_start(int32_t nth) { kitsupport::FailThreadStart(nth); }
QSIM_API int32_t qsim_live_mutexes(void) { return kitsupport::LiveLocks(); }
QSIM_API int32_t qsim_live_threads(void) { return kitsupport::LiveThreads(); }

}  // extern "C"
