// Every decode variant this processor runs against the portable loop: all values, in an
// order that puts each in every lane position, lengths around the vector widths, and
// pointers off every alignment. The buffers are exactly as long as the call may touch,
// so a read or write past them is caught by AddressSanitizer, and canaries catch the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol.h"

namespace {

using quelbrin::DecodeVariant;

std::vector<DecodeVariant> Usable() {
    const DecodeVariant* variants = nullptr;
    const int32_t count = quelbrin::DecodeVariants(&variants);
    std::vector<DecodeVariant> usable;
    for (int32_t i = 0; i < count; ++i) {
        if (variants[i].usable) {
            usable.push_back(variants[i]);
        }
    }
    return usable;
}

// Sample i of a wire block: an odd multiplier walks through all 65536 values, so that
// neighbours differ in both bytes and no lane sees a pattern.
uint16_t Value(uint32_t i) { return static_cast<uint16_t>(i * 40503u + 12345u); }

void PutWire(uint8_t* wire, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        wire[2 * i] = static_cast<uint8_t>(Value(i) >> 8);
        wire[2 * i + 1] = static_cast<uint8_t>(Value(i));
    }
}

class Decode : public ::testing::TestWithParam<DecodeVariant> {};

TEST_P(Decode, EveryValueInEveryPosition) {
    const int32_t n = 65536 + 37;
    std::vector<uint8_t> wire(2 * n);
    PutWire(wire.data(), n);
    std::vector<int32_t> samples(n, -1);
    GetParam().decode(wire.data(), n, samples.data());
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(samples[i], Value(i)) << "sample " << i;
    }
}

TEST_P(Decode, LengthsAndAlignments) {
    std::vector<int32_t> lengths;
    for (int32_t n = 0; n <= 72; ++n) {
        lengths.push_back(n);
    }
    for (int32_t n : {127, 128, 129, 255, 256, 257, 49999, 50000}) {
        lengths.push_back(n);
    }
    const int32_t canary = 0x5A5A5A5A;
    for (int32_t n : lengths) {
        for (int32_t wireShift = 0; wireShift < 33; wireShift += (n > 300 ? 11 : 1)) {
            for (int32_t outShift = 0; outShift < 9; outShift += (n > 300 ? 4 : 1)) {
                // Exactly the bytes the call may read, from a shifted start.
                std::vector<uint8_t> wire(static_cast<size_t>(wireShift + 2 * n));
                PutWire(wire.data() + wireShift, n);
                std::vector<int32_t> samples(static_cast<size_t>(outShift + n + 1), canary);
                GetParam().decode(wire.data() + wireShift, n, samples.data() + outShift);
                for (int32_t i = 0; i < outShift; ++i) {
                    ASSERT_EQ(samples[i], canary) << "written before the output";
                }
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(samples[outShift + i], Value(i))
                        << "n " << n << ", wire +" << wireShift << ", out +" << outShift
                        << ", sample " << i;
                }
                ASSERT_EQ(samples[outShift + n], canary) << "written past the output, n " << n;
            }
        }
    }
}

TEST_P(Decode, ExtremesAndByteOrder) {
    // High bytes with the top bit set must not turn negative; byte order is high first.
    const uint8_t pairs[][2] = {{0x00, 0x00}, {0xFF, 0xFF}, {0x80, 0x00}, {0x00, 0x80},
                                {0x7F, 0xFF}, {0x01, 0x02}, {0x02, 0x01}, {0xFF, 0x00}};
    const int32_t expected[] = {0, 65535, 32768, 128, 32767, 0x0102, 0x0201, 0xFF00};
    std::vector<uint8_t> wire;
    std::vector<int32_t> want;
    for (int repeat = 0; repeat < 5; ++repeat) {  // 40 samples: full vectors and a tail
        for (int k = 0; k < 8; ++k) {
            const int j = (k + repeat) % 8;
            wire.push_back(pairs[j][0]);
            wire.push_back(pairs[j][1]);
            want.push_back(expected[j]);
        }
    }
    std::vector<int32_t> samples(want.size(), -1);
    GetParam().decode(wire.data(), static_cast<int32_t>(want.size()), samples.data());
    EXPECT_EQ(samples, want);
}

INSTANTIATE_TEST_SUITE_P(Variants, Decode, ::testing::ValuesIn(Usable()),
                         [](const ::testing::TestParamInfo<DecodeVariant>& info) {
                             return std::string(info.param.name);
                         });

// The dispatch takes the widest variant the processor runs, not a slower one.
TEST(DecodeDispatch, UsesTheWidestUsableVariant) {
    const std::vector<DecodeVariant> usable = Usable();
    ASSERT_FALSE(usable.empty());
    EXPECT_EQ(std::string(usable.front().name), "portable");
    EXPECT_EQ(std::string(quelbrin::DecodeInUse()), std::string(usable.back().name));
}

}  // namespace
