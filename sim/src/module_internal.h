// What the parts of the simulated module share beyond module.h: one file per concern,
// module.cpp (construction and the acquisition model), module_commands.cpp (what each
// command does), module_transfers.cpp (transfers, their faults and the request log) and
// module_control.cpp (the control API's side of a module).
#ifndef QUELBRIN_SIM_MODULE_INTERNAL_H
#define QUELBRIN_SIM_MODULE_INTERNAL_H

#include <cstdint>

#include "quelbrin_sim.h"

namespace qsim {

constexpr uint32_t kFifo = QSIM_FIFO_SAMPLES;

// The counter 0, 1, ..., 65535, 0, ... as big-endian samples, long enough that a block of
// a full FIFO starting at any counter value is one contiguous run. Built once, shared by
// every module in always-full mode, never written again.
const uint8_t* CounterBytes();

// The sample rate a clock selection gives, or a negative value when the selection names
// no clock (the module then stores it and keeps its rate). `external` is the rate of the
// external clock input.
double ClockRate(uint8_t code, uint8_t value, uint8_t param, double external);

}  // namespace qsim

#endif
