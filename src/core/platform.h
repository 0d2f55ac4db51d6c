// The few operating-system calls the library makes outside the kit.
#ifndef QUELBRIN_CORE_PLATFORM_H
#define QUELBRIN_CORE_PLATFORM_H

namespace quelbrin {

// The worker's idle pause: 1 ms.
void IdlePause();

// Raises a kit thread to time-critical priority where the platform has one to give.
void RaiseToTimeCritical(void* thread);

}  // namespace quelbrin

#endif
