// Minimum, maximum and mean of the samples of one channel, as they are written.
#ifndef QUELBRIN_TOOL_STATISTICS_H
#define QUELBRIN_TOOL_STATISTICS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "recording.h"

namespace quelbrin_tool {

struct ChannelStatistics {
    uint64_t count = 0;
    uint16_t min = UINT16_MAX;
    uint16_t max = 0;
    uint64_t sum = 0; // 2^48 samples of 65535 fit: years at any rate a module has

    void Add(const uint16_t* samples, std::size_t n) {
        uint16_t low = min;
        uint16_t high = max;
        uint64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            low = std::min(low, samples[i]);
            high = std::max(high, samples[i]);
            total += samples[i];
        }
        min = low;
        max = high;
        sum += total;
        count += n;
    }

    double Mean() const { return count == 0 ? 0.0 : static_cast<double>(sum) / count; }
};

// Statistics of every module's channels as a sink of the recording.
class StatisticsSink : public Sink {
public:
    struct Module {
        ChannelStatistics channel[2];
    };

    std::string Name() const override { return "statistics"; }
    void Write(const FrameBlock& block) override {
        auto& m = modules_[block.module];
        for (int c = 0; c < block.channels; ++c) {
            m.channel[c].Add(block.samples[c].data(), block.Frames());
        }
        frames_ += block.Frames();
    }
    void Finish(const RecordingOutcome&) override {}
    uint64_t FramesWritten() const override { return frames_; }
    // After the recording: the statistics of a module (empty when none arrived).
    Module Of(int module) const {
        auto it = modules_.find(module);
        return it == modules_.end() ? Module{} : it->second;
    }

private:
    std::map<int, Module> modules_;
    uint64_t frames_ = 0;
};

} // namespace quelbrin_tool

#endif
