/*
 * Opens and closes the library and tracks which modules are present. Quelbrin_Load builds the
 * locks and rings, registers the attach and detach handlers with the kit and publishes
 * driverHandle last; Quelbrin_Unload ends the workers, closes the kit and then frees that state.
 * In between, the handlers mark entries of slotTable present or absent, indexed by the ID the
 * module itself reports, and Guard hands present slots to the exports. The handlers change
 * presence under registryLock, while Guard and Quelbrin_Chk read it through atomics without a
 * lock.
 */
#include "library.h"

#include <new>

#include "kit_settings.h"
#include "protocol.h"
#include "sample_ring.h"

namespace quelbrin {

DeviceSlot slotTable[SLOT_COUNT];
std::atomic<void*> driverHandle{nullptr};

namespace {

KitLock registryLock;
KitEventTable eventTable;
KitMatchEntry matchTable[1];

constexpr uint32_t INIT_OPTIONS = 1;

// Overwrites handles and pointers without freeing them, so whatever they own must be released
// first, as ReleaseState does.
void ZeroSlot(DeviceSlot& slot) {
    slot.present.store(0, std::memory_order_relaxed);
    slot.device.store(nullptr, std::memory_order_relaxed);
    slot.deviceLock.handle = nullptr;
    slot.worker.store(nullptr, std::memory_order_relaxed);
    slot.running.store(0, std::memory_order_relaxed);
    slot.channelMode.store(0, std::memory_order_relaxed);
    slot.ring[0] = nullptr;
    slot.ring[1] = nullptr;
    slot.fillPercent[0].store(0, std::memory_order_relaxed);
    slot.fillPercent[1].store(0, std::memory_order_relaxed);
}

// Frees what Load created, in any state of completion; the table is zero afterwards.
void ReleaseState() {
    for (DeviceSlot& slot : slotTable) {
        // A null handle marks a lock that was not made, so a half-built table can be released too;
        // deleting a null ring does nothing.
        if (slot.deviceLock.handle != nullptr) {
            OsMutexClose(slot.deviceLock.handle);
        }
        delete slot.ring[0];
        delete slot.ring[1];
        ZeroSlot(slot);
    }
    if (registryLock.handle != nullptr) {
        OsMutexClose(registryLock.handle);
        registryLock.handle = nullptr;
    }
}

// A ring the slot can rely on: allocated, with its lock. Anything less fails the opening.
KitStatus CreateRing(SampleRing** ring) {
    SampleRing* created = new (std::nothrow) SampleRing();
    if (created == nullptr) {
        return QUELBRIN_STATUS_NO_MEMORY;
    }
    const KitStatus status = created->LockStatus();
    if (status != KIT_STATUS_SUCCESS) {
        delete created;
        return status;
    }
    *ring = created;
    return KIT_STATUS_SUCCESS;
}

// Stops at the first failure and leaves what was already made for the caller to release.
KitStatus CreateState() {
    KitStatus status = OsMutexCreate(&registryLock.handle);
    if (status != KIT_STATUS_SUCCESS) {
        registryLock.handle = nullptr;
        return status;
    }
    for (DeviceSlot& slot : slotTable) {
        status = OsMutexCreate(&slot.deviceLock.handle);
        if (status != KIT_STATUS_SUCCESS) {
            slot.deviceLock.handle = nullptr;
            return status;
        }
        for (SampleRing*& ring : slot.ring) {
            status = CreateRing(&ring);
            if (status != KIT_STATUS_SUCCESS) {
                return status;
            }
        }
    }
    return KIT_STATUS_SUCCESS;
}

}  // namespace

Result Guard(IdSlot idSlot, DeviceSlot** slot) {
    if (driverHandle.load(std::memory_order_acquire) == nullptr) {
        return ERR_NOT_LOADED;
    }
    // The slot is cut to a signed 16-bit ID: 0xFFFF becomes -1 and is refused, while 0x10003
    // becomes 3.
    const int16_t id = IdOf(idSlot);
    if (id < 0 || id >= SLOT_COUNT) {
        return ERR_ID;
    }
    // The acquire pairs with the release store in OnDeviceAttach, so a caller that sees the module
    // present also sees its device pointer.
    if (slotTable[id].present.load(std::memory_order_acquire) == 0) {
        return ERR_NO_DEVICE;
    }
    *slot = &slotTable[id];
    return ERR_NONE;
}

int32_t KIT_CALL OnDeviceAttach(void* device, void*, void*) {
    // The module's own slot is unknown until it reports its ID, so the query runs on a temporary
    // one.
    DeviceSlot probe;
    probe.device.store(device, std::memory_order_relaxed);
    if (OsMutexCreate(&probe.deviceLock.handle) != KIT_STATUS_SUCCESS) {
        return 0;
    }
    WDU_ResetPipe(device, PIPE_IN);
    uint8_t id = 0;
    const Result answered = QueryId(probe, &id);
    OsMutexClose(probe.deviceLock.handle);
    // The table has 16 slots; a module reporting a higher ID has nowhere to go.
    if (answered != ERR_NONE || id >= SLOT_COUNT) {
        return 0;
    }
    // A second module with the same ID replaces the first one's device pointer; detaching the
    // first then matches no slot.
    DeviceSlot& slot = slotTable[id];
    registryLock.Lock();
    slot.device.store(device, std::memory_order_release);
    slot.present.store(1, std::memory_order_release);
    registryLock.Unlock();
    return 1;
}

void KIT_CALL OnDeviceDetach(void* device, void*) {
    registryLock.Lock();
    for (DeviceSlot& slot : slotTable) {
        // A detached slot keeps its old device pointer, so the pointer alone does not prove a
        // match. Relaxed loads are enough because both handlers write under this lock.
        if (slot.present.load(std::memory_order_relaxed) != 0 &&
            slot.device.load(std::memory_order_relaxed) == device) {
            // The slot's lock and rings stay, ready for a module that attaches later under the
            // same ID.
            slot.present.store(0, std::memory_order_release);
        }
    }
    registryLock.Unlock();
}

}  // namespace quelbrin

using namespace quelbrin;

QUELBRIN_EXPORT uint32_t QUELBRIN_CALL Quelbrin_Load(void) {
    // Opening twice would lose the open library's locks, rings and workers.
    if (driverHandle.load(std::memory_order_acquire) != nullptr) {
        return KIT_STATUS_SUCCESS;
    }
    for (DeviceSlot& slot : slotTable) {
        ZeroSlot(slot);
    }
    registryLock.handle = nullptr;
    // Must precede WDU_Init: once the handlers are registered, the kit can call OnDeviceAttach,
    // which takes registryLock.
    KitStatus status = CreateState();
    if (status != KIT_STATUS_SUCCESS) {
        ReleaseState();
        return status;
    }
    eventTable.attach = OnDeviceAttach;
    eventTable.detach = OnDeviceDetach;
    eventTable.powerChange = nullptr;
    eventTable.userData = nullptr;
    matchTable[0] = KitMatchEntry{MODULE_VENDOR_ID, MODULE_PRODUCT_ID, 0, 0, 0, 0, 0};
    void* driver = nullptr;
    status = WDU_Init(&driver, matchTable, 1, &eventTable, KIT_LICENSE, INIT_OPTIONS);
    if (status != KIT_STATUS_SUCCESS) {
        ReleaseState();
        return status;
    }
    driverHandle.store(driver, std::memory_order_release);
    return KIT_STATUS_SUCCESS;
}

QUELBRIN_EXPORT void QUELBRIN_CALL Quelbrin_Unload(void) {
    void* driver = driverHandle.load(std::memory_order_acquire);
    if (driver == nullptr) {
        return;
    }
    // The flags are all cleared before the first wait, so no worker is waited for while another
    // has yet to be told to stop.
    for (DeviceSlot& slot : slotTable) {
        slot.running.store(0, std::memory_order_release);
    }
    for (DeviceSlot& slot : slotTable) {
        void* worker = slot.worker.load(std::memory_order_acquire);
        if (worker != nullptr) {
            ThreadWait(worker);
            slot.worker.store(nullptr, std::memory_order_release);
        }
    }
    WDU_Uninit(driver);
    // Cleared before ReleaseState, so a later call gets ERR_NOT_LOADED instead of a slot whose
    // lock and rings are gone.
    driverHandle.store(nullptr, std::memory_order_release);
    ReleaseState();
}

// Makes the same three checks as Guard, but an ID out of range gives ERR_PARAM here, not ERR_ID.
// It reads the table and exchanges nothing with the module.
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Chk(IdSlot Id) {
    if (driverHandle.load(std::memory_order_acquire) == nullptr) {
        return ERR_NOT_LOADED;
    }
    const int16_t id = IdOf(Id);
    if (id < 0 || id >= SLOT_COUNT) {
        return ERR_PARAM;
    }
    return slotTable[id].present.load(std::memory_order_acquire) != 0 ? ERR_NONE : ERR_NO_DEVICE;
}
