// Acquisition through the public API against simulated modules: start, stop, state,
// samples and fill, with the worker's reads observed in the module's request log.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::SimTest;
using quelbrin_test::WaitFor;

// Equals 2 * 1,048,576, so two full loads of the simulated module's FIFO fill one ring exactly;
// the overflow test depends on that relation.
constexpr int32_t RING_CAPACITY = 2097152;
constexpr int32_t FIFO = QSIM_FIFO_SAMPLES;

// Helpers shared by the tests below. The ones that call the API read the rings through it, and the
// ones that take a module handle read that module's request log. Outputs are preset to -1 or 0xEE,
// so a call that writes nothing cannot pass for one that reported zero.
class AcquisitionTest : public SimTest {
protected:
    // Samples waiting in one channel's ring, or -1 when the call wrote nothing. Four valid
    // pointers go in although one value is wanted, because Quelbrin_Length refuses a null one. A
    // failing call also records a test failure, even when a WaitFor condition makes it.
    int32_t Waiting(int16_t id, int channel) {
        int32_t length[2] = {-1, -1};
        int32_t fill[2] = {-1, -1};
        EXPECT_EQ(Quelbrin_Length(id, &length[0], &length[1], &fill[0], &fill[1]), 0);
        return length[channel];
    }
    // The two fill percentages, channel 0 first. They describe the module's own sample counts as
    // the worker last saw them, not how full the rings are.
    std::vector<int32_t> Fill(int16_t id) {
        int32_t length[2];
        std::vector<int32_t> fill(2, -1);
        EXPECT_EQ(Quelbrin_Length(id, &length[0], &length[1], &fill[0], &fill[1]), 0);
        return fill;
    }
    // Removes up to max samples from the ring and returns just those, so two calls in a row give
    // consecutive stretches. On a failed call n keeps the value max, and the returned vector is
    // then max zeros next to the recorded failure.
    std::vector<int32_t> Take(int16_t id, int channel, int32_t max) {
        std::vector<int32_t> data(static_cast<size_t>(max));
        int32_t n = max;
        EXPECT_EQ(Quelbrin_Data_Get(id, static_cast<uint8_t>(channel), data.data(), &n), 0);
        data.resize(static_cast<size_t>(n));
        return data;
    }
    // The overrun flags Status_Get reports, or -1 when the state is not 2 (acquiring) or
    // the call fails.
    static int Overrun(int16_t id) {
        uint8_t state = 0;
        uint8_t overrun = 0xEE;
        // Quelbrin_Status_Get writes the overrun byte only in state 2, so in another state the
        // preset 0xEE would come back as if it were flags. Tests that ask after a stop force the
        // status byte to 0x03 first.
        if (Quelbrin_Status_Get(id, &state, &overrun) != 0 || state != 2) {
            return -1;
        }
        return overrun;
    }
    // The sample counts the worker asked for on one channel, in order.
    static std::vector<int32_t> BlockReads(int32_t module, int channel) {
        std::vector<int32_t> reads;
        for (const QsimLogEntry& e : Log(module)) {
            // A block request is five bytes: 0x60, the sample count as 24 bits with the high byte
            // first, then the channel. For 50,000 the count bytes are 00 C3 50, which give (0 <<
            // 16) | (195 << 8) | 80 = 50000.
            if (e.pipe == 0x02 && e.length == 5 && e.bytes[0] == 0x60 && e.bytes[4] == channel) {
                reads.push_back((e.bytes[1] << 16) | (e.bytes[2] << 8) | e.bytes[3]);
            }
        }
        return reads;
    }
    static int StatusQueries(int32_t module) {
        int n = 0;
        for (const QsimLogEntry& e : Log(module)) {
            // The worker sends one 0x50 request per cycle, so this counts its cycles.
            // Quelbrin_Status_Get sends the same command, so a test that calls it, also through
            // Overrun, raises the count as well.
            n += (e.pipe == 0x02 && e.bytes[0] == 0x50) ? 1 : 0;
        }
        return n;
    }
    // Waits until the worker has made at least `cycles` more status queries. The log starts
    // afresh, so that a busy worker cannot fill it while the test waits.
    static bool WorkerCycles(int32_t module, int cycles) {
        // Asking for two cycles or more is what makes this a barrier: once the second query is
        // logged, the cycle that began with the first has finished its reads. Clearing the log
        // also means a later BlockReads sees only requests made after this point.
        qsim_log_clear(module);
        return WaitFor([&] { return StatusQueries(module) >= cycles; });
    }
};

TEST_F(AcquisitionTest, NothingBeforeTheFirstStart) {
    Plug(0);
    Load();
    // The -1 values show that an empty ring leaves the caller's array untouched while the count is
    // set to 0.
    int32_t data[4] = {-1, -1, -1, -1};
    int32_t n = 4;
    EXPECT_EQ(Quelbrin_Data_Get(0, 0, data, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(data[0], -1);
    int32_t l0 = -1, l1 = -1, f0 = -1, f1 = -1;
    EXPECT_EQ(Quelbrin_Length(0, &l0, &l1, &f0, &f1), 0);
    // Four outputs left unwritten would add up to -4. The separate look at l0 guards against
    // values that cancel out.
    EXPECT_EQ(l0 + l1 + f0 + f1, 0);
    EXPECT_EQ(l0, 0);
}

TEST_F(AcquisitionTest, StartRequestBytes) {
    const int32_t module = Plug(0);
    Load();
    struct Case {
        // The expected nine bytes are 0x30, count1 and count2 as 24 bits each with the high byte
        // first, the option and the count selector. CountSel 1 picks count1 and 0 picks count2;
        // the other is sent as zero, whatever the caller gave. So 1048576 becomes 10 00 00 while
        // -99 becomes 00 00 00, and 1000 becomes 00 03 E8.
        int32_t count1, count2;
        uint8_t option, countSel;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1048576, -99, 2, 1, {0x30, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01}},
        {-5, 1000, 3, 0, {0x30, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8, 0x03, 0x00}},
        {1, 0, 0, 1, {0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {0, 0, 0, 0, {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        qsim_log_clear(module);
        ASSERT_EQ(Quelbrin_Adc_Start(0, c.count1, c.count2, c.option, c.countSel, 0), 0);
        const auto writes = Writes(module);
        ASSERT_FALSE(writes.empty());
        // The start request is the first write because no worker is running when the log is
        // cleared. The stop that ends each pass keeps it so; without it the previous worker's
        // status queries could come first.
        EXPECT_EQ(writes[0], c.bytes);
        ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    }
}

TEST_F(AcquisitionTest, StartParameterBounds) {
    const int32_t module = Plug(0);
    Load();
    struct Case {
        // Only the selected count is checked: count1 must be 1 to 1048576, count2 may also be 0.
        // That is why INT32_MIN passes in the count that is not selected. Option goes up to 3,
        // while CountSel and ChannelMode take 0 or 1. A result of 8 is QUELBRIN_ERR_PARAM.
        int32_t count1, count2;
        uint8_t option, countSel, channelMode;
        uint16_t result;
    } cases[] = {
        {0, 0, 0, 1, 0, 8},          {1048577, 0, 0, 1, 0, 8},  {1, 0, 0, 1, 0, 0},
        {1048576, 0, 0, 1, 0, 0},    {1, INT32_MIN, 0, 1, 0, 0}, {-1, 0, 0, 1, 0, 8},
        {INT32_MIN, 0, 0, 0, 0, 0},  {0, 1048576, 0, 0, 0, 0},  {0, -1, 0, 0, 0, 8},
        {0, 1048577, 0, 0, 0, 8},    {1, 0, 0, 2, 0, 8},        {1, 0, 0, 255, 0, 8},
        {1, 0, 0, 1, 2, 8},          {1, 0, 3, 1, 0, 0},        {1, 0, 4, 1, 0, 8},
        {1, 0, 255, 1, 1, 8},
    };
    for (const Case& c : cases) {
        qsim_log_clear(module);
        const uint16_t result =
            Quelbrin_Adc_Start(0, c.count1, c.count2, c.option, c.countSel, c.channelMode);
        EXPECT_EQ(result, c.result) << c.count1 << " " << c.count2 << " " << int(c.option) << " "
                                    << int(c.countSel) << " " << int(c.channelMode);
        if (result == 8) {
            // An empty log proves the refusal came before any transfer. This holds only because
            // the stop of the previous pass left no worker behind to send status queries.
            EXPECT_EQ(qsim_log_count(module), 0) << "nothing is sent";
        }
        // Runs after refused starts too, where there is no worker to end, and must still return 0.
        ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    }
}

// ChannelMode is taken before the count and option tests, so a refused start still switches
// a running worker to channel 0 only; a refused CountSel or ChannelMode does not.
TEST_F(AcquisitionTest, ChannelModeTakenBeforeLaterTests) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(Quelbrin_Adc_Start(0, 1, 0, 0, 2, 1), 8);  // bad CountSel: mode unchanged
    EXPECT_EQ(Quelbrin_Adc_Start(0, 1, 0, 0, 1, 2), 8);  // bad ChannelMode
    qsim_advance(module, 1000);
    // Channel 1 receiving its samples is the proof that neither refused start above changed the
    // mode.
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 1) == 1000; }));
    EXPECT_EQ(Quelbrin_Adc_Start(0, 1, 0, 4, 1, 1), 8);  // bad Option, mode now 1
    // A cycle already under way when the mode changed may still read channel 1. Two further
    // queries mean that cycle is over before new samples exist, so the count on channel 1 can stay
    // at exactly 1000.
    ASSERT_TRUE(WorkerCycles(module, 2));
    qsim_advance(module, 1000);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 2000; }));
    // Gives the worker several chances to read channel 1 wrongly before the test concludes that it
    // does not.
    ASSERT_TRUE(WorkerCycles(module, 3));
    EXPECT_EQ(Waiting(0, 1), 1000) << "channel 1 is no longer read";
    EXPECT_EQ(Fill(0)[1], 0);
}

TEST_F(AcquisitionTest, DrainsLargeCountsInBlocksOfFiftyThousand) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    ASSERT_TRUE(WorkerCycles(module, 2));
    // The samples arrive in one step after the log was cleared, so the worker finds the whole
    // backlog at once and has to split it: 50,000 + 50,000 + 20,000 for each channel.
    qsim_advance(module, 120000);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 120000 && Waiting(0, 1) == 120000; }));
    EXPECT_EQ(BlockReads(module, 0), (std::vector<int32_t>{50000, 50000, 20000}));
    EXPECT_EQ(BlockReads(module, 1), (std::vector<int32_t>{50000, 50000, 20000}));
    for (int channel = 0; channel < 2; ++channel) {
        const auto samples = Take(0, channel, 200000);
        ASSERT_EQ(samples.size(), 120000u);
        for (int32_t i = 0; i < 120000; ++i) {
            // The simulated module sends a 16-bit ramp: sample 65535 is followed by 0, and the
            // last one here, sample 119999, is 54463. A lost, repeated or swapped block would
            // break the sequence.
            ASSERT_EQ(samples[i], i % 65536) << channel;
        }
    }
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, SingleChannelModeReadsOnlyChannelZero) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 1), 0);
    ASSERT_TRUE(WorkerCycles(module, 2));
    qsim_advance(module, 600000);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 600000; }));
    ASSERT_TRUE(WorkerCycles(module, 3));
    EXPECT_EQ(Waiting(0, 1), 0);
    EXPECT_TRUE(BlockReads(module, 1).empty());
    // Channel 1's count (600,000) still keeps the worker polling; its fill reads 0.
    const auto fill = Fill(0);
    // Channel 0 reads 0 because its samples have been drained from the module. Channel 1 reads 0
    // in spite of its backlog, which in two-channel mode would show as 57 percent.
    EXPECT_EQ(fill[0], 0);
    EXPECT_EQ(fill[1], 0);
    // One status query per cycle: with channel 0 reporting samples, every status query is
    // followed by a channel-0 block read before the next one.
    qsim_force_counts(module, 100, -1);
    ASSERT_TRUE(WorkerCycles(module, 20));
    // Logging pauses while the entries are copied and examined, since the worker keeps running and
    // would go on adding to them.
    qsim_log_enable(module, 0);
    std::vector<uint8_t> commands;
    for (const QsimLogEntry& e : Log(module)) {
        if (e.pipe == 0x02) commands.push_back(e.bytes[0]);
    }
    qsim_log_enable(module, 1);
    ASSERT_GE(commands.size(), 20u);
    // Requests must alternate between 0x50 and 0x60, so equal neighbours would mean a second query
    // in one cycle or a cycle without its read. The comparison starts with entries 1 and 2,
    // leaving out the pair at the very beginning of the log.
    for (size_t i = 1; i + 1 < commands.size(); ++i) {
        ASSERT_NE(commands[i], commands[i + 1]) << "at " << i;
    }
    EXPECT_TRUE(BlockReads(module, 1).empty());
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, FillPercentagesFromTheModuleCounts) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    // The percentage is (count * 100 + 524288) / 1048576, rounded to the nearest whole and capped
    // at 100. For 5242 the sum is 1048488, just below one divisor, giving 0; for 5243 it is
    // 1048588, giving 1. At the top, 1043333 gives 99 and 1043334 gives 100. The largest 24-bit
    // count, 16777215, would be far above 100 without the cap.
    struct Case {
        int32_t count, percent;
    } cases[] = {{0, 0}, {5242, 0}, {5243, 1}, {50000, 5}, {1043333, 99}, {1043334, 100},
                 {16777215, 100}};
    for (const Case& c : cases) {
        qsim_force_counts(module, c.count, c.count / 2);
        // The percentages come from the worker's status queries, so the test must wait for queries
        // made after the counts were forced; reading earlier could return the previous case's
        // values.
        ASSERT_TRUE(WorkerCycles(module, 4));
        const auto fill = Fill(0);
        EXPECT_EQ(fill[0], c.percent) << c.count;
        const int32_t half = c.count / 2;
        const int32_t expected1 = std::min<int64_t>(100, (int64_t(half) * 100 + 524288) / 1048576);
        EXPECT_EQ(fill[1], expected1) << c.count;
    }
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    // The last percentages stay after the stop.
    EXPECT_EQ(Fill(0)[0], 100);
}

TEST_F(AcquisitionTest, StateAndOverrunFromTheStatusByte) {
    const int32_t module = Plug(0);
    Load();
    // With bit 0 clear the state is 0; bit 0 alone gives 1, and bits 0 and 1 together give 2. In
    // state 2, bit 3 becomes overrun flag 1 (channel 0) and bit 2 becomes flag 2 (channel 1), so
    // 0x0B gives 1 and 0x07 gives 2. The upper four bits have no effect, as 0xF3 shows.
    struct Case {
        int32_t status;
        uint8_t state;
        int overrun;  // -1: not written
    } cases[] = {{0x02, 0, -1}, {0x00, 0, -1}, {0x0D, 1, -1}, {0x01, 1, -1}, {0x03, 2, 0},
                 {0x0B, 2, 1},  {0x07, 2, 2},  {0x0F, 2, 3},  {0xF3, 2, 0}};
    for (const Case& c : cases) {
        qsim_force_status(module, c.status);
        uint8_t state = 0xEE;
        uint8_t overrun = 0xEE;
        ASSERT_EQ(Quelbrin_Status_Get(0, &state, &overrun), 0);
        EXPECT_EQ(state, c.state) << c.status;
        EXPECT_EQ(overrun, c.overrun < 0 ? 0xEE : c.overrun) << c.status;
    }
    // Overrun is needed only when the state is 2.
    qsim_force_status(module, 0x01);
    uint8_t state = 0;
    EXPECT_EQ(Quelbrin_Status_Get(0, &state, nullptr), 0);
    EXPECT_EQ(state, 1);
    qsim_force_status(module, 0x03);
    state = 0xEE;
    // The missing pointer matters only once the answer shows state 2, so the request has been sent
    // by then. The state output must stay unwritten all the same.
    EXPECT_EQ(Quelbrin_Status_Get(0, &state, nullptr), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(state, 0xEE);
    qsim_log_clear(module);
    EXPECT_EQ(Quelbrin_Status_Get(0, nullptr, &state), QUELBRIN_ERR_PARAM);
    // A null state pointer, in contrast, is refused before anything is sent. No acquisition was
    // started in this test, so no worker adds to the log.
    EXPECT_EQ(qsim_log_count(module), 0);
}

TEST_F(AcquisitionTest, StatusFailuresWriteNothing) {
    const int32_t module = Plug(0);
    Load();
    // With 0x03 a successful call would write both outputs, so the 0xEE values below can survive
    // only if the failed call wrote neither.
    qsim_force_status(module, 0x03);
    // Both an empty answer and one of 7 bytes are too short to be used, and the partial one must
    // not yield a state from the bytes that did arrive.
    for (int32_t got : {0, 7}) {
        qsim_fault(module, QSIM_DIR_READ, 0x50, QSIM_FAULT_SHORT, got, 0);
        uint8_t state = 0xEE;
        uint8_t overrun = 0xEE;
        EXPECT_EQ(Quelbrin_Status_Get(0, &state, &overrun), QUELBRIN_ERR_TRANSFER) << got;
        EXPECT_EQ(state, 0xEE);
        EXPECT_EQ(overrun, 0xEE);
    }
    qsim_fault(module, QSIM_DIR_WRITE, 0x50, QSIM_FAULT_ERROR, 0, 0);
    uint8_t state = 0xEE;
    uint8_t overrun = 0xEE;
    EXPECT_EQ(Quelbrin_Status_Get(0, &state, &overrun), QUELBRIN_ERR_TRANSFER);
    EXPECT_EQ(state, 0xEE);
}

// The rings hold exactly 2,097,152 samples; one more is lost, and the loss stays visible
// after the ring has been emptied, until the next start.
TEST_F(AcquisitionTest, RingOverflowIsStickyUntilTheNextStart) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 1), 0);
    qsim_advance(module, FIFO);
    // The first load must be drained before the second is produced; otherwise the module's own
    // FIFO would overflow and the ring would never reach its capacity.
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == FIFO; }));
    qsim_advance(module, FIFO);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == RING_CAPACITY; }));
    // Fixes the state at 2 with the module's overrun bits clear, so a flag seen from here on can
    // come only from the ring. It also lets Overrun give an answer after the stop.
    qsim_force_status(module, 0x03);
    EXPECT_EQ(Overrun(0), 0) << "a full ring has lost nothing yet";
    qsim_advance(module, 1);
    ASSERT_TRUE(WaitFor([&] { return Overrun(0) == 1; }));
    // Emptying the ring keeps the flag.
    std::vector<int32_t> samples = Take(0, 0, RING_CAPACITY + 10);
    ASSERT_EQ(samples.size(), static_cast<size_t>(RING_CAPACITY));
    // The newest sample is the one dropped: the last one kept is number 2097151, which reads
    // 65535. Had the ring overwritten its oldest sample instead, the last value would be 0.
    EXPECT_EQ(samples.back(), (RING_CAPACITY - 1) % 65536);
    EXPECT_EQ(Overrun(0), 1);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    EXPECT_EQ(Overrun(0), 1) << "a stop keeps the flag";
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(Overrun(0), 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, SamplesStayAfterStopUntilTheNextStart) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    qsim_advance(module, 3000);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 3000 && Waiting(0, 1) == 3000; }));
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    // Zero right after the call, with no waiting, shows that the stop returns only once the worker
    // has been joined.
    EXPECT_EQ(qsim_live_threads(), 0);
    EXPECT_EQ(Take(0, 0, 1000).size(), 1000u);
    EXPECT_EQ(Waiting(0, 0), 2000);
    EXPECT_EQ(Waiting(0, 1), 3000);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0) << "a second stop is harmless";
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    // The start is what empties the rings, on both channels, including the 2000 and 3000 samples
    // nobody had taken.
    EXPECT_EQ(Waiting(0, 0), 0);
    EXPECT_EQ(Waiting(0, 1), 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, DataGetBoundsAndChannels) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    qsim_advance(module, 10);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 1) == 10; }));
    int32_t data[20];
    // Room of zero or less is a valid request for nothing: the call succeeds and sets the count to
    // 0, even from INT32_MIN. Refused calls differ in that they leave the count as it was.
    for (int32_t room : {0, -1, INT32_MIN}) {
        int32_t n = room;
        EXPECT_EQ(Quelbrin_Data_Get(0, 0, data, &n), 0);
        EXPECT_EQ(n, 0);
    }
    for (uint8_t channel : {2, 3, 255}) {
        int32_t n = 5;
        EXPECT_EQ(Quelbrin_Data_Get(0, channel, data, &n), QUELBRIN_ERR_PARAM);
        EXPECT_EQ(n, 5);
    }
    int32_t n = 5;
    EXPECT_EQ(Quelbrin_Data_Get(0, 0, nullptr, &n), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(Quelbrin_Data_Get(0, 0, data, nullptr), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(Quelbrin_Data_Get(0, 0, nullptr, nullptr), QUELBRIN_ERR_PARAM);
    // Asked for nothing, the call writes nothing to Data, which may then be null.
    for (int32_t room : {0, -1, INT32_MIN}) {
        n = room;
        EXPECT_EQ(Quelbrin_Data_Get(0, 0, nullptr, &n), 0);
        EXPECT_EQ(n, 0);
    }
    n = 0;
    // A bad channel is an error even when nothing is asked for, so the channel test has to come
    // before the early return for zero room.
    EXPECT_EQ(Quelbrin_Data_Get(0, 2, nullptr, &n), QUELBRIN_ERR_PARAM) << "channel first";
    EXPECT_EQ(Waiting(0, 0), 10) << "nothing was taken";
    n = 4;
    ASSERT_EQ(Quelbrin_Data_Get(0, 1, data, &n), 0);
    EXPECT_EQ(n, 4);
    // Asking for 20 gives the 6 samples left after the first 4 were taken, which are the values 4
    // to 9.
    n = 20;
    ASSERT_EQ(Quelbrin_Data_Get(0, 1, data, &n), 0);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(data[5], 9);
    int32_t l = 0;
    EXPECT_EQ(Quelbrin_Length(0, &l, &l, &l, nullptr), QUELBRIN_ERR_PARAM);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, StopThatFailsChangesNothing) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    // The request never reaches the module, which goes on acquiring.
    qsim_fault(module, QSIM_DIR_WRITE, 0x40, QSIM_FAULT_ERROR, 0, 0);
    EXPECT_EQ(Quelbrin_Adc_Stop(0), QUELBRIN_ERR_TRANSFER);
    // The module is still acquiring, so a worker must remain to drain it; the 500 samples below
    // show that it really does, and the second stop shows that the slot can still be stopped.
    EXPECT_EQ(qsim_live_threads(), 1) << "the worker goes on";
    qsim_advance(module, 500);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 500; }));
    EXPECT_EQ(Quelbrin_Adc_Stop(0), 0);
    EXPECT_EQ(qsim_live_threads(), 0);
}

TEST_F(AcquisitionTest, StartOverARunningWorkerJoinsItFirst) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    qsim_advance(module, 100);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 100; }));
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(qsim_live_threads(), 1) << "one worker per slot";
    // The 100 samples of the first acquisition are gone. The old worker has to be finished before
    // the rings are reset, or it could push old samples into the new acquisition or take some of
    // the new ones.
    EXPECT_EQ(Waiting(0, 0), 0);
    qsim_advance(module, 100);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 100; }));
    const auto samples = Take(0, 0, 200);
    ASSERT_EQ(samples.size(), 100u);
    EXPECT_EQ(samples[0], 0) << "the new acquisition's samples arrive from its first";
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

// A restart whose start command fails leaves the slot as it was: the previous acquisition's
// samples stay in the rings and the module's later samples keep arriving behind them, in
// order, whether the request never reached the module or its answer was lost.
TEST_F(AcquisitionTest, FailedRestartKeepsDrainingTheRunningAcquisition) {
    struct Case {
        const char* name;
        int32_t direction;
        int32_t fault;
    };
    const Case cases[] = {{"write error", QSIM_DIR_WRITE, QSIM_FAULT_ERROR},
                          {"short write", QSIM_DIR_WRITE, QSIM_FAULT_SHORT},
                          {"read error", QSIM_DIR_READ, QSIM_FAULT_ERROR},
                          {"read time-out", QSIM_DIR_READ, QSIM_FAULT_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh simulator, which works because the previous case ended
        // with Quelbrin_Unload.
        qsim_reset();
        const int32_t module = Plug(0);
        Load();
        ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
        qsim_advance(module, 300);
        ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 300 && Waiting(0, 1) == 300; }));
        // Takes 100 samples from channel 0 only, so the channels hold 200 and 300 when the restart
        // fails. The 500 later samples then make 700 and 800, and a reset or mixed-up ring cannot
        // produce both numbers.
        const auto before = Take(0, 0, 100);
        ASSERT_EQ(qsim_fault(module, c.direction, 0x30, c.fault, 3, 0), 0);
        EXPECT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), QUELBRIN_ERR_TRANSFER);
        EXPECT_EQ(qsim_live_threads(), 1) << "a worker drains the slot again";
        // A lost answer means the module did take the command and counts afresh.
        const int32_t next = c.direction == QSIM_DIR_READ ? 0 : 300;
        qsim_advance(module, 500);
        ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 700 && Waiting(0, 1) == 800; }));
        const auto channel0 = Take(0, 0, 1000);
        const auto channel1 = Take(0, 1, 1000);
        ASSERT_EQ(before.size(), 100u);
        ASSERT_EQ(channel0.size(), 700u);
        ASSERT_EQ(channel1.size(), 800u);
        for (int32_t i = 0; i < 100; ++i) {
            EXPECT_EQ(before[i], i);
        }
        for (int32_t i = 0; i < 200; ++i) {
            ASSERT_EQ(channel0[i], 100 + i) << "kept from before the failure";
        }
        for (int32_t i = 0; i < 500; ++i) {
            ASSERT_EQ(channel0[200 + i], next + i) << "arrived after the failure";
            ASSERT_EQ(channel1[300 + i], next + i);
        }
        EXPECT_EQ(Overrun(0), 0);
        EXPECT_EQ(Quelbrin_Adc_Stop(0), 0);
        EXPECT_EQ(qsim_live_threads(), 0) << "the stop joins exactly the one worker";
        EXPECT_EQ(Quelbrin_Adc_Stop(0), 0);
        Quelbrin_Unload();
    }
}

// Samples may be taken from any thread at any time, also while another thread restarts
// the acquisition and so replaces the rings' storage.
TEST_F(AcquisitionTest, TakingSamplesWhileAnotherThreadRestarts) {
    Plug(0, QSIM_DEFAULT_RATE);
    Load();
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
    std::thread reader([&] {
        std::vector<int32_t> data(5000);
        while (!stop.load()) {
            for (uint8_t channel = 0; channel < 2; ++channel) {
                int32_t n = static_cast<int32_t>(data.size());
                ASSERT_EQ(Quelbrin_Data_Get(0, channel, data.data(), &n), 0);
                // The ramp is checked only within one call, starting at the second sample, because
                // a restart between two calls sets it back to 0. A break inside one block would
                // mean that samples of two acquisitions were mixed.
                for (int32_t i = 1; i < n; ++i) {
                    ASSERT_EQ(data[i], (data[i - 1] + 1) % 65536);
                }
                taken += n;
            }
        }
    });
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
    }
    stop = true;
    // The reader uses locals of this test by reference, so it must be joined before they go out of
    // scope, and before the total is judged.
    reader.join();
    // Without this the test would also pass if each call had returned an empty block and no order
    // had ever been checked.
    EXPECT_GT(taken.load(), 0);
}

TEST_F(AcquisitionTest, ThreadThatCannotStartGivesErrThread) {
    const int32_t module = Plug(0);
    Load();
    qsim_fail_thread_start(1);
    EXPECT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), QUELBRIN_ERR_THREAD);
    EXPECT_EQ(qsim_live_threads(), 0);
    qsim_advance(module, 100);
    // No worker exists, so the module's 100 samples stay where they are. The calls that follow
    // show that the failed start blocks neither a stop nor a new start.
    EXPECT_EQ(Waiting(0, 0), 0);
    EXPECT_EQ(Quelbrin_Adc_Stop(0), 0);
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, FailedBlockReadEndsTheWorkerAndFlagsTheLoss) {
    for (int channel = 0; channel < 2; ++channel) {
        const int32_t module = Plug(0);
        Load();
        ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0), 0);
        // Set before the counts are forced, so that the worker's very first block read meets the
        // fault.
        qsim_fault(module, QSIM_DIR_READ, 0x60, QSIM_FAULT_ERROR, 0, 0);
        // Only the channel under test reports samples, so its read is the one that fails.
        qsim_force_counts(module, channel == 0 ? 100 : 0, channel == 1 ? 100 : 0);
        // The worker ends: the module is asked nothing more.
        ASSERT_TRUE(WaitFor([&] {
            const int before = StatusQueries(module);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The worker counts as ended when the number of queries stays the same for 30 ms. It
            // must also be above zero, or a worker that had not yet begun would look like one that
            // had ended.
            return before > 0 && StatusQueries(module) == before;
        }));
        // One request means the failed read was not repeated.
        EXPECT_EQ(BlockReads(module, channel).size(), 1u);
        // Clears the module's own overrun bits, so the flag checked next can come only from the
        // failed read: 1 for channel 0, 2 for channel 1.
        qsim_force_status(module, 0x03);
        EXPECT_EQ(Overrun(0), channel == 0 ? 1 : 2) << channel;
        ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
        Quelbrin_Unload();
        Unplug(module);
    }
}

// A block that ends in half a sample: the whole samples arrive, and the lost one shows as
// that channel's overrun.
TEST_F(AcquisitionTest, HalfASampleCountsAsLost) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 1), 0);
    // 300 samples are 600 bytes. An answer of 599 holds 299 whole samples and one odd byte, so the
    // sample with value 299 is the one lost.
    qsim_fault(module, QSIM_DIR_READ, 0x60, QSIM_FAULT_SHORT, 599, 0);
    qsim_advance(module, 300);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 299; }));
    const auto samples = Take(0, 0, 1000);
    ASSERT_EQ(samples.size(), 299u);
    EXPECT_EQ(samples[298], 298);
    EXPECT_EQ(Overrun(0), 1);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

TEST_F(AcquisitionTest, WorkerNeverPushesMoreThanItAskedFor) {
    const int32_t module = Plug(0);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(0, 0, 0, 0, 0, 1), 0);
    // The answer is longer than the 600 bytes asked for. Surplus bytes decoded as samples would
    // push the count past 300, and the extra cycles below leave time for that to show.
    qsim_fault(module, QSIM_DIR_READ, 0x60, QSIM_FAULT_LONG, 1000, 0);
    qsim_advance(module, 300);
    ASSERT_TRUE(WaitFor([&] { return Waiting(0, 0) == 300; }));
    ASSERT_TRUE(WorkerCycles(module, 3));
    EXPECT_EQ(Waiting(0, 0), 300);
    const auto samples = Take(0, 0, 1000);
    ASSERT_EQ(samples.size(), 300u);
    EXPECT_EQ(samples[299], 299);
    ASSERT_EQ(Quelbrin_Adc_Stop(0), 0);
}

// A module unplugged mid-acquisition ends its worker; the samples stay and can be taken
// once a module answers to that ID again, and the next stop joins the ended worker.
TEST_F(AcquisitionTest, UnplugDuringAcquisitionKeepsTheSamples) {
    const int32_t module = Plug(4);
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(4, 0, 0, 0, 0, 0), 0);
    qsim_advance(module, 700);
    ASSERT_TRUE(WaitFor([&] { return Waiting(4, 0) == 700 && Waiting(4, 1) == 700; }));
    Unplug(module);
    int32_t data[8];
    int32_t n = 8;
    // The absent module is reported before the samples are looked at, so they cannot be reached
    // now although the ring still holds them.
    EXPECT_EQ(Quelbrin_Data_Get(4, 0, data, &n), QUELBRIN_ERR_NO_DEVICE);
    EXPECT_EQ(Quelbrin_Adc_Stop(4), QUELBRIN_ERR_NO_DEVICE);
    uint8_t state = 0, overrun = 0;
    EXPECT_EQ(Quelbrin_Status_Get(4, &state, &overrun), QUELBRIN_ERR_NO_DEVICE);
    int32_t l = 0;
    EXPECT_EQ(Quelbrin_Length(4, &l, &l, &l, &l), QUELBRIN_ERR_NO_DEVICE);
    EXPECT_EQ(Quelbrin_Adc_Start(4, 0, 0, 0, 0, 0), QUELBRIN_ERR_NO_DEVICE);
    // A worker that has ended still counts as live until it is joined, and none of the refused
    // calls above joined it.
    EXPECT_EQ(qsim_live_threads(), 1) << "ended, not yet joined";
    Plug(4);
    EXPECT_EQ(Waiting(4, 0), 700);
    const auto samples = Take(4, 1, 1000);
    ASSERT_EQ(samples.size(), 700u);
    EXPECT_EQ(samples[699], 699);
    // This stop goes to the newly plugged module and joins the worker left over from the old one.
    EXPECT_EQ(Quelbrin_Adc_Stop(4), 0);
    EXPECT_EQ(qsim_live_threads(), 0);
}

TEST_F(AcquisitionTest, UnloadWhileSixteenAcquisitionsRun) {
    for (uint32_t id = 0; id < 16; ++id) {
        Plug(id, QSIM_DEFAULT_RATE);
    }
    Load();
    for (int16_t id = 0; id < 16; ++id) {
        ASSERT_EQ(Quelbrin_Adc_Start(id, 0, 0, 0, 0, 0), 0) << id;
    }
    EXPECT_EQ(qsim_live_threads(), 16);
    // Samples on the last module's second channel show that real traffic is running when the
    // unload comes, not just sixteen freshly made threads.
    ASSERT_TRUE(WaitFor([&] { return Waiting(15, 1) > 1000; }));
    Quelbrin_Unload();
    EXPECT_EQ(qsim_live_threads(), 0);
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED);
    Load();
    for (int16_t id = 0; id < 16; ++id) {
        EXPECT_EQ(Quelbrin_Chk(id), 0) << id;
        // Loading again starts with empty rings; nothing carries over from the acquisitions that
        // the unload cut short.
        EXPECT_EQ(Waiting(id, 0), 0) << id;
    }
}

#if defined(QUELBRIN_SANITIZED)
constexpr int LONG_RUN_SECONDS = 3;
#else
constexpr int LONG_RUN_SECONDS = 10;
#endif

// Sixteen modules at their default rate, every ring read by the application in chunks of
// varying size until each channel has given LONG_RUN_SECONDS of samples: every sample arrives
// once, in order, and nothing overflows. The run ends at a count, not at a time, so a loaded
// machine takes longer but gives the same verdict; the time limit only catches a stall.
TEST_F(AcquisitionTest, SixteenModulesDeliverEverySampleInOrder) {
    for (uint32_t id = 0; id < 16; ++id) {
        Plug(id, QSIM_DEFAULT_RATE);
    }
    Load();
    for (int16_t id = 0; id < 16; ++id) {
        ASSERT_EQ(Quelbrin_Adc_Start(id, 0, 0, 0, 0, 0), 0) << id;
    }
    // For each module and channel, the number of samples received so far, which is also the index
    // of the next one due. Its value modulo 65536 is what the ramp must show next.
    int64_t expected[16][2] = {};
    // The fixed seed repeats the same sequence of random numbers in each run.
    std::mt19937 random(12345);
    std::vector<int32_t> buffer(200000);
    const int64_t wanted = static_cast<int64_t>(QSIM_DEFAULT_RATE) * LONG_RUN_SECONDS;
    const auto stalled = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto allArrived = [&] {
        for (const auto& channels : expected) {
            if (channels[0] < wanted || channels[1] < wanted) {
                return false;
            }
        }
        return true;
    };
    bool ordered = true;
    while (!allArrived() && std::chrono::steady_clock::now() < stalled && ordered) {
        for (int16_t id = 0; id < 16 && ordered; ++id) {
            for (int channel = 0; channel < 2; ++channel) {
                // Between 1 and 200,000, so a request is never for nothing; n comes back as the
                // number actually delivered, which may be 0.
                int32_t n = 1 + static_cast<int32_t>(random() % buffer.size());
                ASSERT_EQ(Quelbrin_Data_Get(id, static_cast<uint8_t>(channel), buffer.data(), &n), 0);
                for (int32_t i = 0; i < n; ++i) {
                    if (buffer[i] != expected[id][channel] % 65536) {
                        ADD_FAILURE() << "module " << id << " channel " << channel << " sample "
                                      << expected[id][channel] << " is " << buffer[i];
                        // The break leaves only the sample loop; the flag then ends the module
                        // loop and the outer loop, so one gap is not reported again for each
                        // sample after it.
                        ordered = false;
                        break;
                    }
                    ++expected[id][channel];
                }
            }
        }
        // Pauses of 0 to 19 ms let the backlog in the rings vary between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
    int64_t total = 0;
    for (int16_t id = 0; id < 16; ++id) {
        // Has to come before the stop: Overrun returns -1 unless the module reports that it is
        // acquiring.
        EXPECT_EQ(Overrun(id), 0) << id;
        ASSERT_EQ(Quelbrin_Adc_Stop(id), 0);
        total += expected[id][0] + expected[id][1];
        // A run ended by the time limit fails here, since at least one channel is then still short
        // of the wanted count.
        EXPECT_GE(expected[id][0], wanted) << id;
        EXPECT_GE(expected[id][1], wanted) << id;
    }
    RecordProperty("samples_checked", std::to_string(total));
}

}  // namespace
