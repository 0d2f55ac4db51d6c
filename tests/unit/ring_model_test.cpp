// The block operations against a plain model of the ring (a queue with a size limit): long
// random runs of pushes and pops of every size, mixed with single-sample Push and Pop, on
// small capacities, so that the two-run copies, the wrap at the end of storage and the
// return to index 0 whenever a block empties the ring all meet in every combination.
#include "sample_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "quelbrin_sim.h"

using quelbrin::SampleRing;

namespace {

TEST(SampleRingModel, RandomBlocksMatchABoundedQueue) {
    qsim_reset();
    std::mt19937 random(20240611);
    for (int32_t capacity = 1; capacity <= 9; ++capacity) {
        SampleRing ring;
        ASSERT_EQ(ring.Allocate(capacity), SampleRing::ALLOCATED);
        std::deque<int32_t> model;
        bool overflow = false;
        int32_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t action = random() % 4;
            const int32_t n = static_cast<int32_t>(random() % (2 * capacity + 2)) - 1;  // -1 ..
            if (action == 0) {
                std::vector<int32_t> block;
                for (int32_t i = 0; i < n; ++i) {
                    block.push_back(next++);
                }
                const uint16_t result = ring.PushBlock(block.data(), n);
                uint16_t expected = SampleRing::STORED;
                for (int32_t v : block) {
                    if (static_cast<int32_t>(model.size()) == capacity) {
                        expected = SampleRing::STOPPED_FULL;
                        overflow = true;
                        break;
                    }
                    model.push_back(v);
                }
                ASSERT_EQ(result, expected) << "capacity " << capacity << ", step " << step;
            } else if (action == 1) {
                std::vector<int32_t> dest(static_cast<size_t>(n > 0 ? n : 0) + 1, -7);
                int32_t got = n;
                ring.PopBlock(dest.data(), &got);
                const int32_t want = n <= 0 ? 0 : std::min<int32_t>(n, int32_t(model.size()));
                ASSERT_EQ(got, want) << "capacity " << capacity << ", step " << step;
                for (int32_t i = 0; i < got; ++i) {
                    ASSERT_EQ(dest[size_t(i)], model.front()) << "step " << step << ", " << i;
                    model.pop_front();
                }
                ASSERT_EQ(dest[size_t(got)], -7) << "written past what was delivered";
            } else if (action == 2) {
                const uint16_t result = ring.Push(next);
                if (static_cast<int32_t>(model.size()) == capacity) {
                    ASSERT_EQ(result, SampleRing::FULL);
                    overflow = true;
                } else {
                    ASSERT_EQ(result, SampleRing::STORED);
                    model.push_back(next);
                }
                ++next;
            } else {
                int32_t out = -7;
                const uint16_t result = ring.Pop(&out);
                if (model.empty()) {
                    ASSERT_EQ(result, SampleRing::EMPTY);
                    ASSERT_EQ(out, -7);
                } else {
                    ASSERT_EQ(result, SampleRing::DELIVERED);
                    ASSERT_EQ(out, model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(ring.Count(), static_cast<int32_t>(model.size())) << "step " << step;
            ASSERT_EQ(ring.Overflowed(), overflow ? 1 : 0) << "step " << step;
        }
    }
}

}  // namespace
