// A module on this host, through the public API: the read rounds (Quelbrin_Data_Get per
// channel, a few chunks per round so that a round stays short), pairing the channels into
// whole frames, and the module's state and loss flags (Quelbrin_Status_Get: its overrun or
// the library's ring overflow, one flag per channel, kept once seen).
#ifndef QUELBRIN_TOOL_LOCAL_SOURCE_H
#define QUELBRIN_TOOL_LOCAL_SOURCE_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "source.h"

namespace quelbrin_tool {

class LocalSource : public Source {
public:
    // `calls`, when given, is held around every library call of the source, so that
    // another thread's calls for the same module (the live view's controls) never meet a
    // read round halfway.
    explicit LocalSource(ModulePlan plan, std::mutex* calls = nullptr);

    int Module() const override { return id_; }
    int Channels() const override { return channels_; }
    // The plan's settings; the start with its counts and option; the trigger command; the
    // rate the loaded kit tells (kit_control.h); a stop.
    void Prepare() override;
    Moment Begin() override;
    Moment Trigger() override;
    std::optional<double> KitRate() override;
    KitIdentity Kit() const override;
    void Abandon() override;
    void Read(uint64_t limit, SourceRead& read) override;
    SourceLook Look(uint64_t framesGiven) override;
    std::optional<SourceFault> Stop() override;
    uint64_t Unpaired(int channel) const override { return pending_[channel].size(); }
    void Levels(int32_t waiting[2], int32_t fill[2]) override;

private:
    std::unique_lock<std::mutex> Hold();
    // The fault of a failed library call; a module gone is an unplug.
    SourceFault Failure(const char* call, uint16_t rc) const;

    const ModulePlan plan_;
    const int id_;
    const int16_t id16_;
    const int channels_;
    std::mutex* calls_;
    std::vector<int32_t> scratch_;
    std::vector<uint16_t> pending_[2];
    uint64_t received_[2] = {0, 0};
    // Per channel: samples taken, and waiting in the ring, when the overrun flag was last
    // seen clear; none of them lies after the first gap.
    uint64_t wholeUpTo_[2] = {0, 0};
    uint64_t takenWhenClear_[2] = {0, 0};
    uint8_t overrun_ = 0;
    bool readFailed_ = false;
    // The kit's name for the module that began, when the kit can tell (kit_control.h).
    std::optional<int64_t> instance_;
};

} // namespace quelbrin_tool

#endif
