// Library state: the table of 16 device slots, the open/closed state, the attach and
// detach handlers and the common guard every export with a device ID begins with.
#ifndef QUELBRIN_CORE_LIBRARY_H
#define QUELBRIN_CORE_LIBRARY_H

#include <atomic>
#include <cstdint>

#include "exports.h"
#include "kit.h"
#include "kit_lock.h"

namespace quelbrin {

class SampleRing;

constexpr int SLOT_COUNT = QUELBRIN_MAX_MODULES;

struct DeviceSlot {
    std::atomic<int32_t> present{0};
    std::atomic<void*> device{nullptr};
    KitLock deviceLock;  // held for each exchange with the module
    std::atomic<void*> worker{nullptr};
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> channelMode{0};
    SampleRing* ring[2] = {nullptr, nullptr};
    std::atomic<int32_t> fillPercent[2] = {{0}, {0}};
};

extern DeviceSlot slotTable[SLOT_COUNT];
extern std::atomic<void*> driverHandle;

// The common guard: library open, Id in range, module present. On ERR_NONE *slot is the
// module's slot. Takes no lock.
Result Guard(IdSlot id, DeviceSlot** slot);

int32_t KIT_CALL OnDeviceAttach(void* device, void* description, void* userData);
void KIT_CALL OnDeviceDetach(void* device, void* userData);

}  // namespace quelbrin

#endif
