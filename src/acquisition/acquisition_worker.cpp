#include "acquisition_worker.h"

#include <cstddef>
#include <new>

#include "platform.h"
#include "protocol.h"
#include "sample_ring.h"

namespace quelbrin {

WorkerScratch* CreateWorkerScratch(DeviceSlot* slot) {
    WorkerScratch* scratch = new (std::nothrow) WorkerScratch{slot, nullptr};
    if (scratch == nullptr) {
        return nullptr;
    }
    scratch->wire = new (std::nothrow) uint8_t[BlockBufferSize(MAX_BLOCK_SAMPLES)];
    if (scratch->wire == nullptr) {
        DestroyWorkerScratch(scratch);
        return nullptr;
    }
    return scratch;
}

void DestroyWorkerScratch(WorkerScratch* scratch) {
    if (scratch != nullptr) {
        delete[] scratch->wire;
        delete scratch;
    }
}

int32_t FillPercent(int32_t count) {
    const int64_t percent =
        (static_cast<int64_t>(count) * 100 + FULL_SCALE_SAMPLES / 2) / FULL_SCALE_SAMPLES;
    return percent > 100 ? 100 : static_cast<int32_t>(percent);
}

namespace {

// Reads one block of a channel and decodes it from the wire bytes straight into the
// ring's free space, in one pass. A failed read loses the samples the module counted for
// it, so it marks the ring as overflowed and ends the worker; false then. A block that
// ends in half a sample has lost that sample, and the ring says so too.
bool MoveBlock(WorkerScratch& scratch, uint8_t channel, int32_t waiting) {
    DeviceSlot& slot = *scratch.slot;
    int32_t block = waiting < MAX_BLOCK_SAMPLES ? waiting : MAX_BLOCK_SAMPLES;
    bool torn = false;
    if (ReceiveBlock(slot, channel, &block, scratch.wire, &torn) != ERR_NONE) {
        slot.ring[channel]->MarkLost();
        return false;
    }
    const uint8_t* wire = scratch.wire;
    auto decode = [wire](int32_t offset, int32_t length, int32_t* dest) {
        DecodeSamples(wire + 2 * static_cast<size_t>(offset), length, dest);
    };
    slot.ring[channel]->PushFrom(block, decode);
    if (torn) {
        slot.ring[channel]->MarkLost();
    }
    return true;
}

void RunCycles(WorkerScratch& scratch) {
    DeviceSlot& slot = *scratch.slot;
    int32_t recent0 = 0;
    int32_t recent1 = 0;
    do {
        if (recent0 < IDLE_THRESHOLD && recent1 < IDLE_THRESHOLD) {
            IdlePause();
        }
        uint8_t flags = 0;
        int32_t c0 = 0;
        int32_t c1 = 0;
        if (QueryStatus(slot, &flags, &c0, &c1) != ERR_NONE) {
            return;
        }
        recent0 = c0;
        recent1 = c1;
        slot.fillPercent[0].store(FillPercent(c0), std::memory_order_release);
        slot.fillPercent[1].store(
            slot.channelMode.load(std::memory_order_acquire) != 0 ? 0 : FillPercent(c1),
            std::memory_order_release);
        if (c0 != 0 && !MoveBlock(scratch, 0, c0)) {
            return;
        }
        if (slot.channelMode.load(std::memory_order_acquire) == 0) {
            if (QueryStatus(slot, &flags, &c0, &c1) != ERR_NONE) {
                return;
            }
            recent0 = c0;
            recent1 = c1;
            if (c1 != 0 && !MoveBlock(scratch, 1, c1)) {
                return;
            }
        }
    } while (slot.running.load(std::memory_order_acquire) != 0);
}

}  // namespace

void KIT_CALL AcquisitionWorker(void* argument) {
    WorkerScratch* scratch = static_cast<WorkerScratch*>(argument);
    RunCycles(*scratch);
    DestroyWorkerScratch(scratch);
}

}  // namespace quelbrin
