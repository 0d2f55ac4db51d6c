// The kit's driver: libusb context, match table, module arrivals and departures, and the
// threads that carry them. WDU_Init and WDU_Uninit, WDU_Transfer and WDU_ResetPipe.
//
// Threads of one open driver:
// - the USB thread handles libusb's events: transfer completions and hot-plug callbacks;
// - the event thread opens arriving modules, runs the attach and detach handlers, closes
//   departed modules and, without hot-plug, enumerates the bus periodically.
// The hot-plug callback only queues; every handler runs on the event thread, never on the
// caller's thread and never on libusb's.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit.h"
#include "kit_device.h"
#include "kit_status.h"
#include "quelbrin_libusb_kit.h"

namespace qusb {

namespace {

// Without hot-plug the bus is enumerated this often.
constexpr int DEFAULT_POLL_MS = 500;
// How long the USB thread waits for libusb at a time before it looks at its stop flag.
constexpr long USB_WAIT_US = 100000;
// Set to a number of milliseconds, this makes the kit enumerate periodically even where
// libusb offers hot-plug.
constexpr const char POLL_VARIABLE[] = "QUELBRIN_LIBUSB_POLL_MS";

bool Matches(const KitMatchEntry& e, const libusb_device_descriptor& device,
             const libusb_interface_descriptor* interface) {
    if (e.vendorId != device.idVendor || e.productId != device.idProduct) {
        return false;
    }
    if ((e.deviceClass != 0 && e.deviceClass != device.bDeviceClass) ||
        (e.deviceSubClass != 0 && e.deviceSubClass != device.bDeviceSubClass)) {
        return false;
    }
    if (e.interfaceClass == 0 && e.interfaceSubClass == 0 && e.interfaceProtocol == 0) {
        return true;
    }
    return interface != nullptr &&
           (e.interfaceClass == 0 || e.interfaceClass == interface->bInterfaceClass) &&
           (e.interfaceSubClass == 0 || e.interfaceSubClass == interface->bInterfaceSubClass) &&
           (e.interfaceProtocol == 0 || e.interfaceProtocol == interface->bInterfaceProtocol);
}

// Interface 0, first alternate setting, of the active configuration (or else the first).
const libusb_interface_descriptor* FindInterface(const libusb_config_descriptor* config) {
    if (config == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        if (interface.num_altsetting > 0 &&
            interface.altsetting[0].bInterfaceNumber == MODULE_INTERFACE) {
            return &interface.altsetting[0];
        }
    }
    return nullptr;
}

// A matching module the kit cannot use is worth a line: without it a missing udev rule
// looks like a missing module.
void Report(const QusbDeviceDescription& d, const char* step, int error) {
    std::fprintf(stderr, "quelbrin libusb kit: module %04x:%04x at %03u:%03u: %s: %s%s\n",
                 d.vendorId, d.productId, d.busNumber, d.deviceAddress, step,
                 libusb_strerror(static_cast<libusb_error>(error)),
                 error == LIBUSB_ERROR_ACCESS ? " (install the kit's udev rules)" : "");
}

int PollIntervalMs(libusb_context*) {
    if (const char* text = std::getenv(POLL_VARIABLE)) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && ms > 0 && ms <= 60000) {
            return static_cast<int>(ms);
        }
    }
    return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 ? 0 : DEFAULT_POLL_MS;
}

class Driver;

std::mutex driversMutex;
std::unordered_set<const void*> drivers;  // open drivers, so that Uninit refuses others

class Driver {
public:
    Driver(libusb_context* context, const KitMatchEntry* table, uint32_t count,
           const KitEventTable& events)
        : context_(context), match_(table, table + count), events_(events),
          pollMs_(PollIntervalMs(context)) {}

    KitStatus Start();
    void Uninit();

private:
    struct Event {
        bool arrival;
        libusb_device* device;  // referenced while queued
    };
    struct Offered {
        KitDevice* device;
        bool taken;  // the attach handler took it: a detach handler call is owed
    };

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device,
                                     libusb_hotplug_event event, void* self);
    void Queue(bool arrival, libusb_device* device);
    void RunUsb();
    void RunEvents();
    void Poll();
    void Arrive(libusb_device* device);
    void Depart(libusb_device* device);
    void Teardown();

    libusb_context* const context_;
    const std::vector<KitMatchEntry> match_;
    const KitEventTable events_;
    int pollMs_;  // 0: hot-plug callbacks tell arrivals and departures

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> queue_;
    bool stopping_ = false;
    bool closeOnEventThread_ = false;  // Uninit came from a handler
    std::unordered_map<libusb_device*, Offered> offered_;  // offered and not yet departed
    std::vector<std::unique_ptr<KitDevice>> devices_;      // every one made, until Uninit

    std::atomic<bool> usbStop_{false};
    std::thread usbThread_;
    std::thread eventThread_;
    bool hotplugRegistered_ = false;
    libusb_hotplug_callback_handle hotplug_{};
    std::vector<libusb_device*> seen_;  // periodic enumeration: the last list, referenced
};

KitStatus Driver::Start() {
    try {
        usbThread_ = std::thread(&Driver::RunUsb, this);
    } catch (...) {
        libusb_exit(context_);
        return QUSB_STATUS_NO_RESOURCE;
    }
    if (pollMs_ == 0) {
        // Modules already present arrive through the same callback, before this returns.
        const int registered = libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &Driver::OnHotplug, this, &hotplug_);
        if (registered == LIBUSB_SUCCESS) {
            hotplugRegistered_ = true;
        } else {
            pollMs_ = DEFAULT_POLL_MS;
        }
    }
    bool started = false;
    {
        // Under the lock, so that the thread (which takes it first) and a handler calling
        // Uninit find eventThread_ assigned.
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            eventThread_ = std::thread(&Driver::RunEvents, this);
            started = true;
        } catch (...) {
            stopping_ = true;
        }
    }
    if (!started) {
        Teardown();
        return QUSB_STATUS_NO_RESOURCE;
    }
    return KIT_STATUS_SUCCESS;
}

int LIBUSB_CALL Driver::OnHotplug(libusb_context*, libusb_device* device,
                                  libusb_hotplug_event event, void* self) {
    auto* driver = static_cast<Driver*>(self);
    const bool arrival = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    if (!arrival) {
        // Transfers on a departed module end now, not when the event thread gets there.
        KitDevice* gone = nullptr;
        {
            std::lock_guard<std::mutex> lock(driver->mutex_);
            auto it = driver->offered_.find(device);
            if (it != driver->offered_.end()) {
                gone = it->second.device;
            }
        }
        if (gone != nullptr) {
            gone->Retire();
        }
    }
    driver->Queue(arrival, device);
    return 0;  // stay registered
}

void Driver::Queue(bool arrival, libusb_device* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    try {
        queue_.push_back(Event{arrival, libusb_ref_device(device)});
    } catch (...) {
        libusb_unref_device(device);  // the arrival or departure is lost with the memory
        return;
    }
    wake_.notify_all();
}

void Driver::RunUsb() {
    while (!usbStop_.load(std::memory_order_acquire)) {
        timeval wait{0, USB_WAIT_US};
        libusb_handle_events_timeout_completed(context_, &wait, nullptr);
    }
}

void Driver::RunEvents() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto nextPoll = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (!queue_.empty()) {
            const Event e = queue_.front();
            queue_.pop_front();
            lock.unlock();
            if (e.arrival) {
                Arrive(e.device);
            } else {
                Depart(e.device);
            }
            libusb_unref_device(e.device);
            lock.lock();
        } else if (pollMs_ > 0 && std::chrono::steady_clock::now() >= nextPoll) {
            lock.unlock();
            Poll();
            lock.lock();
            nextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs_);
        } else if (pollMs_ > 0) {
            wake_.wait_until(lock, nextPoll);
        } else {
            wake_.wait(lock);
        }
    }
    const bool closeHere = closeOnEventThread_;
    lock.unlock();
    if (closeHere) {
        eventThread_.detach();
        Teardown();
        delete this;
    }
}

void Driver::Poll() {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context_, &list);
    if (n < 0) {
        return;
    }
    std::vector<libusb_device*> now(list, list + n);
    for (libusb_device* device : now) {
        if (std::find(seen_.begin(), seen_.end(), device) == seen_.end()) {
            Queue(true, device);
        }
    }
    for (libusb_device* device : seen_) {
        if (std::find(now.begin(), now.end(), device) == now.end()) {
            Queue(false, device);
        }
    }
    for (libusb_device* device : now) {
        libusb_ref_device(device);
    }
    for (libusb_device* device : seen_) {
        libusb_unref_device(device);
    }
    seen_.swap(now);
    libusb_free_device_list(list, 1);
}

void Driver::Arrive(libusb_device* device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offered_.count(device) != 0) {
            return;  // offered already; a second report of the same arrival
        }
    }
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(device, &dd) != LIBUSB_SUCCESS) {
        return;
    }
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) {
        config = nullptr;
        if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
            config = nullptr;
        }
    }
    const libusb_interface_descriptor* interface = FindInterface(config);
    QusbDeviceDescription description{};
    description.vendorId = dd.idVendor;
    description.productId = dd.idProduct;
    description.deviceClass = dd.bDeviceClass;
    description.deviceSubClass = dd.bDeviceSubClass;
    if (interface != nullptr) {
        description.interfaceClass = interface->bInterfaceClass;
        description.interfaceSubClass = interface->bInterfaceSubClass;
        description.interfaceProtocol = interface->bInterfaceProtocol;
    }
    description.busNumber = libusb_get_bus_number(device);
    description.deviceAddress = libusb_get_device_address(device);
    const bool matched = std::any_of(match_.begin(), match_.end(), [&](const KitMatchEntry& e) {
        return Matches(e, dd, interface);
    });
    libusb_free_config_descriptor(config);
    if (!matched) {
        return;
    }

    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device, &handle);
    if (result != LIBUSB_SUCCESS) {
        if (result != LIBUSB_ERROR_NO_DEVICE) {
            Report(description, "cannot open", result);
        }
        return;
    }
    // A kernel driver bound to the interface is detached for the claim, and bound again
    // when the interface is released.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    result = libusb_claim_interface(handle, MODULE_INTERFACE);
    if (result != LIBUSB_SUCCESS) {
        if (result != LIBUSB_ERROR_NO_DEVICE) {
            Report(description, "cannot claim interface 0", result);
        }
        libusb_close(handle);
        return;
    }

    KitDevice* kd = nullptr;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
        try {
            devices_.push_back(std::make_unique<KitDevice>(handle, device));
            kd = devices_.back().get();
            offered_.emplace(device, Offered{kd, false});
        } catch (...) {
            if (kd != nullptr) {
                devices_.pop_back();  // the record unregisters; the handle is still ours
            }
            kd = nullptr;
        }
    }
    if (kd == nullptr) {
        libusb_release_interface(handle, MODULE_INTERFACE);
        libusb_close(handle);
        return;
    }
    if (stopping) {
        kd->Close();
        return;
    }
    // The handle serves transfers inside the handler already.
    const int32_t taken = events_.attach(kd, &description, events_.userData);
    if (taken == 0) {
        kd->Close();
        return;  // stays offered: not offered again until it leaves and comes back
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = offered_.find(device);
    if (it != offered_.end()) {
        it->second.taken = true;
    }
}

void Driver::Depart(libusb_device* device) {
    Offered offered{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = offered_.find(device);
        if (it == offered_.end()) {
            return;
        }
        offered = it->second;
        offered_.erase(it);
    }
    offered.device->Retire();
    if (offered.taken && events_.detach != nullptr) {
        events_.detach(offered.device, events_.userData);
    }
    offered.device->Close();
}

void Driver::Uninit() {
    std::vector<KitDevice*> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        closeOnEventThread_ = std::this_thread::get_id() == eventThread_.get_id();
        for (const std::unique_ptr<KitDevice>& d : devices_) {
            open.push_back(d.get());
        }
        wake_.notify_all();
    }
    // A handler still running finds its transfers ending at once instead of at their
    // time-out.
    for (KitDevice* d : open) {
        d->Retire();
    }
    if (closeOnEventThread_) {
        return;  // the event thread closes the driver once the handler returns
    }
    if (eventThread_.joinable()) {
        eventThread_.join();
    }
    Teardown();
    delete this;
}

void Driver::Teardown() {
    if (hotplugRegistered_) {
        libusb_hotplug_deregister_callback(context_, hotplug_);
        hotplugRegistered_ = false;
    }
    std::deque<Event> queued;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued.swap(queue_);
    }
    for (const Event& e : queued) {
        libusb_unref_device(e.device);
    }
    // The USB thread still runs here: cancelled transfers need it to finish.
    for (const std::unique_ptr<KitDevice>& d : devices_) {
        d->Close();
    }
    usbStop_.store(true, std::memory_order_release);
    libusb_interrupt_event_handler(context_);
    if (usbThread_.joinable()) {
        usbThread_.join();
    }
    for (libusb_device* device : seen_) {
        libusb_unref_device(device);
    }
    seen_.clear();
    offered_.clear();
    devices_.clear();
    libusb_exit(context_);
}

}  // namespace

}  // namespace qusb

using qusb::KitDevice;

extern "C" {

KIT_API KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry* table, uint32_t count,
                                    KitEventTable* events, const char*, uint32_t) {
    if (driver == nullptr || events == nullptr || events->attach == nullptr ||
        (count > 0 && table == nullptr) || count > QUSB_MAX_MATCH_ENTRIES) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) {
        return QUSB_STATUS_UNAVAILABLE;
    }
    qusb::Driver* d = nullptr;
    try {
        d = new qusb::Driver(context, table, count, *events);
    } catch (...) {
        libusb_exit(context);
        return QUSB_STATUS_NO_RESOURCE;
    }
    {
        std::lock_guard<std::mutex> lock(qusb::driversMutex);
        try {
            qusb::drivers.insert(d);
        } catch (...) {
            delete d;
            libusb_exit(context);
            return QUSB_STATUS_NO_RESOURCE;
        }
    }
    // The handle is out before the first handler can run, so that a handler may use it.
    void* const before = *driver;
    *driver = d;
    const KitStatus status = d->Start();  // on failure its threads and context are gone
    if (status != KIT_STATUS_SUCCESS) {
        *driver = before;
        std::lock_guard<std::mutex> lock(qusb::driversMutex);
        qusb::drivers.erase(d);
        delete d;
        return status;
    }
    return KIT_STATUS_SUCCESS;
}

KIT_API void KIT_CALL WDU_Uninit(void* driver) {
    {
        std::lock_guard<std::mutex> lock(qusb::driversMutex);
        if (driver == nullptr || qusb::drivers.erase(driver) == 0) {
            return;  // not open: nothing to close
        }
    }
    static_cast<qusb::Driver*>(driver)->Uninit();
}

KIT_API KitStatus KIT_CALL WDU_Transfer(void* device, uint32_t pipe, uint32_t read, uint32_t,
                                        void* buffer, uint32_t length, uint32_t* transferred,
                                        uint8_t*, uint32_t timeoutMs) {
    if (transferred == nullptr) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    *transferred = 0;
    const bool out = pipe == qusb::PIPE_OUT && read == 0;
    const bool in = pipe == qusb::PIPE_IN && read != 0;
    if ((!out && !in) || (buffer == nullptr && length > 0) ||
        length > static_cast<uint32_t>(INT_MAX)) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    KitDevice* d = nullptr;
    KitStatus status = KitDevice::BeginUse(device, &d);
    if (status != KIT_STATUS_SUCCESS) {
        return status;
    }
    status = d->Transfer(static_cast<uint8_t>(pipe), static_cast<uint8_t*>(buffer), length,
                         transferred, timeoutMs);
    d->EndUse();
    return status;
}

KIT_API KitStatus KIT_CALL WDU_ResetPipe(void* device, uint32_t pipe) {
    if (pipe != qusb::PIPE_OUT && pipe != qusb::PIPE_IN) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    KitDevice* d = nullptr;
    KitStatus status = KitDevice::BeginUse(device, &d);
    if (status != KIT_STATUS_SUCCESS) {
        return status;
    }
    status = d->ClearHalt(static_cast<uint8_t>(pipe));
    d->EndUse();
    return status;
}

}  // extern "C"
