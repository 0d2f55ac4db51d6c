// The acquisition model: FIFOs, status bits, triggers, counts, clocks and signal sources,
// stepped by the manual clock.
#include "sim_kit.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace sim_test {
namespace {

using Acquisition = SimKit;
// Capacity of one channel's FIFO, counted in samples, not bytes; the two channels fill and drain
// independently.
constexpr uint32_t kFifo = QSIM_FIFO_SAMPLES;

// Fields without a parameter here stay zero through the braces, which is why a QSIM_SOURCE_FILE
// signal built this way has no path.
QsimSignal Source(int32_t source, double frequency = 0, double amplitude = 0, double offset = 0,
                  uint32_t seed = 0) {
    QsimSignal s{};
    s.source = source;
    s.frequency = frequency;
    s.amplitude = amplitude;
    s.offset = offset;
    s.seed = seed;
    return s;
}

// The counter source gives sample k the value k, so a value read back also tells its position in
// the stream. The checks below lean on that: after each read, the next expected value is the
// number of samples already taken from that channel.
TEST_F(Acquisition, ServesTheCounterAsBigEndianSamplesInOrder) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_advance(h, 1000), 0);
    Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03);
    EXPECT_EQ(s.count[0], 1000u);
    EXPECT_EQ(s.count[1], 1000u);

    // The request holds the channel in byte 1 and the sample count in bytes 2 and 3, high byte
    // first. Three samples make the 6 bytes read, and they remove 0, 1 and 2 from the FIFO, so the
    // next block starts at 3.
    Reply raw = Exchange(dev, {0x60, 0x00, 0x00, 0x03, 0x00}, 6);
    EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));
    std::vector<uint16_t> got = ReadSamples(dev, 0, 300);
    ASSERT_EQ(got.size(), 300u);
    for (uint32_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], i + 3);
    got = ReadSamples(dev, 1, 2000);  // more than there are
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), 999);
    s = QueryStatus(dev);
    // 1000 samples less the 3 of the raw read and the 300 of the block. Channel 1 was emptied by
    // asking for more than it held, which returns the 1000 there were instead of failing.
    EXPECT_EQ(s.count[0], 697u);
    EXPECT_EQ(s.count[1], 0u);

    // An odd length moves the bytes asked; the sample it cut in half is gone.
    Reply odd = Exchange(dev, {0x60, 0x00, 0x00, 0x02, 0x00}, 3);
    // Two samples are requested but 3 bytes are taken: 0x012F is 303, and the last 0x01 is the
    // high byte of 304 (0x0130). The low byte is not kept for the next read, which therefore
    // starts at 305.
    EXPECT_EQ(odd.bytes, (std::vector<uint8_t>{0x01, 0x2F, 0x01}));
    EXPECT_EQ(ReadSamples(dev, 0, 1), (std::vector<uint16_t>{305}));
    EXPECT_TRUE(ReadSamples(dev, 2, 1).empty()) << "no channel 2";

    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.produced[0], 1000u);
    // 3 + 300 + 2 + 1 samples: the one cut in half counts as delivered in full, which leaves 1000
    // - 306 = 694 in the FIFO.
    EXPECT_EQ(st.delivered[0], 306u);
    EXPECT_EQ(st.delivered[1], 1000u);
    EXPECT_EQ(st.fifoCount[0], 694);
}

// Both channels advance together, but channel 1 is read early to give it room, so the two overflow
// at different steps and their flags can be told apart.
TEST_F(Acquisition, DropsNewSamplesAtAFullFifoAndFlagsThatChannel) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_advance(h, kFifo - 10), 0);
    EXPECT_EQ(QueryStatus(dev).flags, 0x03);
    ASSERT_EQ(ReadSamples(dev, 1, 100).size(), 100u);
    ASSERT_EQ(qsim_advance(h, 50), 0);
    Status s = QueryStatus(dev);
    // Channel 0 had room for 10 of the 50 new samples. Channel 1 had 110 free places after the
    // read, so it ends at kFifo - 10 - 100 + 50 = kFifo - 60.
    EXPECT_EQ(s.flags, 0x0B) << "channel 0 (bit 3) lost 40 samples, channel 1 none";
    EXPECT_EQ(s.count[0], kFifo);
    EXPECT_EQ(s.count[1], kFifo - 60);
    // Channel 1 has 60 free places left, so 100 more periods overflow it too and add bit 2 to the
    // flags.
    ASSERT_EQ(qsim_advance(h, 100), 0);
    EXPECT_EQ(QueryStatus(dev).flags, 0x0F);

    // Dropped samples still count, so the counter shows the gap.
    ASSERT_EQ(ReadSamples(dev, 0, 50000).size(), 50000u);
    // One sample now fits behind the old ones in channel 0. Its overrun mark stays set although
    // there is room again; it is a record of a loss, not a sign of a full FIFO.
    ASSERT_EQ(qsim_advance(h, 1), 0);
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.overrun[0], 1);
    EXPECT_EQ(st.overrun[1], 1);
    // The periods stepped so far: kFifo - 10, 50, 100 and 1. Dropped samples are included, so the
    // newest one has the value kFifo + 140.
    EXPECT_EQ(st.produced[0], uint64_t(kFifo) + 141);
    uint32_t held = uint32_t(st.fifoCount[0]);
    std::vector<uint16_t> rest;
    for (uint32_t left = held; left > 0;) {
        std::vector<uint16_t> block = ReadSamples(dev, 0, std::min(left, 50000u));
        // Without this check an empty block would leave the remaining count unchanged and the loop
        // would not end.
        ASSERT_FALSE(block.empty());
        rest.insert(rest.end(), block.begin(), block.end());
        left -= uint32_t(block.size());
    }
    // The last two samples sit on either side of the gap: the one that filled the FIFO, then the
    // first stored after room was made. The casts match the counter's wrap at 16 bits.
    EXPECT_EQ(rest[rest.size() - 2], uint16_t(kFifo - 1));
    EXPECT_EQ(rest.back(), uint16_t(kFifo + 140));

    // A new start clears the FIFOs, the counts and the flags.
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03);
    EXPECT_EQ(s.count[0], 0u);
    ASSERT_EQ(qsim_advance(h, 1), 0);
    EXPECT_EQ(ReadSamples(dev, 0, 1), (std::vector<uint16_t>{0}));
}

// Every case runs on a module of its own, so no level, trigger or count carries over from the case
// before. Bit 0 of the status shows an acquisition that has been started and bit 1 one that is
// taking samples: 0x01 is waiting for a trigger, 0x03 running, 0x00 idle.
TEST_F(Acquisition, FollowsStartOptionsTriggersAndCounts) {
    struct Step {
        enum { Advance, Trigger, Stop } what;
        // Periods to step; used by Advance alone.
        uint32_t n;
        uint8_t flags;   // status after the step
        uint32_t count;  // channel 0 samples held after the step
    };
    struct Case {
        const char* name;
        QsimSignal ch0;
        // Built by AdcStart from Count1, Count2, the start option and CountSel, in that order.
        std::vector<uint8_t> start;
        // The one filled entry carries 0x03E8 = 1000 as the level and 0x000A = 10 as the distance
        // below it. The first 1000 periods give 0 to 999 and store nothing; the next gives 1000,
        // fires and is itself stored, hence a count of 1.
        std::vector<uint8_t> levelSet;  // empty: none
        std::vector<Step> steps;
    } cases[] = {
        {"option 0 starts at once, runs until stopped",
         Source(QSIM_SOURCE_COUNTER),
         AdcStart(0, 0, 0, 0),
         {},
         {{Step::Advance, 10, 0x03, 10}, {Step::Stop, 0, 0x00, 10}, {Step::Advance, 10, 0x00, 10}}},
        {"option 1 waits for the trigger command",
         Source(QSIM_SOURCE_COUNTER),
         AdcStart(0, 0, 1, 0),
         {},
         {{Step::Advance, 10, 0x01, 0}, {Step::Trigger, 0, 0x03, 0}, {Step::Advance, 5, 0x03, 5}}},
        {"option 2 ignores the trigger command",
         Source(QSIM_SOURCE_CONSTANT, 0, 0, 100),
         AdcStart(0, 0, 2, 0),
         {},
         {{Step::Trigger, 0, 0x01, 0}, {Step::Advance, 100, 0x01, 0}}},
        {"option 3 takes the trigger command",
         Source(QSIM_SOURCE_CONSTANT, 0, 0, 100),
         AdcStart(0, 0, 3, 0),
         {},
         {{Step::Trigger, 0, 0x03, 0}, {Step::Advance, 7, 0x03, 7}}},
        // While it waits, channel 0's counter ramps: below 990 it arms, at 1000 it fires.
        {"option 2 fires on the level",
         Source(QSIM_SOURCE_COUNTER),
         AdcStart(0, 0, 2, 0),
         {0x80, 0x03, 0xE8, 0x00, 0x0A},
         {{Step::Advance, 1000, 0x01, 0},
          {Step::Advance, 1, 0x03, 1},
          {Step::Advance, 500, 0x03, 501}}},
        {"CountSel 1 acquires Count1 samples, then goes idle",
         Source(QSIM_SOURCE_COUNTER),
         AdcStart(100, 0, 0, 1),
         {},
         {{Step::Advance, 60, 0x03, 60}, {Step::Advance, 60, 0x00, 100}}},
        {"CountSel 0 with Count2 acquires Count2 samples",
         Source(QSIM_SOURCE_COUNTER),
         AdcStart(0, 50, 0, 0),
         {},
         {{Step::Advance, 49, 0x03, 49}, {Step::Advance, 1, 0x00, 50}}},
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QsimModuleConfig cfg = Config(id);
        cfg.signal[0] = c.ch0;
        int32_t h = Plug(cfg);
        void* dev = Device(int(id++));
        // Sent ahead of the start so that the level is in place when the acquisition begins to
        // wait.
        if (!c.levelSet.empty()) {
            ASSERT_EQ(Exchange(dev, c.levelSet, 1).status, KIT_STATUS_SUCCESS);
        }
        ASSERT_EQ(Exchange(dev, c.start, 1).status, KIT_STATUS_SUCCESS);
        for (const Step& s : c.steps) {
            if (s.what == Step::Advance) {
                ASSERT_EQ(qsim_advance(h, s.n), 0);
            } else {
                // The reply is not checked here because one case sends a trigger that is to be
                // ignored; the status query that follows judges the effect.
                Exchange(dev, {uint8_t(s.what == Step::Trigger ? 0xA0 : 0x40)}, 1);
            }
            Status st = QueryStatus(dev);
            EXPECT_EQ(st.flags, s.flags);
            EXPECT_EQ(st.count[0], s.count);
        }
    }
}

// No call steps this module: its samples come from the passing of time. Reads may return any
// amount, including nothing, so the loop gathers blocks until it has 1000 samples or the deadline
// passes, and the last block may take it beyond 1000.
TEST_F(Acquisition, ProducesSamplesInRealTimeAtTheModulesRate) {
    void* dev = OpenOne(Config(0, QSIM_DEFAULT_RATE));
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);
    std::vector<uint16_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (got.size() < 1000 && std::chrono::steady_clock::now() < end) {
        std::vector<uint16_t> block = ReadSamples(dev, 1, 1000);
        got.insert(got.end(), block.begin(), block.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(got.size(), 1000u);
    for (uint32_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], uint16_t(i));
}

TEST_F(Acquisition, MapsClockSelectionsToRates) {
    struct Case {
        uint8_t code, value, param;
        // The rows for code 0x01 fit 8000000 / (value + 1), halved when param is 1: value 199
        // gives 40000 and value 79 with param 1 gives 50000. The rows for 0x20 fit 10000 * (value
        // + 1) / (param + 1). Code 0x10 gives back the rate the module was plugged with.
        double rate;  // 0: the selection names no clock and the rate stays
    } cases[] = {
        {0x01, 7, 0, 1000000.0},   {0x01, 199, 0, 40000.0}, {0x01, 79, 1, 50000.0},
        {0x02, 0, 0, 1.0},         {0x02, 14, 0, 50000.0},  {0x02, 19, 0, 2000000.0},
        {0x04, 0, 0, 1000000.0},   {0x04, 4, 0, 62500.0},   {0x08, 5, 0, 44100.0},
        {0x08, 11, 2, 64000.0},    {0x10, 0, 0, 12345.0},   {0x20, 24, 0, 250000.0},
        {0x20, 0, 8, 10000.0 / 9}, {0x03, 1, 0, 0},         {0x01, 6, 0, 0},
        {0x02, 20, 0, 0},          {0x10, 1, 0, 0},         {0x20, 0, 9, 0},
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int(c.code) << "/" << int(c.value) << "/" << int(c.param));
        int32_t h = Plug(Config(id, 12345.0));
        void* dev = Device(int(id++));
        Exchange(dev, {0x70, c.code, c.value, c.param}, 1);
        QsimModuleState st;
        ASSERT_EQ(qsim_state(h, &st), 0);
        // 12345 is the rate given at plugging, so finding it after a refused selection shows that
        // nothing was changed.
        EXPECT_DOUBLE_EQ(st.sampleRate, c.rate > 0 ? c.rate : 12345.0);
        // The code is recorded as sent even when the selection is refused, as with 0x03.
        EXPECT_EQ(st.clockCode, c.code);
    }
    // The manual clock stays manual whatever the clock; qsim_set_rate switches.
    int32_t h = Plug(Config(id, 0.0));
    void* dev = Device(int(id));
    Exchange(dev, {0x70, 0x01, 7, 0}, 1);
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.sampleRate, 0.0);
    EXPECT_EQ(qsim_set_rate(h, 5000.0), 0);
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.sampleRate, 5000.0);
    EXPECT_EQ(qsim_advance(h, 1), 1) << "not on the manual clock";
    EXPECT_EQ(qsim_set_rate(h, -1.0), 1);
}

// Starts a continuous acquisition, steps the manual clock n periods and reads n samples.
std::vector<uint16_t> Acquire(void* dev, int32_t h, uint8_t channel, uint32_t n) {
    // Starting also empties the FIFOs, so the samples read belong to this run. Statuses are not
    // checked here; a failed step shows up in the caller's comparison of the samples. The module
    // must be on the manual clock, and n must fit in the FIFO or the excess is dropped.
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    qsim_advance(h, n);
    return ReadSamples(dev, channel, n);
}

TEST_F(Acquisition, GeneratesEachSignalSource) {
    const uint32_t n = 2000;
    struct Case {
        const char* name;
        QsimSignal signal;
        // The range is offset - amplitude to offset + amplitude, cut to 0..65535. The sine around
        // 32768 with amplitude 20000 spans 12768 to 52768, while the one around 0 loses its
        // negative half.
        uint16_t low, high;  // every sample lies within
        // Tells the shapes apart where the range alone could not: a constant has 1 value, a square
        // 2, and noise of 500 +/- 100 at most 201 whole numbers.
        size_t distinctAtLeast, distinctAtMost;
    } cases[] = {
        {"constant", Source(QSIM_SOURCE_CONSTANT, 0, 0, 1234), 1234, 1234, 1, 1},
        {"constant clamped high", Source(QSIM_SOURCE_CONSTANT, 0, 0, 70000), 65535, 65535, 1, 1},
        {"constant clamped low", Source(QSIM_SOURCE_CONSTANT, 0, 0, -5), 0, 0, 1, 1},
        {"sine", Source(QSIM_SOURCE_SINE, 1000, 20000, 32768), 12768, 52768, 50, n},
        {"square", Source(QSIM_SOURCE_SQUARE, 1000, 1000, 5000), 4000, 6000, 2, 2},
        {"noise", Source(QSIM_SOURCE_NOISE, 0, 100, 500, 7), 400, 600, 150, 201},
        {"sine clipped", Source(QSIM_SOURCE_SINE, 500, 40000, 0), 0, 40000, 50, n},
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QsimModuleConfig cfg = Config(id);
        cfg.signal[1] = c.signal;
        int32_t h = Plug(cfg);
        void* dev = Device(int(id++));
        std::vector<uint16_t> got = Acquire(dev, h, 1, n);
        // Also guards the lines below, which dereference the smallest and largest element and so
        // need a sample to exist.
        ASSERT_EQ(got.size(), n);
        EXPECT_GE(*std::min_element(got.begin(), got.end()), c.low);
        EXPECT_LE(*std::max_element(got.begin(), got.end()), c.high);
        size_t distinct = std::set<uint16_t>(got.begin(), got.end()).size();
        EXPECT_GE(distinct, c.distinctAtLeast);
        EXPECT_LE(distinct, c.distinctAtMost);
    }
}

TEST_F(Acquisition, RepeatsSeededNoiseAndSwitchesSignals) {
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    // Runs 0 and 1 share a seed but use different modules, so their equality shows that the noise
    // depends on the seed and not on the module.
    const uint32_t seeds[] = {7, 7, 8};
    std::vector<std::vector<uint16_t>> runs;
    for (uint32_t i = 0; i < 3; ++i) {
        QsimModuleConfig cfg = Config(i);
        cfg.signal[0] = Source(QSIM_SOURCE_NOISE, 0, 30000, 32768, seeds[i]);
        int32_t h = Plug(cfg);
        runs.push_back(Acquire(Device(int(i)), h, 0, 500));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);

    int32_t h = Plug(Config(9));
    void* dev = Device(9);
    QsimSignal constant = Source(QSIM_SOURCE_CONSTANT, 0, 0, 42);
    // Replaces the signal of a module already plugged in; the acquisition started afterwards
    // yields the new constant from its first sample.
    ASSERT_EQ(qsim_set_signal(h, 0, &constant), 0);
    EXPECT_EQ(Acquire(dev, h, 0, 3), (std::vector<uint16_t>{42, 42, 42}));
    QsimSignal file = Source(QSIM_SOURCE_FILE);
    EXPECT_EQ(qsim_set_signal(h, 0, &file), 1) << "a file source without a path";
    EXPECT_EQ(qsim_set_signal(h, 2, &constant), 1);
}

// Forced values change what the status query reports and nothing else.
TEST_F(Acquisition, ReportsForcedStatusAndCountsButServesTheRealFifo) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    qsim_advance(h, 5);
    ASSERT_EQ(qsim_force_status(h, 0x0D), 0);
    // -1 leaves a channel's count unforced, so channel 1 still reports its real 5.
    ASSERT_EQ(qsim_force_counts(h, 0x123456, -1), 0);
    Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x0D);
    EXPECT_EQ(s.count[0], 0x123456u);
    EXPECT_EQ(s.count[1], 5u);
    // The forced count promises far more than 100 samples, yet the read returns the 5 that exist.
    EXPECT_EQ(ReadSamples(dev, 0, 100).size(), 5u);
    ASSERT_EQ(qsim_force_status(h, -1), 0);
    ASSERT_EQ(qsim_force_counts(h, -1, -1), 0);
    s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03);
    // The real count is back, and it is 0 because the read above emptied the FIFO.
    EXPECT_EQ(s.count[0], 0u);
}

// Sixteen modules read in parallel while the clock steps them and then unplugs them: each
// reader sees its counter without a gap or a repeat, and ends on DETACHED.
TEST_F(Acquisition, ServesModulesInParallelUntilTheyAreUnplugged) {
    const int n = 16;
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    std::vector<int32_t> handles;
    std::vector<void*> devices;
    for (int i = 0; i < n; ++i) {
        handles.push_back(Plug(Config(uint32_t(i))));
        devices.push_back(Device(i));
        Exchange(devices.back(), AdcStart(0, 0, 0, 0), 1);
    }
    // Sized before the threads start and not resized after, so each reader can update its own
    // element without a lock. The main thread looks at them after the joins.
    std::vector<uint64_t> received(n, 0);
    std::vector<int> faults(n, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value because the loop goes on changing it; what is captured by
        // reference outlives the threads, which are joined below.
        readers.emplace_back([&, i] {
            uint8_t buffer[2 * 5000];
            for (;;) {
                uint8_t rq[5] = {0x60, 0x00, 0x13, 0x88, 0x00};  // 5000 samples of channel 0
                uint32_t moved = 0;
                // An unplug can fall before the request as well as between request and read, so a
                // failure here ends the reader too.
                if (WDU_Transfer(devices[i], kOut, 0, 0, rq, 5, &moved, nullptr, 30000) != 0)
                    return;
                KitStatus s = WDU_Transfer(devices[i], kIn, 1, 0, buffer, sizeof buffer, &moved,
                                           nullptr, 30000);
                if (s == QSIM_STATUS_DETACHED)
                    return;
                if (moved == 0)
                    std::this_thread::yield();
                for (uint32_t b = 0; b + 1 < moved; b += 2) {
                    uint16_t v = uint16_t((buffer[b] << 8) | buffer[b + 1]);
                    // The cast makes the expected value wrap with the counter: after 65535 comes
                    // 0, which matters as a module produces up to 100000 samples. The count rises
                    // even on a mismatch, so one gap marks the samples after it as faults as well.
                    if (v != uint16_t(received[i]++))
                        ++faults[i];
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round)
        for (int32_t h : handles)
            qsim_advance(h, 5000);
    // Nothing waits for the readers to catch up first, so the unplug may strand samples in a FIFO.
    // That is why the final check is an upper bound of 20 * 5000 = 100000 and not an exact count.
    for (int32_t h : handles)
        qsim_unplug(h);
    for (std::thread& t : readers)
        t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(faults[i], 0) << "module " << i;
        EXPECT_LE(received[i], 100000u);
    }
}

}  // namespace
}  // namespace sim_test
