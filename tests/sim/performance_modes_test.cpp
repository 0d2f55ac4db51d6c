// The two modes the benchmarks use: always-full modules, which take the cost of producing
// samples out of a measurement, and the bus timing model, whose sharing is stepped here on
// a clock of its own, so that nothing depends on how fast the machine runs.
#include "sim_kit.h"

#include "bus_timing.h"

#include <limits>

namespace sim_test {
namespace {

using FullMode = SimKit;

// Counter values a channel must show from `first` on, `n` of them.
std::vector<uint16_t> Counter(uint32_t first, uint32_t n) {
    std::vector<uint16_t> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(uint16_t(first + i));
    return v;
}

TEST_F(FullMode, HoldsTheSameCountWhateverIsReadAndServesTheCounter) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(qsim_set_full(h, 5000), 0);
    Status idle = QueryStatus(dev);
    EXPECT_EQ(idle.flags, 0x00);
    EXPECT_EQ(idle.count[0], 0u) << "nothing is held before the start";

    // Option 1 would wait for the trigger; always full, the acquisition runs at once.
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 1, 0), 1).status, KIT_STATUS_SUCCESS);
    Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03);
    EXPECT_EQ(s.count[0], 5000u);
    EXPECT_EQ(s.count[1], 5000u);

    EXPECT_EQ(ReadSamples(dev, 0, 3000), Counter(0, 3000));
    EXPECT_EQ(QueryStatus(dev).count[0], 5000u) << "a read takes nothing away";
    EXPECT_EQ(ReadSamples(dev, 0, 8000), Counter(3000, 5000)) << "at most the held count";
    EXPECT_EQ(ReadSamples(dev, 1, 10), Counter(0, 10)) << "each channel counts on its own";

    // The counter runs on across 65536 without a seam.
    uint32_t next = 8000;
    while (next < 70000) {
        ASSERT_EQ(ReadSamples(dev, 0, 5000), Counter(next, 5000)) << next;
        next += 5000;
    }
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.fifoCount[0], 5000);
    EXPECT_EQ(st.delivered[0], uint64_t(next));
    EXPECT_EQ(st.delivered[1], 10u);
    EXPECT_EQ(st.produced[0], uint64_t(next) + 5000);
    EXPECT_EQ(st.overrun[0], 0);

    ASSERT_EQ(Exchange(dev, {0x40}, 1).status, KIT_STATUS_SUCCESS);
    s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x00);
    EXPECT_EQ(s.count[0], 0u);
    EXPECT_TRUE(ReadSamples(dev, 0, 10).empty()) << "a stopped module holds nothing";
}

TEST_F(FullMode, IgnoresTheCountOfTheStart) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(qsim_set_full(h, QSIM_FIFO_SAMPLES), 0);
    ASSERT_EQ(Exchange(dev, AdcStart(10, 0, 0, 1), 1).status, KIT_STATUS_SUCCESS);
    EXPECT_EQ(ReadSamples(dev, 0, 50000), Counter(0, 50000));
    Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03);
    EXPECT_EQ(s.count[0], uint32_t(QSIM_FIFO_SAMPLES));
}

TEST_F(FullMode, OffAgainTheModelResumesFromNow) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_advance(h, 30), 0);
    ASSERT_EQ(qsim_set_full(h, 1000), 0);
    ASSERT_EQ(qsim_advance(h, 500), 0) << "the manual clock may still be stepped";
    EXPECT_EQ(QueryStatus(dev).count[0], 1000u);
    ASSERT_EQ(qsim_set_full(h, 0), 0);
    Status s = QueryStatus(dev);
    EXPECT_EQ(s.count[0], 30u) << "the model's FIFO, with nothing produced meanwhile";
    ASSERT_EQ(qsim_advance(h, 20), 0);
    EXPECT_EQ(QueryStatus(dev).count[1], 50u);
    EXPECT_EQ(ReadSamples(dev, 1, 50), Counter(0, 50));
}

TEST_F(FullMode, RefusesCountsOutOfRangeAndUnknownModules) {
    const int32_t h = Plug(0);
    EXPECT_EQ(qsim_set_full(h, -1), 1);
    EXPECT_EQ(qsim_set_full(h, QSIM_FIFO_SAMPLES + 1), 1);
    EXPECT_EQ(qsim_set_full(h + 100, 10), 1);
    EXPECT_EQ(qsim_set_full(h, QSIM_FIFO_SAMPLES), 0);
    EXPECT_EQ(qsim_set_full(h, 0), 0);
}

using BusTimingApi = SimKit;

TEST_F(BusTimingApi, RefusesValuesOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double bytesPerSecond, latencyUs;
        int32_t result;
    } cases[] = {{-1, 0, 1}, {nan, 0, 1}, {inf, 0, 1},       {1e6, -1, 1}, {1e6, nan, 1},
                 {1e6, 1e6 + 1, 1}, {53248000, 125, 0}, {1e6, 1e6, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(qsim_set_bus_timing(c.bytesPerSecond, c.latencyUs), c.result)
            << c.bytesPerSecond << " B/s, " << c.latencyUs << " us";
    }
}

// With the model on, exchanges carry the same bytes as without it.
TEST_F(BusTimingApi, TransfersMoveTheSameBytesUnderTheModel) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(qsim_set_bus_timing(1e12, 0), 0);
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_advance(h, 700), 0);
    EXPECT_EQ(QueryStatus(dev).count[0], 700u);
    EXPECT_EQ(ReadSamples(dev, 0, 700), Counter(0, 700));
    qsim_reset();  // turns the model off as well
    EXPECT_EQ(qsim_set_bus_timing(0, 0), 0);
}

// --- the schedule ---------------------------------------------------------------------------

TEST(BusSchedule, WholePacketsOfTheBus) {
    const struct {
        uint32_t moved;
        uint64_t bytes;
    } cases[] = {{0, 512}, {1, 512}, {8, 512}, {512, 512}, {513, 1024}, {100000, 196 * 512}};
    for (const auto& c : cases)
        EXPECT_EQ(qsim::BusBytes(c.moved), c.bytes) << c.moved;
}

TEST(BusSchedule, ATransferAloneHasTheWholeBandwidth) {
    qsim::BusSchedule bus(1000.0);
    const uint64_t a = bus.Add(0.25, 500);  // joins after its latency
    EXPECT_DOUBLE_EQ(bus.Finish(a), 0.75);
    bus.Advance(0.7);
    EXPECT_FALSE(bus.Done(a));
    bus.Advance(0.75);
    EXPECT_TRUE(bus.Done(a));
    bus.Remove(a);
    EXPECT_EQ(bus.Size(), 0u);
}

TEST(BusSchedule, TransfersOnTheBusTogetherShareItEqually) {
    qsim::BusSchedule bus(300.0);
    const uint64_t a = bus.Add(0, 300), b = bus.Add(0, 600), c = bus.Add(0, 900);
    // Three at 100 B/s until a is done at 3 s, then two at 150 B/s until b at 5 s, then c
    // alone: 1800 bytes in 6 s, the bus never idle.
    EXPECT_DOUBLE_EQ(bus.Finish(a), 3.0);
    EXPECT_DOUBLE_EQ(bus.Finish(b), 5.0);
    EXPECT_DOUBLE_EQ(bus.Finish(c), 6.0);
    bus.Advance(5.5);
    EXPECT_TRUE(bus.Done(a));
    EXPECT_TRUE(bus.Done(b));
    EXPECT_FALSE(bus.Done(c));
}

TEST(BusSchedule, ALaterTransferOnlyDelaysAnEarlierOne) {
    qsim::BusSchedule bus(1000.0);
    const uint64_t a = bus.Add(0, 1000);
    const double alone = bus.Finish(a);
    EXPECT_DOUBLE_EQ(alone, 1.0);
    bus.Advance(0.5);
    const uint64_t b = bus.Add(0.5, 1000);
    // a has 500 bytes left at half the bus; b then finishes its second half alone.
    EXPECT_DOUBLE_EQ(bus.Finish(a), 1.5);
    EXPECT_DOUBLE_EQ(bus.Finish(b), 2.0);
    EXPECT_LE(alone, bus.Finish(a)) << "an estimate made earlier is never late";
}

TEST(BusSchedule, ABandwidthChangeAppliesFromThatMomentOn) {
    qsim::BusSchedule bus(1000.0);
    const uint64_t a = bus.Add(0, 1000);
    bus.SetBandwidth(0.5, 500.0);
    EXPECT_DOUBLE_EQ(bus.Finish(a), 1.5);
}

TEST(BusSchedule, OnlyFinishedTransfersAreForgotten) {
    qsim::BusSchedule bus(1000.0);
    const uint64_t a = bus.Add(0, 100), b = bus.Add(0, 1000);
    bus.Advance(0.3);
    bus.Remove(a);
    bus.Remove(b);  // still on the bus: stays
    EXPECT_EQ(bus.Size(), 1u);
    EXPECT_FALSE(bus.Done(b));
    EXPECT_DOUBLE_EQ(bus.Finish(b), 1.1);
}

}  // namespace
}  // namespace sim_test
