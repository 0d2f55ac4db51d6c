// Memory that cannot be had: the start of an acquisition refuses with ERR_THREAD and no
// worker runs. The test replaces the nothrow array allocation, which the library uses for
// its large buffers, so that large requests fail on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sim_fixture.h"

namespace {
// How many large nothrow allocations succeed before one fails; -1: none fails.
std::atomic<int> largeAllocationsBeforeFailure{-1};
constexpr std::size_t LARGE = 1 << 20;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size >= LARGE) {
        int left = largeAllocationsBeforeFailure.load();
        while (left >= 0 && !largeAllocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
        }
        if (left == 0) {
            return nullptr;
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using quelbrin_test::SimTest;

class AllocationFailureTest : public SimTest {};

// The start allocates two rings of 8 MiB (the worker decodes into them and needs no large
// buffer of its own); each of them failing in turn must leave the slot idle and the next
// start working.
TEST_F(AllocationFailureTest, StartRefusesWithoutStorage) {
    const int32_t module = Plug(0);
    Load();
    // One start and stop first, so that the module's own storage exists already.
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    for (int allowed = 0; allowed < 2; ++allowed) {
        largeAllocationsBeforeFailure.store(allowed);
        EXPECT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), QUELBRIN_ERR_THREAD) << allowed;
        EXPECT_EQ(largeAllocationsBeforeFailure.load(), -1) << "the failure was reached";
        largeAllocationsBeforeFailure.store(-1);
        EXPECT_EQ(qsim_live_threads(), 0) << allowed;
        qsim_advance(module, 100);
        int32_t l0 = -1, l1 = -1, f0 = 0, f1 = 0;
        ASSERT_EQ(Quelbrin_Length(0, &l0, &l1, &f0, &f1), 0);
        EXPECT_EQ(l0, 0);
        EXPECT_EQ(l1, 0);
        int32_t data[4];
        int32_t n = 4;
        ASSERT_EQ(Quelbrin_Data_Get(0, 0, data, &n), 0);
        EXPECT_EQ(n, 0);
    }
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    qsim_advance(module, 100);
    ASSERT_TRUE(quelbrin_test::WaitFor([] {
        int32_t l0 = 0, l1 = 0, f0 = 0, f1 = 0;
        return Quelbrin_Length(0, &l0, &l1, &f0, &f1) == 0 && l0 == 100;
    }));
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

}  // namespace
