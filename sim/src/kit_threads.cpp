// The kit's threads and locks: the shared kit calls with the simulated kit's statuses, and
// its control API's counts and armed failures.
#include "bus.h"
#include "kit_calls.h"
#include "kit_threads.h"
#include "quelbrin_sim.h"

const kitsupport::KitHook kitsupport::kitHook = {QSIM_STATUS_ERROR, QSIM_STATUS_NO_RESOURCE,
                                                 nullptr};

void qsim::ClearKitFailures() { kitsupport::ClearFailures(); }

extern "C" {

QSIM_API void qsim_fail_mutex_create(int32_t nth) { kitsupport::FailLockCreate(nth); }
QSIM_API void qsim_fail_thread_start(int32_t nth) { kitsupport::FailThreadStart(nth); }
QSIM_API int32_t qsim_live_mutexes(void) { return kitsupport::LiveLocks(); }
QSIM_API int32_t qsim_live_threads(void) { return kitsupport::LiveThreads(); }

}  // extern "C"
