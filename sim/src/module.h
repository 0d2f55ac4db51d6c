// One virtual module: its command protocol, acquisition model, faults and request log.
// Everything a module holds is guarded by its own lock, so transfers to different modules
// never meet on a shared lock. A Module object lives as long as the process: its address
// is the kit's device handle, and a handle of an unplugged module must stay safe to use.
#ifndef QUELBRIN_SIM_MODULE_H
#define QUELBRIN_SIM_MODULE_H

#include "annotated_mutex.h"
#include "kit.h"
#include "kit_wire.h"
#include "quelbrin_sim.h"
#include "signal_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

namespace qsim {

// What the attach handler receives as the device description.
struct DeviceDescription {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t deviceClass;
    uint8_t deviceSubClass;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
};

class Module {
public:
    Module(int32_t handle, const QsimModuleConfig& config);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // A cheap test that a device handle points at a module at all.
    bool Valid() const { return magic_ == kMagic; }
    int32_t Handle() const { return handle_; }
    const DeviceDescription& Description() const { return description_; }
    bool Plugged() const { return plugged_.load(std::memory_order_acquire); }

    // Takes the module off the bus: later transfers fail, blocked ones wake up and fail.
    // Returns false when it was off already. The bus' own bookkeeping is the caller's.
    bool Unplug();

    // One WDU_Transfer. `unplugged` is set when an injected fault took the module off the
    // bus, which the caller then tells the bus about (outside this module's lock).
    KitStatus Transfer(uint32_t pipe, uint32_t read, uint8_t* buffer, uint32_t length,
                       uint32_t* transferred, uint32_t timeoutMs, bool* unplugged);
    KitStatus ResetPipe(uint32_t pipe);

    void State(QsimModuleState* state);
    uint32_t ReportedId();
    bool SetSignal(int channel, const QsimSignal& signal);
    void SetRate(double samplesPerSecond);
    // Steps the manual clock; false when the module runs in real time.
    bool Advance(uint32_t samplesPerChannel);
    void SetDioInput(uint8_t value);
    void ForceStatus(int32_t statusByte);
    void ForceCounts(int32_t count0, int32_t count1);
    // Always-full mode: `samples` > 0 makes every channel hold that many samples while an
    // acquisition runs, served from a prepared counter; 0 back to the model.
    void SetFull(uint32_t samples);
    int32_t PipeResets();

    int32_t LogCount();
    bool LogGet(int32_t index, QsimLogEntry* entry);
    void LogClear();
    void LogEnable(bool enabled);

    void ArmFault(int32_t direction, int32_t command, int32_t fault, int32_t value, int32_t skip);
    void ClearFaults();
    int32_t Blocked();
    void Release();

    // The driver session whose attach handler took the module, 0 for none. Guarded by the
    // bus lock, not by this module's.
    uint64_t takenSession = 0;

private:
    static constexpr uint32_t kMagic = 0x514D4F44u;
    static constexpr uint32_t kLogCapacity = 65536;

    enum class Acq { Idle, Waiting, Acquiring };

    struct Fault {
        int32_t direction, command, kind, value, skip;
    };

    struct Channel {
        uint8_t* bytes = nullptr;  // QSIM_FIFO_SAMPLES big-endian samples, a ring
        uint32_t head = 0;         // oldest sample
        uint32_t count = 0;        // samples held
        bool overrun = false;
        uint64_t produced = 0;
        uint64_t delivered = 0;
        SignalSource source;
    };

    // All below: callers hold mutex_.
    void CatchUp() QB_REQUIRES(mutex_);
    void Rebase() QB_REQUIRES(mutex_);
    void Process(uint64_t periods) QB_REQUIRES(mutex_);
    void EndIfPlayedOut() QB_REQUIRES(mutex_);
    uint64_t ScanForLevel(uint64_t periods) QB_REQUIRES(mutex_);
    uint64_t Produce(uint64_t periods) QB_REQUIRES(mutex_);
    void ApplyRate(double rate) QB_REQUIRES(mutex_);
    uint8_t StatusByte() const QB_REQUIRES(mutex_);
    void Command(const uint8_t* request, uint32_t length) QB_REQUIRES(mutex_);
    uint32_t ServeData(uint8_t* buffer, uint32_t length, uint32_t limit) QB_REQUIRES(mutex_);
    uint32_t ServeFull(uint8_t* buffer, uint32_t length, uint32_t limit) QB_REQUIRES(mutex_);
    uint32_t HeldSamples(int channel) const QB_REQUIRES(mutex_);
    const Fault* TakeFault(int32_t direction, int32_t command, Fault* fired)
        QB_REQUIRES(mutex_);
    void Log(uint32_t pipe, uint32_t length, uint32_t moved, KitStatus status,
             const uint8_t* written) QB_REQUIRES(mutex_);
    bool UnplugLocked() QB_REQUIRES(mutex_);

    const uint32_t magic_ = kMagic;
    const int32_t handle_;
    DeviceDescription description_;
    std::atomic<bool> plugged_{true};

    kitsupport::Mutex mutex_;
    std::condition_variable wake_;  // blocked transfers

    QsimModuleConfig config_ QB_GUARDED_BY(mutex_);
    Channel channel_[2] QB_GUARDED_BY(mutex_);
    std::unique_ptr<uint8_t[]> storage_ QB_GUARDED_BY(mutex_);

    // Settings the host made.
    uint8_t clockCode_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t clockValue_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t clockParam_ QB_GUARDED_BY(mutex_) = 0;
    int32_t level_ QB_GUARDED_BY(mutex_) = -1;
    int32_t band_ QB_GUARDED_BY(mutex_) = -1;
    uint8_t inputType_[2] QB_GUARDED_BY(mutex_) = {0, 0};
    uint8_t dioOutput_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t dioInput_ QB_GUARDED_BY(mutex_);

    // Acquisition.
    Acq acq_ QB_GUARDED_BY(mutex_) = Acq::Idle;
    uint32_t count1_ QB_GUARDED_BY(mutex_) = 0;
    uint32_t count2_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t option_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t countSel_ QB_GUARDED_BY(mutex_) = 0;
    uint64_t limit_ QB_GUARDED_BY(mutex_) = 0;  // samples per channel to acquire, 0 = no end
    // The level trigger has seen channel 0 below its band.
    bool armed_ QB_GUARDED_BY(mutex_) = false;
    double baseRate_ QB_GUARDED_BY(mutex_);  // the configured rate, or qsim_set_rate's
    double rate_ QB_GUARDED_BY(mutex_);  // the rate samples are produced at; 0 = manual clock
    std::chrono::steady_clock::time_point epoch_ QB_GUARDED_BY(mutex_);
    uint64_t accounted_ QB_GUARDED_BY(mutex_) = 0;  // periods since epoch_ already processed
    int32_t forcedStatus_ QB_GUARDED_BY(mutex_) = -1;
    int32_t forcedCount_[2] QB_GUARDED_BY(mutex_) = {-1, -1};
    // Always-full mode: samples every channel holds; 0 = off.
    uint32_t full_ QB_GUARDED_BY(mutex_) = 0;

    // The exchange under way.
    int32_t lastCommand_ QB_GUARDED_BY(mutex_) = -1;  // first byte of the last request written
    bool pending_ QB_GUARDED_BY(mutex_) = false;      // a response waits to be read
    bool pendingData_ QB_GUARDED_BY(mutex_) = false;  // ... and it is a sample block
    uint8_t response_[8] QB_GUARDED_BY(mutex_);
    uint32_t responseLength_ QB_GUARDED_BY(mutex_) = 0;
    uint32_t dataCount_ QB_GUARDED_BY(mutex_) = 0;
    uint8_t dataChannel_ QB_GUARDED_BY(mutex_) = 0;
    int32_t pipeResets_ QB_GUARDED_BY(mutex_) = 0;

    // Faults.
    std::vector<Fault> faults_ QB_GUARDED_BY(mutex_);
    int32_t blocked_ QB_GUARDED_BY(mutex_) = 0;
    uint64_t releases_ QB_GUARDED_BY(mutex_) = 0;

    // Request log: grows to kLogCapacity, then overwrites its oldest entry.
    std::vector<QsimLogEntry> log_ QB_GUARDED_BY(mutex_);
    uint32_t logNext_ QB_GUARDED_BY(mutex_) = 0;
    bool logEnabled_ QB_GUARDED_BY(mutex_) = true;
};

}  // namespace qsim

#endif
