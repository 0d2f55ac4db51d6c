// The library's two operating-system calls, for fuzzing: the worker's idle pause only
// yields, so that an input's few worker cycles cost microseconds instead of milliseconds.
#include <thread>

#include "platform.h"

namespace quelbrin {

void IdlePause() { std::this_thread::yield(); }

void RaiseToTimeCritical(void*) {}

}  // namespace quelbrin
