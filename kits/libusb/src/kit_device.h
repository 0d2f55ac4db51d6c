// One module as the kit holds it: the libusb handle with interface 0 claimed, the
// transfers in flight on it, and whether it may still be used.
//
// Handle lifetime: the pointer the library holds (a KitDevice*) stays valid memory until
// WDU_Uninit, whatever happens to the module. A departed module's handle is closed, but
// its KitDevice stays and answers every call with QUSB_STATUS_DETACHED, so no call ever
// follows a dangling pointer. Each arrival therefore costs one small record until the kit
// closes.
#ifndef QUELBRIN_LIBUSB_KIT_DEVICE_H
#define QUELBRIN_LIBUSB_KIT_DEVICE_H

#include <libusb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kit.h"
#include "kit_wire.h"

namespace qusb {

// The module's two data pipes; the kit carries bytes and knows no command.
using quelbrin::wire::PIPE_IN;
using quelbrin::wire::PIPE_OUT;
constexpr int MODULE_INTERFACE = 0;

class KitDevice {
public:
    // Takes over an open handle whose interface is claimed; registers the device so that
    // the kit calls accept its address.
    KitDevice(libusb_device_handle* handle, libusb_device* device);
    ~KitDevice();  // unregisters; the handle must be closed already
    KitDevice(const KitDevice&) = delete;
    KitDevice& operator=(const KitDevice&) = delete;

    libusb_device* UsbDevice() const { return device_; }

    // The kit calls, for a handle that Find() accepted.
    KitStatus Transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                       uint32_t timeoutMs);
    KitStatus ClearHalt(uint8_t endpoint);

    // From now on every call fails with QUSB_STATUS_DETACHED; transfers in flight are
    // cancelled. Safe from any thread, any number of times.
    void Retire();
    // Retires, waits until no call uses the handle, releases the interface and closes it.
    void Close();

    // The live KitDevice at this address, or nullptr; keeps it from being destroyed until
    // the matching EndUse(). Fails when the device is retired.
    static KitStatus BeginUse(void* handle, KitDevice** device);
    void EndUse();

private:
    struct Flight;
    static void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer);
    // Cancels what is in flight with mutex_ released, so that no libusb lock is ever taken
    // under it; `lock` holds mutex_ on entry and on return.
    void RetireLocked(std::unique_lock<std::mutex>& lock);

    libusb_device_handle* handle_;
    libusb_device* device_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool retired_ = false;
    int users_ = 0;                             // calls under way on the handle
    std::vector<libusb_transfer*> inFlight_;    // submitted, callback not yet run
    int cancelling_ = 0;  // Retire() calls cancelling; no transfer is freed meanwhile
};

}  // namespace qusb

#endif
