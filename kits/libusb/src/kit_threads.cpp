// The kit's threads and locks: plain standard threads and mutexes behind opaque handles.
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "kit.h"
#include "quelbrin_libusb_kit.h"

namespace {

constexpr uint32_t MUTEX_MAGIC = 0x51554D58u;  // "QUMX"

struct KitMutex {
    uint32_t magic = MUTEX_MAGIC;
    std::mutex mutex;
};

// A handle that is not a live lock of this kit is refused rather than followed.
KitMutex* AsMutex(void* handle) {
    auto* m = static_cast<KitMutex*>(handle);
    return m != nullptr && m->magic == MUTEX_MAGIC ? m : nullptr;
}

}  // namespace

extern "C" {

KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg) {
    if (thread == nullptr || fn == nullptr) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    try {
        *thread = new std::thread([fn, arg] { fn(arg); });
    } catch (...) {  // std::bad_alloc, or std::system_error when no thread can be made
        return QUSB_STATUS_NO_RESOURCE;
    }
    return KIT_STATUS_SUCCESS;
}

KIT_API void KIT_CALL ThreadWait(void* thread) {
    auto* t = static_cast<std::thread*>(thread);
    if (t == nullptr) {
        return;
    }
    if (t->get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself; it lets go of its handle and runs on to its end.
        t->detach();
    } else if (t->joinable()) {
        t->join();
    }
    delete t;
}

KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex) {
    if (mutex == nullptr) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    KitMutex* m = new (std::nothrow) KitMutex;
    if (m == nullptr) {
        return QUSB_STATUS_NO_RESOURCE;
    }
    *mutex = m;
    return KIT_STATUS_SUCCESS;
}

KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (m == nullptr) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    try {
        m->mutex.lock();
    } catch (const std::system_error&) {
        return QUSB_STATUS_NO_RESOURCE;
    }
    return KIT_STATUS_SUCCESS;
}

KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (m == nullptr) {
        return QUSB_STATUS_INVALID_ARGUMENT;
    }
    m->mutex.unlock();
    return KIT_STATUS_SUCCESS;
}

KIT_API void KIT_CALL OsMutexClose(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (m == nullptr) {
        return;
    }
    delete m;
}

}  // extern "C"
