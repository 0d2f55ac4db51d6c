/*
 * Carries out control requests on a simulated module: it copies state out, changes the signal,
 * rate and fill mode, stores forced values and armed faults, and reads the request log. Each
 * method takes mutex_ first, so it cannot overlap a transfer at work under the same lock. State,
 * SetSignal and SetFull run CatchUp before they read or change the stream, so samples already due
 * are settled under the old settings. Faults queued here are used up later by TakeFault, and
 * Release wakes transfers that a fault has blocked.
 */
#include "module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "module_internal.h"

namespace qsim {
// The encoding only: what each command does is this model's own.
using namespace quelbrin::wire;

uint32_t Module::ReportedId() {
    kitsupport::MutexLock lock(mutex_);
    return config_.reportedId;
}

void Module::State(QsimModuleState* st) {
    kitsupport::MutexLock lock(mutex_);
    CatchUp();
    *st = QsimModuleState{};
    st->plugged = plugged_.load() ? 1 : 0;
    st->clockCode = clockCode_;
    st->clockValue = clockValue_;
    st->clockParam = clockParam_;
    st->level = level_;
    st->band = band_;
    st->inputType[0] = inputType_[0];
    st->inputType[1] = inputType_[1];
    st->dioOutput = dioOutput_;
    st->statusByte = StatusByte();
    for (int c = 0; c < 2; ++c) {
        st->fifoCount[c] = int32_t(HeldSamples(c));
        st->overrun[c] = channel_[c].overrun ? 1 : 0;
        // In always-full mode the total is derived, not counted: 500 delivered with 1000 held
        // reports 1500.
        st->produced[c] =
            full_ != 0 ? channel_[c].delivered + HeldSamples(c) : channel_[c].produced;
        st->delivered[c] = channel_[c].delivered;
    }
    st->count1 = count1_;
    st->count2 = count2_;
    st->option = option_;
    st->countSel = countSel_;
    st->sampleRate = rate_;
}

// The channel must be 0 or 1, and a file signal must have passed SignalProblem, because Configure
// only looks up a capture that is already loaded.
bool Module::SetSignal(int channel, const QsimSignal& signal) {
    kitsupport::MutexLock lock(mutex_);
    CatchUp();  // samples due so far come from the old signal
    config_.signal[channel] = signal;
    channel_[channel].source.Configure(signal, rate_);
    return true;
}

void Module::SetRate(double samplesPerSecond) {
    kitsupport::MutexLock lock(mutex_);
    baseRate_ = samplesPerSecond;
    ApplyRate(samplesPerSecond);
}

bool Module::Advance(uint32_t samplesPerChannel) {
    kitsupport::MutexLock lock(mutex_);
    // Stepping by hand works only while no clock runs; a positive rate refuses the call. An
    // unplugged module still returns true but produces nothing.
    if (rate_ > 0.0)
        return false;
    if (plugged_.load())
        Process(samplesPerChannel);
    return true;
}

void Module::SetDioInput(uint8_t value) {
    kitsupport::MutexLock lock(mutex_);
    dioInput_ = value;
}

void Module::ForceStatus(int32_t statusByte) {
    kitsupport::MutexLock lock(mutex_);
    // Any negative value is stored as -1, which no byte can equal; others keep their low eight
    // bits, so 0x1FF becomes 0xFF.
    forcedStatus_ = statusByte < 0 ? -1 : (statusByte & 0xFF);
}

void Module::ForceCounts(int32_t count0, int32_t count1) {
    kitsupport::MutexLock lock(mutex_);
    // Counts saturate at 24 bits instead of wrapping: 0x1000000 becomes 0xFFFFFF.
    forcedCount_[0] = count0 < 0 ? -1 : std::min(count0, 0xFFFFFF);
    forcedCount_[1] = count1 < 0 ? -1 : std::min(count1, 0xFFFFFF);
}

void Module::SetFull(uint32_t samples) {
    kitsupport::MutexLock lock(mutex_);
    CatchUp();  // what the model produced so far stays in its FIFO
    full_ = std::min(samples, kFifo);
    // Entering the mode ignores the pointer CounterBytes returns; the call matters because it
    // leaves the shared table built.
    if (full_ == 0)
        Rebase();  // the model resumes from now, not from before the mode began
    else
        CounterBytes();
}

int32_t Module::PipeResets() {
    kitsupport::MutexLock lock(mutex_);
    return pipeResets_;
}

int32_t Module::LogCount() {
    kitsupport::MutexLock lock(mutex_);
    return int32_t(log_.size());
}

// Index 0 is the oldest entry. While the log grows logNext_ is 0 and the index maps straight; once
// full, logNext_ marks the oldest slot. With 4 slots and logNext_ at 3, index 2 reads slot 1.
bool Module::LogGet(int32_t index, QsimLogEntry* entry) {
    kitsupport::MutexLock lock(mutex_);
    if (index < 0 || size_t(index) >= log_.size())
        return false;
    *entry = log_[(logNext_ + uint32_t(index)) % log_.size()];
    return true;
}

void Module::LogClear() {
    kitsupport::MutexLock lock(mutex_);
    log_.clear();
    log_.shrink_to_fit();
    // Must go back to 0 with the entries: left at 3, a log refilled with two entries would give
    // slot 1 as its oldest.
    logNext_ = 0;
}

void Module::LogEnable(bool enabled) {
    kitsupport::MutexLock lock(mutex_);
    logEnabled_ = enabled;
}

void Module::ArmFault(int32_t direction, int32_t command, int32_t fault, int32_t value,
                      int32_t skip) {
    kitsupport::MutexLock lock(mutex_);
    // Appending keeps the arming order TakeFault relies on; a negative skip counts as 0.
    faults_.push_back({direction, command, fault, value, std::max(skip, 0)});
}

void Module::ClearFaults() {
    kitsupport::MutexLock lock(mutex_);
    faults_.clear();
}

int32_t Module::Blocked() {
    kitsupport::MutexLock lock(mutex_);
    return blocked_;
}

void Module::Release() {
    kitsupport::MutexLock lock(mutex_);
    // A counter, not a flag: each blocked transfer compares it with the value it saw on entry, so
    // one call frees all current waiters and none that block later.
    ++releases_;
    wake_.notify_all();
}

}  // namespace qsim
