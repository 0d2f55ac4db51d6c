// Minimum, maximum and mean of the samples of one channel, as they are written.
#ifndef QUELBRIN_TOOL_STATISTICS_H
#define QUELBRIN_TOOL_STATISTICS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

} // namespace quelbrin_tool

#endif
