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

// The worker's transfer buffer, obtained before its thread starts so that a shortage is
// reported by the start instead of leaving a worker without it; the worker frees it as it
// ends. Blocks are decoded from it straight into the rings, so no sample array is needed.
struct WorkerScratch {
    DeviceSlot* slot;
    uint8_t* wire;  // BlockBufferSize(MAX_BLOCK_SAMPLES)
};

WorkerScratch* CreateWorkerScratch(DeviceSlot* slot);  // null when memory is short
void DestroyWorkerScratch(WorkerScratch* scratch);

// The module's count as a whole percentage of FULL_SCALE_SAMPLES, halves up, at most 100.
int32_t FillPercent(int32_t count);

// Thread function; its argument is a WorkerScratch whose slot it serves.
void KIT_CALL AcquisitionWorker(void* scratch);

}  // namespace quelbrin

#endif
