#include "bus_timing.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace qsim {
namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr double kSlack = 1e-9;  // seconds

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point At(double seconds) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
}

}  // namespace

uint64_t BusBytes(uint32_t moved) {
    uint64_t packets = (uint64_t(moved) + kPacketBytes - 1) / kPacketBytes;
    return std::max<uint64_t>(packets, 1) * kPacketBytes;
}

// --- the schedule ------------------------------------------------------------------------
//
// Every sharing transfer moves bytes at bandwidth / (transfers sharing), so all of them
// have moved the same amount since they joined: `served_` counts that amount from the
// clock's start, and a transfer that joins at served_ = s with b bytes is done when
// served_ reaches s + b (its tag). Between two events (a join, a finish) the rate is
// constant, so the schedule jumps from event to event.

uint64_t BusSchedule::Add(double arrival, double bytes) {
    Flow f;
    f.id = nextId_++;
    f.arrival = arrival;
    f.bytes = bytes;
    flows_.push_back(f);
    return f.id;
}

double BusSchedule::Run(double until, uint64_t stopAt) {
    for (;;) {
        Flow* joining = nullptr;  // the next transfer to join
        Flow* leaving = nullptr;  // the sharing transfer that finishes first
        for (Flow& f : flows_) {
            if (f.done)
                continue;
            if (f.sharing) {
                if (!leaving || f.tag < leaving->tag)
                    leaving = &f;
            } else if (!joining || f.arrival < joining->arrival) {
                joining = &f;
            }
        }
        double join = joining ? std::max(joining->arrival, now_) : kNever;
        double leave = leaving && bytesPerSecond_ > 0.0
                           ? now_ + (leaving->tag - served_) * sharing_ / bytesPerSecond_
                           : kNever;
        double next = std::min(join, leave);
        // Events within a nanosecond of `until` are due: the arithmetic may round either
        // way (with x87's wider registers, differently from one line to the next).
        if (next == kNever || (stopAt == 0 && next > until + kSlack)) {
            if (stopAt == 0 && until > now_) {
                if (sharing_ > 0)
                    served_ += (until - now_) * bytesPerSecond_ / sharing_;
                now_ = until;
            }
            return now_;
        }
        if (leave <= join) {
            now_ = std::max(now_, leave);
            served_ = leaving->tag;  // exact, so that rounding leaves no sliver behind
            leaving->sharing = false;
            leaving->done = true;
            --sharing_;
            if (leaving->id == stopAt)
                return now_;
        } else {
            if (sharing_ > 0)
                served_ += (join - now_) * bytesPerSecond_ / sharing_;
            now_ = join;
            joining->sharing = true;
            joining->tag = served_ + joining->bytes;
            ++sharing_;
        }
    }
}

void BusSchedule::Advance(double now) {
    Run(now, 0);
}

bool BusSchedule::Done(uint64_t id) const {
    for (const Flow& f : flows_)
        if (f.id == id)
            return f.done;
    return true;
}

double BusSchedule::Finish(uint64_t id) const {
    if (Done(id))
        return now_;
    BusSchedule copy = *this;
    return copy.Run(0.0, id);
}

void BusSchedule::Remove(uint64_t id) {
    flows_.erase(std::remove_if(flows_.begin(), flows_.end(),
                                [id](const Flow& f) { return f.id == id && f.done; }),
                 flows_.end());
}

void BusSchedule::SetBandwidth(double now, double bytesPerSecond) {
    Advance(now);
    bytesPerSecond_ = bytesPerSecond;
}

// --- the shared bus ----------------------------------------------------------------------

BusTiming& BusTiming::Get() {
    static BusTiming* timing = new BusTiming;  // transfers may run at process exit
    return *timing;
}

void BusTiming::Set(double bytesPerSecond, double latencyUs) {
    kitsupport::MutexLock lock(mutex_);
    bool on = bytesPerSecond > 0.0;
    bytesPerSecond_ = on ? bytesPerSecond : 0.0;
    latency_ = on ? std::max(latencyUs, 0.0) * 1e-6 : 0.0;
    ++generation_;
    schedule_ = BusSchedule(bytesPerSecond_);
    on_.store(on, std::memory_order_release);
    wake_.notify_all();
}

bool BusTiming::On() const {
    return on_.load(std::memory_order_acquire);
}

void BusTiming::Wait(uint32_t moved) {
    kitsupport::MutexLock lock(mutex_);
    if (bytesPerSecond_ <= 0.0)
        return;
    const uint64_t generation = generation_;
    const uint64_t id = schedule_.Add(Now() + latency_, double(BusBytes(moved)));
    for (;;) {
        schedule_.Advance(Now());
        if (schedule_.Done(id)) {
            schedule_.Remove(id);
            return;
        }
        // Transfers that join later only slow this one down, so waking at this estimate
        // is never late; if others joined meanwhile, it waits again.
        lock.WaitUntil(wake_, At(schedule_.Finish(id)));
        if (generation_ != generation)
            return;  // the model changed; the old schedule is gone
    }
}

}  // namespace qsim
