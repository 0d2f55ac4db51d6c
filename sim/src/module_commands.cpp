#include "module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "module_internal.h"

namespace qsim {
// The encoding only: what each command does is this model's own.
using namespace quelbrin::wire;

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

}  // namespace qsim
