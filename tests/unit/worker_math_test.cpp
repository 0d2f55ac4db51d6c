/*
 * Checks two conversions, a sample count to a whole percentage and wire bytes to samples, against
 * hand-picked edge values and then over a sweep of their input range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "acquisition_worker.h"
#include "protocol.h"

namespace {

TEST(FillPercent, TableOfCounts) {
    // The pairs sit on either side of a rounding step: 5242 is 0.49992 percent and gives 0, 5243
    // is 0.50001 and gives 1. Counts above 1,048,576 stay at 100.
    struct Case {
        int32_t count;
        int32_t percent;
    } cases[] = {{0, 0},          {5242, 0},    {5243, 1},        {50000, 5},
                 {1043333, 99},   {1043334, 100}, {1048576, 100}, {16777215, 100}};
    for (const Case& c : cases) {
        EXPECT_EQ(quelbrin::FillPercent(c.count), c.percent) << c.count;
    }
}

// The integer form agrees with rounding count * 100 / 1,048,576 to nearest, halves up.
TEST(FillPercent, MatchesDoubleRoundingEverywhereAtSteps) {
    for (int32_t count = 0; count <= 0xFFFFFF; count += 997) {
        const double exact = std::floor(count * 100.0 / 1048576.0 + 0.5);
        const int32_t expected = exact > 100 ? 100 : static_cast<int32_t>(exact);
        ASSERT_EQ(quelbrin::FillPercent(count), expected) << count;
    }
}

TEST(DecodeSamples, BigEndianUnsigned) {
    // The high byte comes first, and a set top bit must not turn negative: 0x80 0x00 is 32768.
    const uint8_t wire[] = {0x80, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x12, 0x34, 0x00, 0x00};
    int32_t samples[5] = {-1, -1, -1, -1, -1};
    quelbrin::DecodeSamples(wire, 5, samples);
    EXPECT_EQ(samples[0], 32768);
    EXPECT_EQ(samples[1], 65535);
    EXPECT_EQ(samples[2], 1);
    EXPECT_EQ(samples[3], 0x1234);
    EXPECT_EQ(samples[4], 0);
}

TEST(DecodeSamples, EveryValueRoundTrips) {
    std::vector<uint8_t> wire(2 * 65536);
    for (int v = 0; v < 65536; ++v) {
        wire[2 * v] = static_cast<uint8_t>(v >> 8);
        wire[2 * v + 1] = static_cast<uint8_t>(v);
    }
    // Prefilled with -1, which no decoded sample can equal, so a skipped element shows up.
    std::vector<int32_t> samples(65536, -1);
    quelbrin::DecodeSamples(wire.data(), 65536, samples.data());
    for (int v = 0; v < 65536; ++v) {
        ASSERT_EQ(samples[v], v);
    }
}

}  // namespace
