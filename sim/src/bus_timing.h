// The timing model of the one USB bus every simulated module sits on: a transfer takes its
// latency, during which it does not hold the bus, and then its bytes share the bus'
// bandwidth equally with every other transfer moving bytes at that moment, as a host
// controller's round-robin over bulk endpoints shares it packet by packet. Off by default.
#ifndef QUELBRIN_SIM_BUS_TIMING_H
#define QUELBRIN_SIM_BUS_TIMING_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "annotated_mutex.h"

namespace qsim {

// Bulk data moves in packets of this many bytes; a transfer holds the bus for whole
// packets, a zero-length one for one.
constexpr uint32_t kPacketBytes = 512;
uint64_t BusBytes(uint32_t moved);

// The sharing itself, on a clock of seconds that the caller supplies, so that it can be
// stepped without waiting. Not locked: BusTiming guards it.
class BusSchedule {
public:
    explicit BusSchedule(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

    // A transfer of `bytes` that starts sharing the bus at time `arrival`; its id.
    uint64_t Add(double arrival, double bytes);
    // Plays the schedule forward to `now`; transfers that finished by then are done.
    void Advance(double now);
    bool Done(uint64_t id) const;
    // When `id` finishes if no transfer is added from now on: later ones only delay it.
    double Finish(uint64_t id) const;
    // Forgets a done transfer.
    void Remove(uint64_t id);
    // A new bandwidth from `now` on.
    void SetBandwidth(double now, double bytesPerSecond);
    size_t Size() const { return flows_.size(); }

private:
    struct Flow {
        uint64_t id;
        double arrival;
        double bytes;
        double tag = 0.0;  // the served amount at which it finishes, once on the bus
        bool sharing = false;
        bool done = false;
    };
    // Plays forward to `until`, or, with `stopAt` nonzero, until that flow is done; the
    // time reached.
    double Run(double until, uint64_t stopAt);

    double bytesPerSecond_;
    double served_ = 0.0;  // bytes every sharing transfer has moved since the clock began
    double now_ = 0.0;
    int32_t sharing_ = 0;
    uint64_t nextId_ = 1;
    std::vector<Flow> flows_;
};

class BusTiming {
public:
    static BusTiming& Get();
    // 0 bytes per second turns the model off; transfers waiting in it end at once.
    void Set(double bytesPerSecond, double latencyUs);
    bool On() const;
    // Waits as long as a transfer that moved `moved` bytes takes on the bus.
    void Wait(uint32_t moved);

private:
    BusTiming() = default;
    std::atomic<bool> on_{false};  // read by every transfer without the lock
    kitsupport::Mutex mutex_;
    std::condition_variable wake_;
    double bytesPerSecond_ QB_GUARDED_BY(mutex_) = 0.0;
    double latency_ QB_GUARDED_BY(mutex_) = 0.0;  // seconds
    // Changes with every Set, so waiters of an older model leave.
    uint64_t generation_ QB_GUARDED_BY(mutex_) = 0;
    BusSchedule schedule_ QB_GUARDED_BY(mutex_){0.0};
};

}  // namespace qsim

#endif
