#include "local_source.h"

#include <algorithm>

#include "errors.h"
#include "kit_control.h"
#include "session.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

constexpr int32_t READ_CHUNK = 65536; // samples per Quelbrin_Data_Get
constexpr int READS_PER_ROUND = 8;    // per channel, so that a round stays short
// Samples waiting in a ring this close to its capacity: the ring was full.
constexpr uint64_t RING_CAPACITY = 2097152;
constexpr int32_t RING_NEARLY_FULL = static_cast<int32_t>(RING_CAPACITY) - 2 * READ_CHUNK;
// The most samples of a channel the library's worker reads from the module in one block;
// the ring's flag may show before the samples of the block that filled it are counted.
constexpr uint64_t WORKER_BLOCK = 50000;
// What the module holds per channel when full.
constexpr uint64_t MODULE_FIFO = 1048576;

} // namespace

LocalSource::LocalSource(ModulePlan plan, std::mutex* calls)
    : plan_(std::move(plan)), id_(plan_.id), id16_(static_cast<int16_t>(plan_.id)),
      channels_(plan_.channels), calls_(calls), scratch_(READ_CHUNK) {}

void LocalSource::Prepare() { ApplySettings(id_, plan_.settings); }

Moment LocalSource::Begin() {
    const uint8_t channelMode = channels_ == 1 ? 1 : 0;
    Check("Quelbrin_Adc_Start", id_,
          Quelbrin_Adc_Start(id16_, plan_.count1, plan_.count2, plan_.option, plan_.countSel,
                             channelMode));
    const Moment started = Moment::Now();
    instance_ = ModuleInstance(id_);
    return started;
}

Moment LocalSource::Trigger() {
    Check("Quelbrin_Trigger", id_, Quelbrin_Trigger(id16_));
    return Moment::Now();
}

KitIdentity LocalSource::Kit() const { return ServingKit(); }

std::optional<double> LocalSource::KitRate() { return quelbrin_tool::KitRate(id_); }

void LocalSource::Abandon() { Quelbrin_Adc_Stop(id16_); }

std::unique_lock<std::mutex> LocalSource::Hold() {
    return calls_ != nullptr ? std::unique_lock<std::mutex>(*calls_)
                             : std::unique_lock<std::mutex>();
}

void LocalSource::Read(uint64_t limit, SourceRead& read) {
    {
        auto hold = Hold();
        for (int c = 0; c < channels_ && !readFailed_; ++c) {
            for (int k = 0; k < READS_PER_ROUND; ++k) {
                const uint64_t wanted = limit - std::min(limit, received_[c]);
                const auto room = static_cast<int32_t>(std::min<uint64_t>(READ_CHUNK, wanted));
                if (room == 0) {
                    break;
                }
                int32_t length = room;
                const uint16_t rc =
                    Quelbrin_Data_Get(id16_, static_cast<uint8_t>(c), scratch_.data(), &length);
                if (rc != QUELBRIN_ERR_NONE) {
                    readFailed_ = true;
                    read.fault = Failure("Quelbrin_Data_Get", rc);
                    break;
                }
                auto& p = pending_[c];
                const std::size_t old = p.size();
                p.resize(old + static_cast<std::size_t>(length));
                // Samples are 0 to 65535 by the library's contract.
                std::transform(scratch_.begin(), scratch_.begin() + length,
                               p.begin() + static_cast<std::ptrdiff_t>(old),
                               [](int32_t v) { return static_cast<uint16_t>(v); });
                received_[c] += static_cast<uint64_t>(length);
                read.taken += static_cast<std::size_t>(length);
                if (length < room) {
                    break;
                }
            }
        }
    }
    const std::size_t whole =
        channels_ == 2 ? std::min(pending_[0].size(), pending_[1].size()) : pending_[0].size();
    if (whole == 0) {
        return;
    }
    for (int c = 0; c < channels_; ++c) {
        auto& p = pending_[c];
        const auto end = p.begin() + static_cast<std::ptrdiff_t>(whole);
        read.frames[c].insert(read.frames[c].end(), p.begin(), end);
        p.erase(p.begin(), end);
    }
}

SourceFault LocalSource::Failure(const char* call, uint16_t rc) const {
    // A module that has gone while it acquired was unplugged: what it held is lost. Its
    // exchanges fail before the library hears of the departure.
    if (rc == QUELBRIN_ERR_NO_DEVICE || (instance_ && InstancePlugged(*instance_) == false)) {
        return SourceFault{EXIT_DATA_LOSS,
                           "module " + std::to_string(id_) +
                               " was unplugged while it acquired; what it held then was lost (" +
                               call + " gave result " + std::to_string(rc) + ": " +
                               quelbrin_result_text(rc) + ")",
                           true};
    }
    return SourceFault{EXIT_DEVICE, DeviceErrorText(call, id_, rc)};
}

SourceLook LocalSource::Look(uint64_t /*framesGiven*/) {
    SourceLook look;
    auto hold = Hold();
    // What the rings hold, counted before the flags are read: if a flag then reads clear,
    // no sample counted here came after a refusal (the library sets a ring's flag before
    // it counts what the refusing block stored).
    int32_t before[2] = {0, 0}, fillBefore[2] = {0, 0};
    Quelbrin_Length(id16_, &before[0], &before[1], &fillBefore[0], &fillBefore[1]);
    uint8_t st = 0;
    uint8_t flags = 0;
    const uint16_t rc = Quelbrin_Status_Get(id16_, &st, &flags);
    if (rc != QUELBRIN_ERR_NONE) {
        look.fault = Failure("Quelbrin_Status_Get", rc);
        return look;
    }
    // Plugged back within a look or two, the module answers again, idle as a new one: only
    // the kit can tell that it is another.
    if (instance_ && InstancePlugged(*instance_) == false) {
        look.fault = SourceFault{EXIT_DATA_LOSS,
                                 "module " + std::to_string(id_) +
                                     " was unplugged while it acquired and plugged back at "
                                     "once; what it held then was lost",
                                 true};
        return look;
    }
    look.state = static_cast<ModuleState>(st);
    // The module reports overrun only while it acquires; the flags are kept once seen.
    if (look.state != ModuleState::Acquiring) {
        return look;
    }
    const uint8_t seen = static_cast<uint8_t>(flags & 3);
    for (int c = 0; c < channels_; ++c) {
        if (((seen | overrun_) >> c & 1) == 0) {
            // No sample refused yet: all taken so far, and those counted waiting, are whole.
            takenWhenClear_[c] = received_[c];
            wholeUpTo_[c] = received_[c] + static_cast<uint64_t>(std::max(before[c], 0));
        }
    }
    const uint8_t fresh = static_cast<uint8_t>(seen & ~overrun_);
    if (fresh == 0) {
        return look;
    }
    // What may still lie before the gap, untaken: the module's FIFO (unless the kit says
    // the module dropped nothing, so that the refusal was the ring's), one block in the
    // library's worker, and what the ring holds. The kit is asked before the ring, so a
    // sample moving from one to the other meanwhile is counted, if twice.
    uint64_t held[2] = {0, 0};
    bool ringRefused[2] = {false, false};
    for (int c = 0; c < channels_; ++c) {
        const std::optional<uint64_t> module = ModuleMayHold(id_, c);
        ringRefused[c] = module == uint64_t{0};
        held[c] = WORKER_BLOCK + module.value_or(MODULE_FIFO);
    }
    int32_t waiting[2] = {0, 0}, fill0 = 0, fill1 = 0;
    Quelbrin_Length(id16_, &waiting[0], &waiting[1], &fill0, &fill1);
    for (int c = 0; c < channels_; ++c) {
        if ((fresh >> c) & 1) {
            LossEvent e;
            e.channel = c;
            e.kind = "overrun";
            e.frame = wholeUpTo_[c];
            if (ringRefused[c]) {
                // A ring refuses only when full: it then held a whole ring's worth after
                // what had been taken from it, at least what was taken when last clear.
                e.frame = std::max(e.frame, takenWhenClear_[c] + RING_CAPACITY);
            }
            e.lastFrame = received_[c] + static_cast<uint64_t>(std::max(waiting[c], 0)) + held[c];
            e.ringFull = waiting[c] >= RING_NEARLY_FULL;
            e.laterUndetectable = true;
            look.losses.push_back(e);
        }
    }
    overrun_ |= fresh;
    return look;
}

std::optional<SourceFault> LocalSource::Stop() {
    auto hold = Hold();
    const uint16_t rc = Quelbrin_Adc_Stop(id16_);
    if (rc != QUELBRIN_ERR_NONE) {
        return SourceFault{EXIT_DEVICE, DeviceErrorText("Quelbrin_Adc_Stop", id_, rc)};
    }
    return std::nullopt;
}

void LocalSource::Levels(int32_t waiting[2], int32_t fill[2]) {
    auto hold = Hold();
    int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
    if (Quelbrin_Length(id16_, &w0, &w1, &f0, &f1) == QUELBRIN_ERR_NONE) {
        waiting[0] = w0;
        waiting[1] = w1;
        fill[0] = f0;
        fill[1] = f1;
    }
}

} // namespace quelbrin_tool
