// The kit's threads and locks. On Windows a thread handle is a real Win32 HANDLE, since
// the library hands it to SetThreadPriority.
#include "kit.h"
#include "quelbrin_sim.h"
#include "bus.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <thread>
#endif

namespace {

std::atomic<int32_t> liveMutexes{0};
std::atomic<int32_t> liveThreads{0};
std::atomic<int32_t> mutexFailIn{0};  // 0: no failure armed; n: the nth call from now fails
std::atomic<int32_t> threadFailIn{0};

// Counts one call against an armed failure; true when this call is the one to fail.
bool InjectedFailure(std::atomic<int32_t>& countdown) {
    int32_t n = countdown.load();
    while (n > 0 && !countdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

constexpr uint32_t kMutexMagic = 0x4B4D5458u;

struct KitMutex {
    uint32_t magic = kMutexMagic;
    std::mutex mutex;
};

KitMutex* AsMutex(void* handle) {
    auto* m = static_cast<KitMutex*>(handle);
    return m && m->magic == kMutexMagic ? m : nullptr;
}

struct ThreadStartup {
    KitThreadFunction fn;
    void* arg;
};

#ifdef _WIN32
unsigned __stdcall ThreadEntry(void* p) {
    ThreadStartup start = *static_cast<ThreadStartup*>(p);
    delete static_cast<ThreadStartup*>(p);
    start.fn(start.arg);
    return 0;
}
#endif

}  // namespace

extern "C" {

KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg) {
    if (!thread || !fn)
        return QSIM_STATUS_ERROR;
    if (InjectedFailure(threadFailIn))
        return QSIM_STATUS_NO_RESOURCE;
#ifdef _WIN32
    auto* start = new (std::nothrow) ThreadStartup{fn, arg};
    if (!start)
        return QSIM_STATUS_NO_RESOURCE;
    uintptr_t h = _beginthreadex(nullptr, 0, ThreadEntry, start, 0, nullptr);
    if (h == 0) {
        delete start;
        return QSIM_STATUS_NO_RESOURCE;
    }
    *thread = reinterpret_cast<void*>(h);
#else
    std::thread* t = nullptr;
    try {
        t = new std::thread([fn, arg] { fn(arg); });
    } catch (...) {
        return QSIM_STATUS_NO_RESOURCE;
    }
    *thread = t;
#endif
    liveThreads.fetch_add(1);
    return KIT_STATUS_SUCCESS;
}

KIT_API void KIT_CALL ThreadWait(void* thread) {
    if (!thread)
        return;
#ifdef _WIN32
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread));
#else
    auto* t = static_cast<std::thread*>(thread);
    if (t->joinable())
        t->join();
    delete t;
#endif
    liveThreads.fetch_sub(1);
}

KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex) {
    if (!mutex)
        return QSIM_STATUS_ERROR;
    if (InjectedFailure(mutexFailIn))
        return QSIM_STATUS_NO_RESOURCE;
    auto* m = new (std::nothrow) KitMutex;
    if (!m)
        return QSIM_STATUS_NO_RESOURCE;
    *mutex = m;
    liveMutexes.fetch_add(1);
    return KIT_STATUS_SUCCESS;
}

KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (!m)
        return QSIM_STATUS_ERROR;
    m->mutex.lock();
    return KIT_STATUS_SUCCESS;
}

KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (!m)
        return QSIM_STATUS_ERROR;
    m->mutex.unlock();
    return KIT_STATUS_SUCCESS;
}

KIT_API void KIT_CALL OsMutexClose(void* mutex) {
    KitMutex* m = AsMutex(mutex);
    if (!m)
        return;
    delete m;
    liveMutexes.fetch_sub(1);
}

}  // extern "C"

void qsim::ClearKitFailures() {
    mutexFailIn.store(0);
    threadFailIn.store(0);
}

extern "C" {

QSIM_API void qsim_fail_mutex_create(int32_t nth) {
    mutexFailIn.store(nth > 0 ? nth : 0);
}
QSIM_API void qsim_fail_thread_start(int32_t nth) {
    threadFailIn.store(nth > 0 ? nth : 0);
}
QSIM_API int32_t qsim_live_mutexes(void) {
    return liveMutexes.load();
}
QSIM_API int32_t qsim_live_threads(void) {
    return liveThreads.load();
}

}  // extern "C"
