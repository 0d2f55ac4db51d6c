// The live view's sink: the latest frames of one module in a ring the display reads, and
// the arrival rate over the last second or so. A display only draws what is recent, so a
// block it had to drop loses nothing (DropsAreLoss false), and it never ends a recording.
#ifndef QUELBRIN_TOOL_HISTORY_SINK_H
#define QUELBRIN_TOOL_HISTORY_SINK_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture_model.h"

namespace quelbrin_tool {

// The ring itself, shared by the sinks of one module's successive acquisitions and the
// display thread.
class FrameHistory {
public:
    // `frames` is a power of two.
    explicit FrameHistory(std::size_t frames);

    void Append(const FrameBlock& block);
    // Copies up to `frames` of the latest frames (oldest first) into ch0 and ch1; returns
    // how many frames have arrived in total up to the last one copied.
    uint64_t Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                    std::vector<uint16_t>& ch1) const;
    uint64_t Frames() const;
    // Frames per second over the last second or so of arrivals.
    double Rate() const;

private:
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::vector<uint16_t> ring_[2];
    uint64_t written_ = 0;
    SteadyClock::time_point rateSince_{};
    uint64_t rateFrames_ = 0;
    double rate_ = 0;
};

class HistorySink : public Sink {
public:
    HistorySink(int module, std::shared_ptr<FrameHistory> history)
        : module_(module), history_(std::move(history)) {}

    std::string Name() const override { return "the live view"; }
    void Write(const FrameBlock& block) override { history_->Append(block); }
    void Finish(const RecordingOutcome&) override {}
    uint64_t FramesWritten() const override { return 0; }
    bool Takes(int module) const override { return module == module_; }
    bool DropsAreLoss() const override { return false; }
    bool EndsOnFailure() const override { return false; }

private:
    const int module_;
    std::shared_ptr<FrameHistory> history_;
};

} // namespace quelbrin_tool

#endif
