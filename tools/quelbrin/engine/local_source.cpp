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
constexpr int32_t RING_CAPACITY = 2097152;
constexpr int32_t RING_NEARLY_FULL = RING_CAPACITY - 2 * READ_CHUNK;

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
    return Moment::Now();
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
                    read.fault = SourceFault{EXIT_DEVICE,
                                             DeviceErrorText("Quelbrin_Data_Get", id_, rc)};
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

SourceLook LocalSource::Look(uint64_t framesGiven) {
    SourceLook look;
    auto hold = Hold();
    uint8_t st = 0;
    uint8_t flags = 0;
    const uint16_t rc = Quelbrin_Status_Get(id16_, &st, &flags);
    if (rc != QUELBRIN_ERR_NONE) {
        look.fault = SourceFault{EXIT_DEVICE, DeviceErrorText("Quelbrin_Status_Get", id_, rc)};
        return look;
    }
    look.state = static_cast<ModuleState>(st);
    // The module reports overrun only while it acquires; the flags are kept once seen.
    if (look.state == ModuleState::Acquiring) {
        const uint8_t fresh = static_cast<uint8_t>(flags & 3 & ~overrun_);
        if (fresh != 0) {
            int32_t waiting[2] = {0, 0}, fill0 = 0, fill1 = 0;
            Quelbrin_Length(id16_, &waiting[0], &waiting[1], &fill0, &fill1);
            for (int c = 0; c < channels_; ++c) {
                if ((fresh >> c) & 1) {
                    LossEvent e;
                    e.channel = c;
                    e.frame = framesGiven;
                    e.kind = "overrun";
                    e.ringFull = waiting[c] >= RING_NEARLY_FULL;
                    look.losses.push_back(e);
                }
            }
            overrun_ |= fresh;
        }
    }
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
