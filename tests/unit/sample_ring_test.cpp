#include "sample_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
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

// The worker fills its block in outside the lock, so application threads take samples
// meanwhile. Here the fill itself pops (the lock is free then): it must see only what was
// published before, and a pop that empties the ring in the middle of a push must leave the
// block landing after the samples it took.
TEST_F(SampleRingTest, PopsWhileABlockIsFilledIn) {
    struct Case {
        const char* what;
        int32_t before;        // samples pushed (1, 2, ...) before the block
        int32_t poppedBefore;  // of those, taken before the block
        int32_t block;         // the block's size; its samples go on counting
        int32_t poppedInFill;  // asked for by a pop inside the first run of the fill
        std::vector<int32_t> runs;
        uint16_t result;
    } cases[] = {
        // Capacity 8 throughout.
        {"the fill empties the ring and the block wraps", 6, 4, 5, 10, {2, 3}, SampleRing::STORED},
        {"full at the start of the push: the room then decides", 5, 0, 6, 10, {3},
         SampleRing::STOPPED_FULL},
        {"an empty ring takes the block at its start", 6, 6, 5, 10, {5}, SampleRing::STORED},
        {"a pop of part of the stored samples", 4, 0, 4, 2, {4}, SampleRing::STORED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRing ring;
        ASSERT_EQ(ring.Allocate(8), 0);
        std::vector<int32_t> first(static_cast<size_t>(c.before));
        std::iota(first.begin(), first.end(), 1);
        ASSERT_EQ(ring.PushBlock(first.data(), c.before), 0);
        ASSERT_EQ(PopUpTo(ring, c.poppedBefore).size(), size_t(c.poppedBefore));
        const int32_t published = c.before - c.poppedBefore;
        const int32_t room = 8 - published;
        const int32_t stored = c.block < room ? c.block : room;

        std::vector<int32_t> runs;
        std::vector<int32_t> seenInFill;
        auto fill = [&](int32_t offset, int32_t length, int32_t* dest) {
            if (runs.empty()) {
                seenInFill = PopUpTo(ring, c.poppedInFill);
            }
            runs.push_back(length);
            EXPECT_EQ(offset, runs.size() == 1 ? 0 : runs[0]);
            for (int32_t i = 0; i < length; ++i) {
                dest[i] = c.before + 1 + offset + i;
            }
        };
        EXPECT_EQ(ring.PushFrom(c.block, fill), c.result);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(ring.Overflowed(), c.result == SampleRing::STORED ? 0 : 1);

        // The pop inside the fill took the oldest published samples and nothing of the block.
        const int32_t tookInFill = c.poppedInFill < published ? c.poppedInFill : published;
        std::vector<int32_t> expected(static_cast<size_t>(tookInFill));
        std::iota(expected.begin(), expected.end(), c.poppedBefore + 1);
        EXPECT_EQ(seenInFill, expected);
        // Then the rest of the published samples and the stored part of the block, in order.
        expected.assign(static_cast<size_t>(published - tookInFill + stored), 0);
        std::iota(expected.begin(), expected.end(), c.poppedBefore + 1 + tookInFill);
        EXPECT_EQ(ring.Count(), int32_t(expected.size()));
        EXPECT_EQ(PopUpTo(ring, 16), expected);
    }
}

// One pushing thread and two taking threads at full speed on a small ring, so that the
// pushes wrap, fill the ring and meet pops in every phase. Sample i of block b carries
// b * 64 + i: each taker must see increasing values, no value may come twice, every block
// must arrive as a whole or, when refused at a full ring, as its first part. Under the
// sanitizer presets this is also the data-race test of the free space and the count.
TEST_F(SampleRingTest, OnePusherTwoTakers) {
    constexpr int32_t CAPACITY = 61;
    constexpr int32_t BLOCKS = 20000;
    SampleRing ring;
    ASSERT_EQ(ring.Allocate(CAPACITY), 0);
    std::vector<uint16_t> results(BLOCKS);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        int32_t block[40];
        for (int32_t b = 0; b < BLOCKS; ++b) {
            const int32_t n = 1 + (b * 7) % 40;
            for (int32_t i = 0; i < n; ++i) {
                block[i] = b * 64 + i;
            }
            results[size_t(b)] = ring.PushBlock(block, n);
        }
        pushed = true;
    });
    std::vector<int32_t> taken[2];
    bool increasing[2] = {true, true};
    std::thread takers[2];
    for (int t = 0; t < 2; ++t) {
        takers[t] = std::thread([&, t] {
            int32_t dest[33];
            for (;;) {
                const bool last = pushed.load();
                int32_t n = t == 0 ? 7 : 33;
                ring.PopBlock(dest, &n);
                for (int32_t i = 0; i < n; ++i) {
                    if (!taken[t].empty() && dest[i] <= taken[t].back()) {
                        increasing[t] = false;
                    }
                    taken[t].push_back(dest[i]);
                }
                if (last && ring.Count() == 0) {
                    return;
                }
            }
        });
    }
    pusher.join();
    takers[0].join();
    takers[1].join();
    EXPECT_TRUE(increasing[0]);
    EXPECT_TRUE(increasing[1]);

    std::vector<int32_t> all = taken[0];
    all.insert(all.end(), taken[1].begin(), taken[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a sample came twice";
    std::vector<int32_t> arrived(BLOCKS, 0);
    for (int32_t v : all) {
        const int32_t b = v / 64;
        ASSERT_EQ(v % 64, arrived[size_t(b)]) << "block " << b << " has a hole";
        ++arrived[size_t(b)];
    }
    int32_t refused = 0;
    for (int32_t b = 0; b < BLOCKS; ++b) {
        const int32_t n = 1 + (b * 7) % 40;
        if (results[size_t(b)] == SampleRing::STORED) {
            ASSERT_EQ(arrived[size_t(b)], n) << "block " << b;
        } else {
            ASSERT_EQ(results[size_t(b)], SampleRing::STOPPED_FULL);
            ASSERT_LT(arrived[size_t(b)], n) << "block " << b;
            ++refused;
        }
    }
    EXPECT_EQ(ring.Overflowed(), refused > 0 ? 1 : 0);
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
