/*
 * Runs blocking bulk transfers on top of libusb's asynchronous ones, so that another thread can
 * cut them short when the module goes away. BeginUse checks the handle against the registry and
 * counts the caller in; the caller then runs Transfer or ClearHalt and must finish with EndUse.
 * Transfer sleeps until OnTransferDone, run by whichever thread handles libusb events, marks its
 * flight done. Retire refuses new calls and cancels the flights, and Close also waits for the
 * count to reach zero before it gives the handle back.
 */
#include "kit_device.h"

#include <algorithm>
#include <unordered_set>

#include "kit_status.h"
#include "quelbrin_libusb_kit.h"

namespace qusb {

namespace {

// Every KitDevice alive, so that a call with any other address is refused before it is
// followed. Lock order: registryMutex, then a device's own mutex.
std::mutex registryMutex;
std::unordered_set<const void*> registry;

}  // namespace

// Lives on the stack of Transfer, which therefore must not return before the callback has set
// done.
struct KitDevice::Flight {
    KitDevice* device;
    bool done;
};

KitDevice::KitDevice(libusb_device_handle* handle, libusb_device* device)
    : handle_(handle), device_(libusb_ref_device(device)) {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.insert(this);
}

KitDevice::~KitDevice() {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.erase(this);
    }
    libusb_unref_device(device_);
}

KitStatus KitDevice::BeginUse(void* handle, KitDevice** device) {
    std::lock_guard<std::mutex> registryLock(registryMutex);
    if (handle == nullptr || registry.count(handle) == 0) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    auto* d = static_cast<KitDevice*>(handle);
    std::lock_guard<std::mutex> lock(d->mutex_);
    // Checked under the same mutex as the count: a call is either counted before retirement, and
    // Close waits for it, or refused here.
    if (d->retired_) {
        return QUSB_STATUS_DETACHED;
    }
    ++d->users_;
    *device = d;
    return KIT_STATUS_SUCCESS;
}

void KitDevice::EndUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    --users_;
    changed_.notify_all();
}

void LIBUSB_CALL KitDevice::OnTransferDone(libusb_transfer* transfer) {
    auto* flight = static_cast<Flight*>(transfer->user_data);
    KitDevice* d = flight->device;
    std::lock_guard<std::mutex> lock(d->mutex_);
    d->inFlight_.erase(std::remove(d->inFlight_.begin(), d->inFlight_.end(), transfer),
                       d->inFlight_.end());
    flight->done = true;
    d->changed_.notify_all();
}

KitStatus KitDevice::Transfer(uint8_t endpoint, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, uint32_t timeoutMs) {
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) {
        return QUSB_STATUS_NO_RESOURCE;
    }
    Flight flight{this, false};
    libusb_fill_bulk_transfer(transfer, handle_, endpoint, buffer, static_cast<int>(length),
                              OnTransferDone, &flight, timeoutMs);
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        if (submitted == LIBUSB_ERROR_NO_DEVICE) {
            Retire();
        }
        return FromError(submitted);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The callback may have run before the lock was taken; adding the transfer then would leave a
    // pointer in the list that nothing removes.
    if (!flight.done) {
        inFlight_.push_back(transfer);
        if (retired_) {
            // Retired between the caller's BeginUse and the submission: nobody else will
            // cancel this one.
            lock.unlock();
            libusb_cancel_transfer(transfer);
            lock.lock();
        }
    }
    // A retiring thread may still hold this pointer in its copy of the list, so done alone does
    // not allow the free below.
    changed_.wait(lock, [&] { return flight.done && cancelling_ == 0; });
    lock.unlock();
    const libusb_transfer_status status = transfer->status;
    const int moved = transfer->actual_length;
    libusb_free_transfer(transfer);
    *transferred = moved > 0 ? static_cast<uint32_t>(moved) : 0u;
    if (status == LIBUSB_TRANSFER_NO_DEVICE) {
        Retire();
    }
    return FromTransferStatus(status);
}

KitStatus KitDevice::ClearHalt(uint8_t endpoint) {
    const int result = libusb_clear_halt(handle_, endpoint);
    if (result == LIBUSB_ERROR_NO_DEVICE) {
        Retire();
    }
    return FromError(result);
}

void KitDevice::RetireLocked(std::unique_lock<std::mutex>& lock) {
    // Once retired, nothing new is submitted (a transfer that raced the retirement cancels
    // itself), so what was in flight has been cancelled already.
    if (retired_ || inFlight_.empty()) {
        retired_ = true;
        return;
    }
    retired_ = true;
    // A copy, because callbacks erase from inFlight_ while the mutex is released.
    const std::vector<libusb_transfer*> flying = inFlight_;
    ++cancelling_;
    lock.unlock();
    for (libusb_transfer* transfer : flying) {
        libusb_cancel_transfer(transfer);  // LIBUSB_ERROR_NOT_FOUND once it has finished
    }
    lock.lock();
    --cancelling_;
    changed_.notify_all();
}

void KitDevice::Retire() {
    std::unique_lock<std::mutex> lock(mutex_);
    RetireLocked(lock);
}

void KitDevice::Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    RetireLocked(lock);
    // Cancelled transfers end only through their callbacks, so libusb events must still be handled
    // by another thread during this wait.
    changed_.wait(lock, [&] { return users_ == 0; });
    libusb_device_handle* handle = handle_;
    // A second Close, as at teardown after a departure, finds null and releases nothing twice.
    handle_ = nullptr;
    lock.unlock();
    if (handle != nullptr) {
        libusb_release_interface(handle, MODULE_INTERFACE);  // fails harmlessly once unplugged
        libusb_close(handle);
    }
}

}  // namespace qusb
