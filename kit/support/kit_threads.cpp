#include "kit_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <thread>
#endif

namespace kitsupport {
namespace {

std::atomic<int32_t> liveThreads{0};
std::atomic<int32_t> liveLocks{0};
std::atomic<int32_t> threadFailIn{0};  // 0: nothing armed; n: the nth call from now fails
std::atomic<int32_t> lockFailIn{0};

// Counts one call against an armed failure; true when this call is the one to fail.
bool InjectedFailure(std::atomic<int32_t>& countdown) {
    int32_t n = countdown.load();
    while (n > 0 && !countdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

// The running count has a lock of its own so that a waiter never misses the last end.
struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int32_t count = 0;
};

Running& Runs() {
    static Running* running = new Running;  // outlives threads still running at exit
    return *running;
}

constexpr uint32_t LOCK_TAG = 0x4B4C434Bu;  // "KLCK"

struct KitLock {
    uint32_t tag = LOCK_TAG;
    std::mutex mutex;
};

KitLock* AsLock(void* handle) {
    auto* l = static_cast<KitLock*>(handle);
    return l != nullptr && l->tag == LOCK_TAG ? l : nullptr;
}

struct Startup {
    KitThreadFunction fn;
    void* arg;
};

void RunThread(Startup start) {
    start.fn(start.arg);
    Running& r = Runs();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.count;
    r.ended.notify_all();
}

#ifdef _WIN32
unsigned __stdcall ThreadEntry(void* p) {
    Startup start = *static_cast<Startup*>(p);
    delete static_cast<Startup*>(p);
    RunThread(start);
    return 0;
}
#endif

void Started() {
    Running& r = Runs();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.count;
}

void NotStarted() {
    Running& r = Runs();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.count;
    r.ended.notify_all();
}

}  // namespace

Outcome StartThread(void** thread, KitThreadFunction fn, void* arg) {
    if (thread == nullptr || fn == nullptr) {
        return Outcome::BadArgument;
    }
    if (InjectedFailure(threadFailIn)) {
        return Outcome::NoResource;
    }
    // Counted as running before it can end, so that its end never goes below zero.
    Started();
#ifdef _WIN32
    auto* start = new (std::nothrow) Startup{fn, arg};
    if (start == nullptr) {
        NotStarted();
        return Outcome::NoResource;
    }
    const uintptr_t h = _beginthreadex(nullptr, 0, ThreadEntry, start, 0, nullptr);
    if (h == 0) {
        delete start;
        NotStarted();
        return Outcome::NoResource;
    }
    *thread = reinterpret_cast<void*>(h);
#else
    std::thread* t = nullptr;
    try {
        t = new std::thread(RunThread, Startup{fn, arg});
    } catch (...) {  // std::bad_alloc, or std::system_error when no thread can be made
        NotStarted();
        return Outcome::NoResource;
    }
    *thread = t;
#endif
    liveThreads.fetch_add(1);
    return Outcome::Ok;
}

void WaitThread(void* thread) {
    if (thread == nullptr) {
        return;
    }
#ifdef _WIN32
    const HANDLE h = static_cast<HANDLE>(thread);
    // A thread cannot wait for itself: it lets go of its handle and runs on to its end.
    if (GetThreadId(h) != GetCurrentThreadId()) {
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
#else
    auto* t = static_cast<std::thread*>(thread);
    if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
    } else if (t->joinable()) {
        t->join();
    }
    delete t;
#endif
    liveThreads.fetch_sub(1);
}

Outcome CreateLock(void** lock) {
    if (lock == nullptr) {
        return Outcome::BadArgument;
    }
    if (InjectedFailure(lockFailIn)) {
        return Outcome::NoResource;
    }
    auto* l = new (std::nothrow) KitLock;
    if (l == nullptr) {
        return Outcome::NoResource;
    }
    *lock = l;
    liveLocks.fetch_add(1);
    return Outcome::Ok;
}

Outcome Lock(void* lock) {
    KitLock* l = AsLock(lock);
    if (l == nullptr) {
        return Outcome::BadArgument;
    }
    try {
        l->mutex.lock();
    } catch (const std::system_error&) {
        return Outcome::NoResource;
    }
    return Outcome::Ok;
}

Outcome Unlock(void* lock) {
    KitLock* l = AsLock(lock);
    if (l == nullptr) {
        return Outcome::BadArgument;
    }
    l->mutex.unlock();
    return Outcome::Ok;
}

void CloseLock(void* lock) {
    KitLock* l = AsLock(lock);
    if (l == nullptr) {
        return;
    }
    l->tag = 0;
    delete l;
    liveLocks.fetch_sub(1);
}

int32_t LiveThreads() { return liveThreads.load(); }
int32_t LiveLocks() { return liveLocks.load(); }

int32_t RunningThreads() {
    Running& r = Runs();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.count;
}

void WaitThreadsReturned() {
    Running& r = Runs();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.ended.wait(lock, [&] { return r.count == 0; });
}

void FailThreadStart(int32_t nth) { threadFailIn.store(nth > 0 ? nth : 0); }
void FailLockCreate(int32_t nth) { lockFailIn.store(nth > 0 ? nth : 0); }

void ClearFailures() {
    threadFailIn.store(0);
    lockFailIn.store(0);
}

}  // namespace kitsupport
