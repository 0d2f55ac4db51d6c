// AcquisitionWorker: the thread that moves samples from one module into its slot's rings
// while an acquisition runs.
#ifndef QUELBRIN_ACQUISITION_ACQUISITION_WORKER_H
#define QUELBRIN_ACQUISITION_ACQUISITION_WORKER_H

#include <cstdint>

#include "kit.h"
#include "library.h"
#include "protocol.h"

namespace quelbrin {

constexpr int32_t FULL_SCALE_SAMPLES = 0x100000;  // a module count that is 100 percent
constexpr int32_t IDLE_THRESHOLD = 100;
constexpr int32_t SCRATCH_SAMPLES = 0x100000;

// The worker's buffers, obtained before its thread starts so that a shortage is reported
// by the start instead of leaving a worker without them; the worker frees them as it ends.
struct WorkerScratch {
    DeviceSlot* slot;
    int32_t* samples;  // SCRATCH_SAMPLES
    uint8_t* wire;     // BlockBufferSize(MAX_BLOCK_SAMPLES)
};

WorkerScratch* CreateWorkerScratch(DeviceSlot* slot);  // null when memory is short
void DestroyWorkerScratch(WorkerScratch* scratch);

// The module's count as a whole percentage of FULL_SCALE_SAMPLES, halves up, at most 100.
int32_t FillPercent(int32_t count);

// Thread function; its argument is a WorkerScratch whose slot it serves.
void KIT_CALL AcquisitionWorker(void* scratch);

}  // namespace quelbrin

#endif
