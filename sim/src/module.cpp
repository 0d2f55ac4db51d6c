#include "module.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qsim {
namespace {

// The encoding only: what each command does is this model's own.
using namespace quelbrin::wire;

constexpr uint32_t kFifo = QSIM_FIFO_SAMPLES;
// A level trigger that waited longer than this many periods only looks at the most recent
// ones, so a module left waiting for hours costs no more than one that waited a second.
constexpr uint64_t kScanWindow = 1u << 21;

// The counter 0, 1, ..., 65535, 0, ... as big-endian samples, long enough that a block of
// a full FIFO starting at any counter value is one contiguous run. Built once, shared by
// every module in always-full mode, never written again.
const uint8_t* CounterBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(2 * (size_t(65536) + kFifo));
        for (size_t i = 0; i < b.size() / 2; ++i) {
            b[2 * i] = uint8_t(i >> 8);
            b[2 * i + 1] = uint8_t(i);
        }
        return b;
    }();
    return bytes.data();
}

}  // namespace

// The sample rate a clock selection gives, or a negative value when the selection names
// no clock (the module then stores it and keeps its rate). `external` is the rate of the
// external clock input.
double ClockRate(uint8_t code, uint8_t value, uint8_t param, double external) {
    static const double kAudio[12] = {8000,  11025, 16000, 22050, 32000,  44100,
                                      48000, 64000, 88200, 96000, 176400, 192000};
    static const double kSeries[3] = {1, 2, 5};
    if (param > 8)
        return -1.0;
    double rate;
    switch (code) {
        case 0x01:
            if (value < 7 || value > 199)
                return -1.0;
            rate = 8000000.0 / (value + 1);
            break;
        case 0x02: {
            if (value > 19)
                return -1.0;
            rate = kSeries[value % 3];
            for (int i = 0; i < value / 3; ++i)
                rate *= 10.0;
            break;
        }
        case 0x04:
            if (value > 15)
                return -1.0;
            rate = 1000000.0 / double(1u << value);
            break;
        case 0x08:
            if (value > 11)
                return -1.0;
            rate = kAudio[value];
            break;
        case 0x10:
            if (value != 0)
                return -1.0;
            rate = external;
            break;
        case 0x20:
            if (value > 24)
                return -1.0;
            rate = 10000.0 * (value + 1);
            break;
        default:
            return -1.0;
    }
    return rate / (param + 1);
}

Module::Module(int32_t handle, const QsimModuleConfig& config)
    : handle_(handle),
      config_(config),
      dioInput_(config.dioInput),
      baseRate_(config.sampleRate),
      rate_(config.sampleRate) {
    description_ = {config.vendorId, config.productId, 0xFF, 0x00, 0xFF, 0x00, 0x00};
    for (int c = 0; c < 2; ++c)
        channel_[c].source.Configure(config.signal[c], rate_);
    epoch_ = std::chrono::steady_clock::now();
}

// --- acquisition model ------------------------------------------------------------------

void Module::Rebase() {
    epoch_ = std::chrono::steady_clock::now();
    accounted_ = 0;
}

void Module::CatchUp() {
    if (rate_ <= 0.0 || full_ != 0)
        return;
    if (acq_ == Acq::Idle) {
        Rebase();
        return;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    uint64_t due = static_cast<uint64_t>(elapsed * rate_);
    if (due > accounted_) {
        uint64_t periods = due - accounted_;
        accounted_ = due;
        Process(periods);
    }
}

void Module::ApplyRate(double rate) {
    CatchUp();
    rate_ = rate;
    for (Channel& ch : channel_)
        ch.source.SetRate(rate);
    Rebase();
}

void Module::Process(uint64_t periods) {
    if (full_ != 0)
        return;  // the prepared counter stands in for production
    EndIfPlayedOut();
    while (periods > 0 && acq_ != Acq::Idle) {
        // A capture played once bounds the run; it also runs on while the module waits.
        uint64_t now = std::min(
            {periods, channel_[0].source.Remaining(), channel_[1].source.Remaining()});
        if (acq_ == Acq::Waiting) {
            if (option_ & 2) {
                periods -= ScanForLevel(now);
            } else {
                for (Channel& ch : channel_)
                    ch.source.Skip(now);
                periods -= now;
            }
        } else {
            periods -= Produce(now);
        }
        EndIfPlayedOut();
    }
}

// A capture played to its end ends the acquisition as a reached count does.
void Module::EndIfPlayedOut() {
    if (channel_[0].source.Remaining() == 0 || channel_[1].source.Remaining() == 0)
        acq_ = Acq::Idle;
}

// Channel 0 arms the trigger below level - band and fires at level or above. The sample
// that fires is the first one acquired. Returns the periods spent waiting.
uint64_t Module::ScanForLevel(uint64_t periods) {
    int32_t level = level_ >= 0 ? level_ : 32768;
    int32_t low = level - std::max(band_, 0);
    SignalSource& s0 = channel_[0].source;
    uint64_t skipped = 0;
    if (periods > kScanWindow) {
        skipped = periods - kScanWindow;
        s0.Skip(skipped);
    }
    uint64_t spent = skipped;
    for (; spent < periods; ++spent) {
        int32_t v = s0.Value(s0.Period());
        if (v < low) {
            armed_ = true;
        } else if (armed_ && v >= level) {
            acq_ = Acq::Acquiring;
            break;
        }
        s0.Step();
    }
    channel_[1].source.Skip(spent);
    return spent;
}

uint64_t Module::Produce(uint64_t periods) {
    uint64_t n = periods;
    if (limit_ != 0)
        n = std::min<uint64_t>(n, limit_ - channel_[0].produced);
    for (Channel& ch : channel_) {
        uint64_t room = ch.bytes ? kFifo - ch.count : 0;
        uint64_t keep = std::min<uint64_t>(n, room);
        uint32_t at = (ch.head + ch.count) % kFifo;
        uint64_t index = ch.produced;
        for (uint64_t left = keep; left > 0;) {  // at most two runs: up to the ring's end, then on
            uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, kFifo - at));
            ch.source.Fill(ch.bytes + 2 * size_t(at), run, index);
            index += run;
            left -= run;
            at = (at + run) % kFifo;
        }
        if (keep < n) {
            ch.overrun = true;
            ch.source.Skip(n - keep);
        }
        ch.count += static_cast<uint32_t>(keep);
        ch.produced += n;
    }
    if (limit_ != 0 && channel_[0].produced >= limit_)
        acq_ = Acq::Idle;
    return n == 0 ? periods : n;
}

uint8_t Module::StatusByte() const {
    if (forcedStatus_ >= 0)
        return uint8_t(forcedStatus_);
    uint8_t s = 0;
    if (acq_ == Acq::Waiting)
        s = STATUS_STARTED;
    else if (acq_ == Acq::Acquiring)
        s = STATUS_STARTED | STATUS_ACQUIRING;
    if (channel_[0].overrun)
        s |= STATUS_OVERRUN_CH0;
    if (channel_[1].overrun)
        s |= STATUS_OVERRUN_CH1;
    return s;
}

// --- commands ---------------------------------------------------------------------------

// The module acts on a request when it is written and keeps the response for the next
// read. Byte 0 of every short response echoes the command code.
void Module::Command(const uint8_t* rq, uint32_t length) {
    pending_ = true;
    pendingData_ = false;
    response_[0] = rq[0];
    responseLength_ = 1;
    if (length < RequestLength(rq[0]))
        return;
    switch (rq[0]) {
        case CmdDioRead:
            response_[1] = config_.dioLoopback ? dioOutput_ : dioInput_;
            responseLength_ = 2;
            break;
        case CmdDioWrite:
            dioOutput_ = rq[1];
            break;
        case CmdAdcStart: {
            CatchUp();
            count1_ = Get24(rq + ADC_START_FIRST_COUNT);
            count2_ = Get24(rq + ADC_START_SECOND_COUNT);
            option_ = rq[7];
            countSel_ = rq[8];
            limit_ = countSel_ == 1 ? count1_ : count2_;
            if (!storage_)
                storage_.reset(new (std::nothrow) uint8_t[size_t(4) * kFifo]);
            for (int c = 0; c < 2; ++c) {
                Channel& ch = channel_[c];
                ch.bytes = storage_ ? storage_.get() + size_t(2) * kFifo * c : nullptr;
                ch.head = ch.count = 0;
                ch.overrun = false;
                ch.produced = ch.delivered = 0;
                ch.source.Restart();
            }
            armed_ = false;
            // Always full: no trigger to wait for, the prepared samples are there at once.
            acq_ = (option_ & 3) == 0 || full_ != 0 ? Acq::Acquiring : Acq::Waiting;
            Rebase();
            break;
        }
        case CmdAdcStop:
            CatchUp();
            acq_ = Acq::Idle;
            break;
        case CmdStatus:
            CatchUp();
            response_[1] = StatusByte();
            for (int c = 0; c < 2; ++c) {
                uint32_t n = forcedCount_[c] >= 0 ? uint32_t(forcedCount_[c]) : HeldSamples(c);
                Put24(response_ + STATUS_COUNT0 + 3 * c, n);
            }
            responseLength_ = 8;
            break;
        case CmdDataRead:
            pendingData_ = true;
            dataCount_ = Get24(rq + DATA_READ_COUNT);
            dataChannel_ = rq[4];
            responseLength_ = 0;
            break;
        case CmdClockSelect: {
            clockCode_ = rq[1];
            clockValue_ = rq[2];
            clockParam_ = rq[3];
            double rate = ClockRate(rq[1], rq[2], rq[3], baseRate_);
            if (rate_ > 0.0 && rate > 0.0)
                ApplyRate(rate);
            break;
        }
        case CmdThLevelSet:
            CatchUp();  // the new level applies from now on
            level_ = (int32_t(rq[1]) << 8) | rq[2];
            band_ = (int32_t(rq[3]) << 8) | rq[4];
            break;
        case CmdInputType:
            inputType_[0] = rq[1];
            inputType_[1] = rq[2];
            break;
        case CmdTrigger:
            CatchUp();
            if (acq_ == Acq::Waiting && (option_ & 1))
                acq_ = Acq::Acquiring;
            break;
        case CmdCheckInputType:
            response_[1] = inputType_[0];
            response_[2] = inputType_[1];
            responseLength_ = 3;
            break;
        case CmdIdRead:
            response_[1] = uint8_t(config_.reportedId);
            responseLength_ = 2;
            break;
        default:
            break;
    }
}

// Copies up to `limit` bytes of the requested sample block into `buffer` and consumes the
// samples they came from (a sample that moved only in part is consumed too).
uint32_t Module::HeldSamples(int channel) const {
    if (full_ != 0)
        return acq_ == Acq::Idle ? 0 : full_;
    return channel_[channel].count;
}

// A block of the always-full FIFO: the counter from the channel's delivered count on,
// copied in one piece from the prepared bytes, with no generation cost.
uint32_t Module::ServeFull(uint8_t* buffer, uint32_t length, uint32_t limit) {
    if (dataChannel_ > 1 || acq_ == Acq::Idle)
        return 0;
    Channel& ch = channel_[dataChannel_];
    uint64_t block = 2ull * std::min(dataCount_, full_);
    uint32_t moved = static_cast<uint32_t>(std::min<uint64_t>({block, length, limit}));
    if (moved == 0)
        return 0;
    std::memcpy(buffer, CounterBytes() + 2 * (ch.delivered & 0xFFFFu), moved);
    ch.delivered += (moved + 1) / 2;
    return moved;
}

uint32_t Module::ServeData(uint8_t* buffer, uint32_t length, uint32_t limit) {
    if (full_ != 0)
        return ServeFull(buffer, length, limit);
    CatchUp();
    if (dataChannel_ > 1)
        return 0;
    Channel& ch = channel_[dataChannel_];
    uint64_t block = 2ull * std::min(dataCount_, ch.count);
    uint32_t moved = static_cast<uint32_t>(std::min<uint64_t>({block, length, limit}));
    if (moved == 0)
        return 0;
    const uint32_t ringBytes = 2 * kFifo;
    uint32_t from = 2 * ch.head;
    uint32_t first = std::min(moved, ringBytes - from);
    std::memcpy(buffer, ch.bytes + from, first);
    std::memcpy(buffer + first, ch.bytes, moved - first);
    uint32_t samples = (moved + 1) / 2;
    ch.head = (ch.head + samples) % kFifo;
    ch.count -= samples;
    ch.delivered += samples;
    return moved;
}

// --- transfers --------------------------------------------------------------------------

// Faults fire once each, in arming order; every armed fault that matches a transfer counts
// it against its own skip, and the first one whose skip is used up fires.
const Module::Fault* Module::TakeFault(int32_t direction, int32_t command, Fault* fired) {
    bool found = false;
    for (auto it = faults_.begin(); it != faults_.end();) {
        bool match = (it->direction & direction) && (it->command < 0 || it->command == command);
        if (match && it->skip > 0) {
            --it->skip;
        } else if (match && !found) {
            *fired = *it;
            found = true;
            it = faults_.erase(it);
            continue;
        }
        ++it;
    }
    return found ? fired : nullptr;
}

void Module::Log(uint32_t pipe, uint32_t length, uint32_t moved, KitStatus status,
                 const uint8_t* written) {
    if (!logEnabled_)
        return;
    QsimLogEntry e{};
    e.pipe = pipe;
    e.length = length;
    e.moved = moved;
    e.status = status;
    if (written && length > 0)
        std::memcpy(e.bytes, written, std::min<uint32_t>(length, sizeof e.bytes));
    if (log_.size() < kLogCapacity) {
        log_.push_back(e);
    } else {
        log_[logNext_] = e;
        logNext_ = (logNext_ + 1) % kLogCapacity;
    }
}

KitStatus Module::Transfer(uint32_t pipe, uint32_t read, uint8_t* buffer, uint32_t length,
                           uint32_t* transferred, uint32_t timeoutMs, bool* unplugged) {
    kitsupport::MutexLock lock(mutex_);
    uint32_t moved = 0;
    const uint8_t* written = read ? nullptr : buffer;
    auto finish = [&](KitStatus status) QB_REQUIRES(mutex_) {
        if (status != KIT_STATUS_SUCCESS)
            moved = 0;
        if (transferred)
            *transferred = moved;
        Log(pipe, length, moved, status, written);
        return status;
    };

    bool isWrite = pipe == PIPE_OUT && read == 0;
    bool isRead = pipe == PIPE_IN && read == 1;
    if ((!isWrite && !isRead) || (!buffer && length > 0)) {
        written = nullptr;
        return finish(QSIM_STATUS_ERROR);
    }
    if (!plugged_.load(std::memory_order_relaxed))
        return finish(QSIM_STATUS_DETACHED);

    int32_t command = isWrite ? (length > 0 ? buffer[0] : -1) : lastCommand_;
    if (isWrite)
        lastCommand_ = command;

    Fault storage;
    const Fault* fault = TakeFault(isWrite ? QSIM_DIR_WRITE : QSIM_DIR_READ, command, &storage);
    uint32_t limit = length;
    int64_t extra = 0;
    if (fault) {
        switch (fault->kind) {
            case QSIM_FAULT_ERROR:
                return finish(QSIM_STATUS_ERROR);
            case QSIM_FAULT_TIMEOUT:
                return finish(QSIM_STATUS_TIMEOUT);
            case QSIM_FAULT_UNPLUG:
                *unplugged = UnplugLocked();
                return finish(QSIM_STATUS_DETACHED);
            case QSIM_FAULT_SHORT:
                limit = static_cast<uint32_t>(std::clamp<int64_t>(fault->value, 0, length));
                break;
            case QSIM_FAULT_LONG:
                extra = std::max(fault->value, 0);
                break;
            case QSIM_FAULT_BLOCK: {
                uint64_t seen = releases_;
                ++blocked_;
                auto released = [&]() QB_REQUIRES(mutex_) {
                    return releases_ != seen || !plugged_.load();
                };
                bool woke = true;
                if (timeoutMs == 0)
                    lock.Wait(wake_, released);
                else
                    woke = lock.WaitFor(wake_, std::chrono::milliseconds(timeoutMs), released);
                --blocked_;
                if (!plugged_.load())
                    return finish(QSIM_STATUS_DETACHED);
                if (!woke)
                    return finish(QSIM_STATUS_TIMEOUT);
                break;
            }
            default:
                break;
        }
    }

    if (isWrite) {
        moved = limit;
        if (moved > 0)
            Command(buffer, moved);
    } else if (pending_) {
        if (pendingData_) {
            moved = ServeData(buffer, length, limit);
        } else if (lastCommand_ == CmdIdRead && config_.failIdQuery) {
            pending_ = false;
            return finish(QSIM_STATUS_ERROR);
        } else {
            moved = std::min(responseLength_, limit);
            std::memcpy(buffer, response_, moved);
        }
        pending_ = false;
    }
    // A long transfer reports more than was asked, but nothing lands past the buffer.
    if (extra > 0)
        moved = static_cast<uint32_t>(std::min<int64_t>(int64_t(length) + extra, 0xFFFFFFFF));
    return finish(KIT_STATUS_SUCCESS);
}

KitStatus Module::ResetPipe(uint32_t pipe) {
    kitsupport::MutexLock lock(mutex_);
    if (pipe != PIPE_IN && pipe != PIPE_OUT)
        return QSIM_STATUS_ERROR;
    if (!plugged_.load(std::memory_order_relaxed))
        return QSIM_STATUS_DETACHED;
    ++pipeResets_;
    if (pipe == PIPE_IN)
        pending_ = false;  // a reset IN pipe drops the response it held
    return KIT_STATUS_SUCCESS;
}

bool Module::UnplugLocked() {
    if (!plugged_.exchange(false))
        return false;
    for (Channel& ch : channel_) {
        ch.bytes = nullptr;
        ch.head = ch.count = 0;
    }
    storage_.reset();
    acq_ = Acq::Idle;
    pending_ = false;
    wake_.notify_all();
    return true;
}

bool Module::Unplug() {
    kitsupport::MutexLock lock(mutex_);
    return UnplugLocked();
}

// --- control ----------------------------------------------------------------------------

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
    forcedStatus_ = statusByte < 0 ? -1 : (statusByte & 0xFF);
}

void Module::ForceCounts(int32_t count0, int32_t count1) {
    kitsupport::MutexLock lock(mutex_);
    forcedCount_[0] = count0 < 0 ? -1 : std::min(count0, 0xFFFFFF);
    forcedCount_[1] = count1 < 0 ? -1 : std::min(count1, 0xFFFFFF);
}

void Module::SetFull(uint32_t samples) {
    kitsupport::MutexLock lock(mutex_);
    CatchUp();  // what the model produced so far stays in its FIFO
    full_ = std::min(samples, kFifo);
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
    logNext_ = 0;
}

void Module::LogEnable(bool enabled) {
    kitsupport::MutexLock lock(mutex_);
    logEnabled_ = enabled;
}

void Module::ArmFault(int32_t direction, int32_t command, int32_t fault, int32_t value,
                      int32_t skip) {
    kitsupport::MutexLock lock(mutex_);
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
    ++releases_;
    wake_.notify_all();
}

}  // namespace qsim
