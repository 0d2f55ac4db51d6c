/*
 * Holds the modules plugged into one process-wide bus and reports them to the library as attach
 * and detach callbacks. Control calls change the module list under one mutex and queue events.
 * WDU_Init opens a single session and starts a thread that takes those events in order and calls
 * the session's handlers with the mutex released. A session number that grows at each open and
 * close tells a thread or driver handle that its session is over. Plugging before a session queues
 * nothing, because opening one queues an attach for every module then plugged.
 */
#include "bus.h"

#include "bus_timing.h"
#include "config_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace qsim {
namespace {

constexpr uint32_t kDriverMagic = 0x4B445256u;
// Inclusive upper limit in samples per second. The refusal message in ConfigProblem spells the
// same number out, so the two change together.
constexpr double kMaxRate = 10000000.0;

// A 0 in the match table accepts whatever class the module has. Vendor and product IDs get no such
// wildcard in Matches.
bool ClassMatches(uint8_t wanted, uint8_t actual) {
    return wanted == 0 || wanted == actual;
}

#ifdef _WIN32
// Reads the process environment itself: the program's C runtime need not be ours.
bool ReadEnvironment(const char* name, std::string& value) {
    DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0)
        return false;
    // The first call counts the terminating zero and the second does not, so the resize drops it:
    // for a value of "abc", n is 4 and then 3.
    value.assign(n, '\0');
    n = GetEnvironmentVariableA(name, &value[0], n);
    value.resize(n);
    return true;
}
#else
bool ReadEnvironment(const char* name, std::string& value) {
    const char* v = std::getenv(name);
    if (!v)
        return false;
    value = v;
    return true;
}
#endif

}  // namespace

std::string ConfigProblem(QsimModuleConfig& c) {
    for (int ch = 0; ch < 2; ++ch) {
        std::string why = SignalProblem(c.signal[ch]);
        if (!why.empty())
            return "channel " + std::to_string(ch) + ": " + why;
    }
    // Must come before the range check: QSIM_RATE_OF_FILE is -1.0, which the check would refuse if
    // it had not been replaced by the capture's rate.
    std::string why = ResolveFileRate(c);
    if (!why.empty())
        return why;
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // 0 passes and means the manual clock.
    if (!(c.sampleRate >= 0.0 && c.sampleRate <= kMaxRate))
        return "sample rate must lie in 0 to 10000000";
    return {};
}

void CopyMessage(const std::string& message, char* out, int32_t size) {
    if (!out || size <= 0)
        return;
    // Keeps one byte for the terminator: with size 5, "no configuration text" is cut to "no c" and
    // out[4] becomes zero.
    size_t n = std::min(message.size(), size_t(size - 1));
    std::memcpy(out, message.data(), n);
    out[n] = '\0';
}

Bus& Bus::Get() {
    // Never destroyed: module objects must outlive every handle the library may hold,
    // and the kit thread must not meet a destroyed bus at process exit.
    static Bus* bus = new Bus;
    return *bus;
}

// One matching entry is enough, and an empty table matches no module.
bool Bus::Matches(const Module& module) const {
    const DeviceDescription& d = module.Description();
    for (const KitMatchEntry& e : match_) {
        if (e.vendorId == d.vendorId && e.productId == d.productId &&
            ClassMatches(e.deviceClass, d.deviceClass) &&
            ClassMatches(e.deviceSubClass, d.deviceSubClass) &&
            ClassMatches(e.interfaceClass, d.interfaceClass) &&
            ClassMatches(e.interfaceSubClass, d.interfaceSubClass) &&
            ClassMatches(e.interfaceProtocol, d.interfaceProtocol))
            return true;
    }
    return false;
}

// Applies QUELBRIN_SIM at the first WDU_Init of a process whose bus the control API has
// not touched, so that tools get modules without any code of their own.
bool Bus::AutoConfigure() {
    {
        kitsupport::MutexLock lock(mutex_);
        if (touched_ || autoDone_)
            return true;
    }
    std::string value;
    bool set = ReadEnvironment("QUELBRIN_SIM", value);
    std::vector<QsimModuleConfig> modules;
    std::string error;
    // Runs without the mutex, so the bus may change meanwhile; that is why touched_ and autoDone_
    // are tested again below. Null tells an unset variable from an empty one.
    if (!EnvironmentConfig(set ? value.c_str() : nullptr, modules, error)) {
        Refused(error);
        return false;
    }
    {
        kitsupport::MutexLock lock(mutex_);
        if (touched_ || autoDone_)
            return true;
        // All modules or none. autoDone_ is set only here, so after a refusal the next WDU_Init
        // reads the variable again.
        if (plugged_.size() + modules.size() <= kBusCapacity) {
            autoDone_ = true;
            for (const QsimModuleConfig& c : modules) {
                // The handle is the index in all_ plus one: with three modules ever made, the next
                // sits at index 3 and gets handle 4.
                all_.push_back(std::make_unique<Module>(int32_t(all_.size() + 1), c));
                plugged_.push_back(all_.back().get());
            }
            return true;
        }
    }
    Refused("more than 64 modules");
    return false;
}

// Takes the mutex itself, so callers leave their own locked scope first.
void Bus::Refused(const std::string& message) {
    const std::string line = "simulated kit: QUELBRIN_SIM: " + message;
    std::fprintf(stderr, "%s\n", line.c_str());
    kitsupport::MutexLock lock(mutex_);
    environmentError_ = line;
}

std::string Bus::EnvironmentError() {
    kitsupport::MutexLock lock(mutex_);
    return environmentError_;
}

// No exception leaves the kit: a program in C would abort.
KitStatus Bus::Init(void** driver, const KitMatchEntry* table, uint32_t count,
                    const KitEventTable* events) {
    {
        kitsupport::MutexLock lock(mutex_);
        // Cleared at the start of each call, so that an Init failing for another reason does not
        // show an older refusal.
        environmentError_.clear();
    }
    try {
        return InitUnguarded(driver, table, count, events);
    } catch (const std::bad_alloc&) {
        // Building the message allocates as well and may throw again. The inner catch drops that,
        // and the status is still returned.
        try {
            Refused("out of memory");
        } catch (...) {
        }
        return QSIM_STATUS_NO_RESOURCE;
    } catch (...) {
        return QSIM_STATUS_ERROR;
    }
}

KitStatus Bus::InitUnguarded(void** driver, const KitMatchEntry* table, uint32_t count,
                             const KitEventTable* events) {
    {
        kitsupport::MutexLock lock(mutex_);
        // Used up before the arguments are checked, so even a call with bad arguments consumes the
        // injected failure.
        if (failInit_ != 0) {
            KitStatus status = failInit_;
            failInit_ = 0;
            return status;
        }
    }
    if (!driver || !events || (count > 0 && !table))
        return QSIM_STATUS_ERROR;
    if (!AutoConfigure())
        return QSIM_STATUS_ERROR;

    kitsupport::MutexLock lock(mutex_);
    // Only one session can be open; a second WDU_Init fails until the first is closed.
    if (open_)
        return QSIM_STATUS_ERROR;
    match_.assign(table, table + count);
    handlers_ = *events;
    // Opening and closing both advance the number: the first session is 1, closing it makes 2, and
    // the next one is 3. A number is therefore never shared by two sessions.
    uint64_t session = ++session_;
    events_.clear();
    for (Module* m : plugged_)
        events_.push_back({true, m});
    try {
        drivers_.push_back(std::make_unique<Driver>(Driver{kDriverMagic, session}));
        // Started with the mutex held, so Run cannot look at the queue until open_ is set and this
        // call has let go of the lock. thread_ is empty here because Uninit moves the previous
        // thread out.
        thread_ = std::thread(&Bus::Run, this, session);
    } catch (...) {
        // Moves past the number of a Driver that may already be stored, so Uninit will not take it
        // for a live session.
        ++session_;
        events_.clear();
        return QSIM_STATUS_NO_RESOURCE;
    }
    open_ = true;
    *driver = drivers_.back().get();
    return KIT_STATUS_SUCCESS;
}

void Bus::Uninit(void* driver) {
    std::thread thread;
    {
        kitsupport::MutexLock lock(mutex_);
        auto* d = static_cast<Driver*>(driver);
        // The pointer is looked up before it is dereferenced. drivers_ keeps old entries, so
        // closing the same handle twice finds an outdated session number and does nothing.
        bool known = std::any_of(drivers_.begin(), drivers_.end(),
                                 [d](const std::unique_ptr<Driver>& p) { return p.get() == d; });
        if (!known || !open_ || d->session != session_)
            return;
        open_ = false;
        ++session_;  // the kit thread sees its session end and stops
        events_.clear();
        for (Module* m : plugged_)
            m->takenSession = 0;
        // Moved into a local so that the join happens after the lock is released; Run needs the
        // mutex to notice the end of its session and return.
        thread = std::move(thread_);
        work_.notify_all();
        // A closed session counts as idle, so callers in WaitIdle have to be woken.
        idle_.notify_all();
    }
    // A handler that closes the kit itself cannot wait for its own thread.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else if (thread.joinable())
        thread.join();
}

void Bus::Run(uint64_t session) {
    kitsupport::MutexLock lock(mutex_);
    for (;;) {
        lock.Wait(work_, [&]() QB_REQUIRES(mutex_) {
            return session_ != session || !events_.empty();
        });
        // Tested before the queue is touched, because the events there may already belong to a
        // newer session.
        if (session_ != session)
            return;
        Event e = events_.front();
        events_.pop_front();
        Module* m = e.module;
        if (e.attach) {
            // A module unplugged before its turn, or one the table does not name, is not
            // offered at all.
            if (m->Plugged() && Matches(*m) && handlers_.attach) {
                KitAttachHandler attach = handlers_.attach;
                void* user = handlers_.userData;
                // Keeps WaitIdle waiting while the queue is empty but a handler is still at work.
                // The lock is released for the call because a handler may plug, unplug or close
                // the kit, which all take it.
                handlerRunning_ = true;
                lock.Unlock();
                int32_t taken = attach(m, const_cast<DeviceDescription*>(&m->Description()), user);
                lock.Lock();
                handlerRunning_ = false;
                // The session may have ended during the call, and then the module is not recorded
                // as taken. Only a taken module gets a detach later.
                if (taken && session_ == session)
                    m->takenSession = session;
            }
        } else if (m->takenSession == session) {
            m->takenSession = 0;
            if (KitDetachHandler detach = handlers_.detach) {
                void* user = handlers_.userData;
                handlerRunning_ = true;
                lock.Unlock();
                detach(m, user);
                lock.Lock();
                handlerRunning_ = false;
            }
        }
        if (IdleLocked())
            idle_.notify_all();
    }
}

void Bus::FailNextInit(uint32_t status) {
    kitsupport::MutexLock lock(mutex_);
    failInit_ = status;
}

int32_t Bus::OpenCount() {
    kitsupport::MutexLock lock(mutex_);
    return open_ ? 1 : 0;
}

void Bus::Touch() {
    kitsupport::MutexLock lock(mutex_);
    touched_ = true;
}

int32_t Bus::Plug(const std::vector<QsimModuleConfig>& given) {
    // Works on a copy because ConfigProblem writes the resolved file rate into the configuration.
    // The check is done before locking.
    std::vector<QsimModuleConfig> configs = given;
    for (QsimModuleConfig& c : configs)
        if (!ConfigProblem(c).empty())
            return 0;
    kitsupport::MutexLock lock(mutex_);
    touched_ = true;
    // With 60 plugged, 5 more would make 65, so none is plugged. touched_ is set by then, so
    // QUELBRIN_SIM stays off even after this refusal.
    if (plugged_.size() + configs.size() > kBusCapacity || configs.empty())
        return 0;
    int32_t first = int32_t(all_.size() + 1);
    for (const QsimModuleConfig& c : configs) {
        all_.push_back(std::make_unique<Module>(int32_t(all_.size() + 1), c));
        Module* m = all_.back().get();
        plugged_.push_back(m);
        if (open_)
            events_.push_back({true, m});
    }
    work_.notify_all();
    return first;
}

// Also finds modules already unplugged. The pointer stays valid after the lock is released, since
// all_ never drops an entry.
Module* Bus::Find(int32_t handle) {
    kitsupport::MutexLock lock(mutex_);
    if (handle < 1 || size_t(handle) > all_.size())
        return nullptr;
    return all_[size_t(handle) - 1].get();
}

void Bus::Unplugged(Module* module) {
    kitsupport::MutexLock lock(mutex_);
    touched_ = true;
    plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), module), plugged_.end());
    // Queued whether or not the module was taken yet: its attach may still be running,
    // and the kit thread decides when it gets there.
    if (open_) {
        events_.push_back({false, module});
        work_.notify_all();
    }
}

bool Bus::Unplug(int32_t handle) {
    Module* m = Find(handle);
    // The module's own Unplug decides whether this call did it; if not, the bus side is skipped
    // and no second detach is queued.
    if (!m || !m->Unplug())
        return false;
    Unplugged(m);
    return true;
}

void Bus::Reset() {
    std::vector<Module*> modules;
    {
        kitsupport::MutexLock lock(mutex_);
        touched_ = true;
        failInit_ = 0;
        // Goes through all modules ever made, not just the plugged ones. The pointers are
        // collected first because Unplugged takes the mutex itself.
        for (auto& m : all_)
            modules.push_back(m.get());
    }
    for (Module* m : modules) {
        m->ClearFaults();
        m->SetFull(0);
        if (m->Unplug())
            Unplugged(m);
    }
    ClearKitFailures();
    BusTiming::Get().Set(0.0, 0.0);
}

bool Bus::WaitIdle(int32_t timeoutMs) {
    kitsupport::MutexLock lock(mutex_);
    // A negative time-out counts as 0, which only tests whether the bus is idle now.
    return lock.WaitFor(idle_, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                        [&]() QB_REQUIRES(mutex_) { return IdleLocked(); });
}

// Returns the full count even when fewer fit: with 3 plugged and capacity 2, two handles are
// written and 3 is returned. Null handles just asks for the count.
int32_t Bus::Modules(int32_t* handles, int32_t capacity) {
    kitsupport::MutexLock lock(mutex_);
    for (int32_t i = 0; handles && i < capacity && size_t(i) < plugged_.size(); ++i)
        handles[i] = plugged_[size_t(i)]->Handle();
    return int32_t(plugged_.size());
}

}  // namespace qsim

using qsim::Bus;

extern "C" {

KIT_API KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry* table, uint32_t count,
                                    KitEventTable* events, const char* /*license*/,
                                    uint32_t /*options*/) {
    return Bus::Get().Init(driver, table, count, events);
}

KIT_API void KIT_CALL WDU_Uninit(void* driver) {
    try {
        Bus::Get().Uninit(driver);
    } catch (...) {
        // Nothing to report through a void call; the session has ended as far as it could.
    }
}

QSIM_API void qsim_default_config(QsimModuleConfig* config) {
    if (!config)
        return;
    *config = QsimModuleConfig{};
    config->vendorId = QSIM_DEFAULT_VENDOR_ID;
    config->productId = QSIM_DEFAULT_PRODUCT_ID;
    config->sampleRate = QSIM_DEFAULT_RATE;
    config->signal[0].source = QSIM_SOURCE_COUNTER;
    config->signal[1].source = QSIM_SOURCE_COUNTER;
}

QSIM_API int32_t qsim_plug(const QsimModuleConfig* config) {
    if (!config)
        return 0;
    try {
        return Bus::Get().Plug({*config});
    } catch (...) {
        return 0;
    }
}

QSIM_API int32_t qsim_unplug(int32_t module) {
    return Bus::Get().Unplug(module) ? 0 : 1;
}

QSIM_API void qsim_reset(void) {
    Bus::Get().Reset();
}

QSIM_API int32_t qsim_wait_idle(int32_t timeoutMs) {
    return Bus::Get().WaitIdle(timeoutMs) ? 0 : 1;
}

QSIM_API int32_t qsim_configure(const char* text, char* error, int32_t errorSize) {
    bool ok = false;
    try {
        std::vector<QsimModuleConfig> modules;
        std::string why;
        ok = text != nullptr;
        if (!ok)
            why = "no configuration text";
        else
            ok = qsim::ParseConfig(text, modules, why);
        // A text without modules still counts as configuring the bus. It is kept away from Plug,
        // which answers 0 for an empty list as it does for a failure.
        if (ok && modules.empty())
            Bus::Get().Touch();
        if (ok && !modules.empty() && Bus::Get().Plug(modules) == 0) {
            ok = false;
            why = "more modules than the bus holds (64)";
        }
        // On success the caller's buffer receives an empty string, so no old message remains in
        // it.
        qsim::CopyMessage(ok ? std::string() : why, error, errorSize);
    } catch (...) {
        ok = false;
        qsim::CopyMessage("out of memory", error, errorSize);
    }
    return ok ? 0 : 1;
}

QSIM_API int32_t qsim_environment_error(char* error, int32_t errorSize) {
    try {
        std::string why = Bus::Get().EnvironmentError();
        qsim::CopyMessage(why, error, errorSize);
        return why.empty() ? 0 : 1;
    } catch (...) {
        qsim::CopyMessage("", error, errorSize);
        return 0;
    }
}

QSIM_API int32_t qsim_modules(int32_t* handles, int32_t capacity) {
    return Bus::Get().Modules(handles, capacity);
}

QSIM_API void qsim_fail_init(uint32_t status) {
    Bus::Get().FailNextInit(status);
}

QSIM_API int32_t qsim_init_count(void) {
    return Bus::Get().OpenCount();
}

}  // extern "C"
