#include "sample_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quelbrin_sim.h"

using quelbrin::SampleRing;

namespace {

// PopBlock of up to `n` samples, as a vector of what it delivered.
std::vector<int32_t> PopUpTo(SampleRing& ring, int32_t n) {
    std::vector<int32_t> dest(static_cast<size_t>(n), -1);
    ring.PopBlock(dest.data(), &n);
    dest.resize(static_cast<size_t>(n));
    return dest;
}

class SampleRingTest : public ::testing::Test {
protected:
    void SetUp() override { qsim_reset(); }
};

TEST_F(SampleRingTest, FreshRingIsEmptyAndFull) {
    SampleRing ring;
    EXPECT_EQ(ring.LockStatus(), 0u);
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.Overflowed(), 0);
    int32_t out = 77;
    EXPECT_EQ(ring.Pop(&out), SampleRing::EMPTY);
    EXPECT_EQ(out, 77);
    int32_t dest[10];
    int32_t n = 10;
    ring.PopBlock(dest, &n);
    EXPECT_EQ(n, 0);
    // Without storage the ring has no room at all.
    EXPECT_EQ(ring.Push(1), SampleRing::FULL);
    EXPECT_EQ(ring.Overflowed(), 1);
}

TEST_F(SampleRingTest, AllocateBounds) {
    struct Case {
        int32_t n;
        uint16_t result;
    } cases[] = {{0, 1}, {-5, 1}, {2097153, 1}, {INT32_MIN, 1}, {1, 0}, {2097152, 0}};
    for (const Case& c : cases) {
        SampleRing ring;
        EXPECT_EQ(ring.Allocate(c.n), c.result) << c.n;
        EXPECT_EQ(ring.Capacity(), c.result == 0 ? c.n : 0) << c.n;
        EXPECT_EQ(ring.Count(), 0);
    }
}

TEST_F(SampleRingTest, CapacityThreeWrapsAndKeepsOverflow) {
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(3), 0);
    EXPECT_EQ(ring.Push(1), 0);
    EXPECT_EQ(ring.Push(2), 0);
    EXPECT_EQ(ring.Push(3), 0);
    EXPECT_EQ(ring.Push(4), 1);
    EXPECT_EQ(ring.Overflowed(), 1);
    EXPECT_EQ(ring.Count(), 3);
    EXPECT_EQ(PopUpTo(ring, 10), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(ring.Overflowed(), 1);
    EXPECT_EQ(ring.Push(5), 0);
    int32_t out = 0;
    EXPECT_EQ(ring.Pop(&out), 0);
    EXPECT_EQ(out, 5);
}

TEST_F(SampleRingTest, PushBlockStopsAtFullRing) {
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(2), 0);
    const int32_t block[5] = {10, 11, 12, 13, 14};
    EXPECT_EQ(ring.PushBlock(block, 5), SampleRing::STOPPED_FULL);
    EXPECT_EQ(ring.Count(), 2);
    EXPECT_EQ(ring.Overflowed(), 1);
    EXPECT_EQ(PopUpTo(ring, 5), (std::vector<int32_t>{10, 11}));
}

TEST_F(SampleRingTest, EmptyAndNegativeBlocksMoveNothing) {
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(4), 0);
    const int32_t one = 9;
    EXPECT_EQ(ring.PushBlock(&one, 0), 0);
    EXPECT_EQ(ring.PushBlock(&one, -3), 0);
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.Overflowed(), 0);
    ASSERT_EQ(ring.PushBlock(&one, 1), 0);
    for (int32_t asked : {0, -1, INT32_MIN}) {
        int32_t dest = -1;
        int32_t n = asked;
        ring.PopBlock(&dest, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(dest, -1);
    }
    EXPECT_EQ(ring.Count(), 1);
}

// Blocks that straddle the end of storage come out whole and in order, whatever the
// offsets: the copies in two segments must match a sample-by-sample ring.
TEST_F(SampleRingTest, BlocksAcrossTheWrapKeepOrder) {
    const int32_t capacity = 7;
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(capacity), 0);
    int32_t next = 0;
    int32_t expected = 0;
    for (int round = 0; round < 200; ++round) {
        const int32_t pushN = round % 6;
        std::vector<int32_t> block(pushN);
        std::iota(block.begin(), block.end(), next);
        const int32_t room = capacity - ring.Count();
        const uint16_t result = ring.PushBlock(block.data(), pushN);
        const int32_t stored = pushN <= room ? pushN : room;
        EXPECT_EQ(result, pushN <= room ? 0 : 2);
        next += stored;  // refused samples are gone; the counter goes on after the stored
        int32_t dest[8];
        int32_t n = (round * 3) % 8;
        const int32_t before = ring.Count();
        ring.PopBlock(dest, &n);
        ASSERT_EQ(n, std::min((round * 3) % 8, before));
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(dest[i], expected++) << "round " << round;
        }
    }
}

TEST_F(SampleRingTest, ResetAndRelease) {
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(2), 0);
    ring.Push(1);
    ring.Push(2);
    ring.Push(3);
    ring.Reset();
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.Overflowed(), 0);
    EXPECT_EQ(ring.Capacity(), 2);
    EXPECT_EQ(ring.Push(4), 0);
    ring.Release();
    EXPECT_EQ(ring.Count(), 0);
    EXPECT_EQ(ring.Capacity(), 0);
    EXPECT_EQ(ring.Overflowed(), 0);
}

TEST_F(SampleRingTest, FullCycleReturnsIndicesToStart) {
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(5), 0);
    for (int32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(ring.Push(i), 0);
        int32_t out = -1;
        ASSERT_EQ(ring.Pop(&out), 0);
        ASSERT_EQ(out, i);
    }
    EXPECT_EQ(ring.Count(), 0);
    // Back at index 0: a full block of five fits without a wrap and comes out in order.
    const int32_t block[5] = {20, 21, 22, 23, 24};
    EXPECT_EQ(ring.PushBlock(block, 5), 0);
    int32_t dest[5];
    int32_t n = 5;
    ring.PopBlock(dest, &n);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(dest[4], 24);
}

TEST_F(SampleRingTest, LockFailureLeavesARingThatMovesNothing) {
    const int32_t before = qsim_live_mutexes();
    qsim_fail_mutex_create(1);
    {
        SampleRing ring;
        EXPECT_NE(ring.LockStatus(), 0u);
        ASSERT_EQ(ring.Allocate(4), 0);
        const int32_t block[2] = {1, 2};
        EXPECT_EQ(ring.PushBlock(block, 2), SampleRing::STOPPED_FULL);
        EXPECT_EQ(ring.Overflowed(), 1);
        int32_t n = 2;
        int32_t dest[2];
        ring.PopBlock(dest, &n);
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(qsim_live_mutexes(), before);
}

TEST_F(SampleRingTest, DestructionClosesItsLock) {
    const int32_t before = qsim_live_mutexes();
    SampleRing* ring = new SampleRing();
    EXPECT_EQ(qsim_live_mutexes(), before + 1);
    ASSERT_EQ(ring->Allocate(16), 0);
    delete ring;
    EXPECT_EQ(qsim_live_mutexes(), before);
}

}  // namespace
