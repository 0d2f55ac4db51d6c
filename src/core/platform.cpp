#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

namespace quelbrin {

#ifdef _WIN32

void IdlePause() { Sleep(1); }

void RaiseToTimeCritical(void* thread) {
    // The kit's thread handle is a Win32 thread handle; a refusal leaves normal priority.
    SetThreadPriority(static_cast<HANDLE>(thread), THREAD_PRIORITY_TIME_CRITICAL);
}

#else

void IdlePause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Real-time scheduling needs privileges an application rarely has; the worker keeps the
// priority it was started with.
void RaiseToTimeCritical(void*) {}

#endif

}  // namespace quelbrin
