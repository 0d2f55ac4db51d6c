// The simulated bus: the modules plugged into it, the open driver session, and the kit
// thread that delivers attach and detach notifications to the session's handlers.
#ifndef QUELBRIN_SIM_BUS_H
#define QUELBRIN_SIM_BUS_H

#include "annotated_mutex.h"
#include "kit.h"
#include "module.h"
#include "quelbrin_sim.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qsim {

constexpr size_t kBusCapacity = 64;

// Why a module configuration is refused, or empty when it is fine. A rate of
// QSIM_RATE_OF_FILE becomes the rate of the capture the module plays.
std::string ConfigProblem(QsimModuleConfig& config);

// Clears the injected OsMutexCreate and ThreadStart failures.
void ClearKitFailures();

// Copies `message` into a caller's buffer of `size` bytes, cut to fit and terminated.
void CopyMessage(const std::string& message, char* out, int32_t size);

class Bus {
public:
    static Bus& Get();

    KitStatus Init(void** driver, const KitMatchEntry* table, uint32_t count,
                   const KitEventTable* events);
    void Uninit(void* driver);
    void FailNextInit(uint32_t status);
    int32_t OpenCount();
    // The message of the last WDU_Init that refused QUELBRIN_SIM, empty when it did not.
    std::string EnvironmentError();

    // Plugs every configuration or none; 0 when the bus has no room for all of them.
    // Returns the handle of the first one.
    int32_t Plug(const std::vector<QsimModuleConfig>& configs);
    bool Unplug(int32_t handle);
    // Marks the bus as set up by the control API, so QUELBRIN_SIM no longer applies.
    void Touch();
    // The bus side of an unplug whose module side (Module::Unplug) has happened.
    void Unplugged(Module* module);
    void Reset();
    bool WaitIdle(int32_t timeoutMs);
    int32_t Modules(int32_t* handles, int32_t capacity);
    // Any module ever plugged, by handle; null for a handle never given out.
    Module* Find(int32_t handle);

private:
    Bus() = default;
    struct Event {
        bool attach;
        Module* module;
    };
    struct Driver {
        uint32_t magic;
        uint64_t session;
    };

    void Run(uint64_t session);
    bool Matches(const Module& module) const QB_REQUIRES(mutex_);
    bool IdleLocked() const QB_REQUIRES(mutex_) {
        return !open_ || (events_.empty() && !handlerRunning_);
    }
    bool AutoConfigure();
    KitStatus InitUnguarded(void** driver, const KitMatchEntry* table, uint32_t count,
                            const KitEventTable* events);
    void Refused(const std::string& message);

    kitsupport::Mutex mutex_;
    std::condition_variable work_;  // wakes the kit thread
    std::condition_variable idle_;  // wakes qsim_wait_idle
    // index = handle - 1, never shrinks
    std::vector<std::unique_ptr<Module>> all_ QB_GUARDED_BY(mutex_);
    std::vector<Module*> plugged_ QB_GUARDED_BY(mutex_);  // in plug order
    std::vector<std::unique_ptr<Driver>> drivers_ QB_GUARDED_BY(mutex_);
    std::deque<Event> events_ QB_GUARDED_BY(mutex_);
    bool open_ QB_GUARDED_BY(mutex_) = false;
    bool handlerRunning_ QB_GUARDED_BY(mutex_) = false;
    uint64_t session_ QB_GUARDED_BY(mutex_) = 0;
    std::vector<KitMatchEntry> match_ QB_GUARDED_BY(mutex_);
    KitEventTable handlers_ QB_GUARDED_BY(mutex_){};
    std::thread thread_ QB_GUARDED_BY(mutex_);
    uint32_t failInit_ QB_GUARDED_BY(mutex_) = 0;
    bool touched_ QB_GUARDED_BY(mutex_) = false;   // the control API changed the bus
    bool autoDone_ QB_GUARDED_BY(mutex_) = false;  // QUELBRIN_SIM has been applied
    // Why the last WDU_Init refused QUELBRIN_SIM; empty when it did not.
    std::string environmentError_ QB_GUARDED_BY(mutex_);
};

}  // namespace qsim

#endif
