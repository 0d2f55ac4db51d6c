// quelbrin acquire end to end: with counters on both channels of a simulated module, every
// sample must arrive, in order, in every format; the ends of an acquisition (count,
// duration, module count, trigger, Ctrl-C) leave complete files; lost samples are reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "captures.h"
#include "tool_runner.h"

namespace tool_test {
namespace {


// Counters on both channels at the default 100,000 samples per second.
constexpr const char* COUNTERS = "id=0,ch0=counter,ch1=counter";
// More than two counter wraps, at the default rate the tool must keep up with.
constexpr std::size_t FRAMES = 150000;


struct FormatCase {
    const char* name;
    const char* extension; // the format follows from it
    int channels;
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, EveryCounterSampleArrivesInOrder) {
    const auto& c = GetParam();
    const std::string path = TestFile(std::string("capture.") + c.extension);
    const auto r = RunTool({"acquire", "--samples", std::to_string(FRAMES), "--channels",
                        std::to_string(c.channels), "--output", path, "--json"},
                       COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"samples_per_channel\":" + std::to_string(FRAMES))) << r.out;
    EXPECT_TRUE(Has(r.out, "\"stop\":\"samples\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    const std::string bytes = ReadFile(path);
    Capture capture;
    const std::string extension = c.extension;
    if (extension == "csv") {
        ASSERT_TRUE(ParseCsv(bytes, capture));
    } else if (extension == "raw") {
        ASSERT_TRUE(ParseRaw(bytes, c.channels, capture));
        const std::string side = ReadFile(path + ".json");
        EXPECT_TRUE(Has(side, "\"encoding\":\"u16le\"")) << side;
        EXPECT_TRUE(Has(side, "\"channels\":" + std::to_string(c.channels))) << side;
        EXPECT_TRUE(Has(side, "\"rate\":100000")) << side;
        EXPECT_TRUE(Has(side, "\"samples_per_channel\":" + std::to_string(FRAMES))) << side;
    } else {
        ASSERT_TRUE(ParseWav(bytes, capture));
        EXPECT_EQ(capture.rate, 100000u);
    }
    EXPECT_EQ(capture.channels, c.channels);
    EXPECT_TRUE(HoldsCounter(capture, FRAMES));
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, Formats,
    ::testing::Values(FormatCase{"CsvTwoChannels", "csv", 2},
                      FormatCase{"RawTwoChannels", "raw", 2},
                      FormatCase{"WavTwoChannels", "wav", 2},
                      FormatCase{"CsvOneChannel", "csv", 1},
                      FormatCase{"RawOneChannel", "raw", 1},
                      FormatCase{"WavOneChannel", "wav", 1}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(Acquire, StandardOutputCarriesTheSamplesAndStandardErrorTheSummary) {
    auto r = RunTool({"acquire", "--samples", "70000"}, COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture csv;
    ASSERT_TRUE(ParseCsv(r.out, csv));
    EXPECT_TRUE(HoldsCounter(csv, 70000));
    EXPECT_TRUE(Has(r.err, "module 0: 70000 samples per channel")) << r.err;
    EXPECT_TRUE(Has(r.err, "channel 1: min 0, max 65535")) << r.err;

    r = RunTool({"acquire", "--samples", "70000", "--format", "wav", "--output", "-", "--quiet"},
            COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.err, "");
    Capture wav;
    ASSERT_TRUE(ParseWav(r.out, wav));
    EXPECT_TRUE(HoldsCounter(wav, 70000));
}

TEST(Acquire, TheRateGivenIsTheRateRecorded) {
    const std::string wav = TestFile("rated.wav");
    auto r = RunTool({"acquire", "--samples", "100", "--rate", "48000", "--output", wav},
                     "id=0,rate=48000,ch0=counter,ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture capture;
    ASSERT_TRUE(ParseWav(ReadFile(wav), capture));
    EXPECT_EQ(capture.rate, 48000u);
    const std::string raw = TestFile("rated.raw");
    r = RunTool({"acquire", "--samples", "100", "--rate", "12500.5", "--output", raw},
                "id=0,rate=12500.5,ch0=counter,ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const std::string side = ReadFile(raw + ".json");
    EXPECT_TRUE(Has(side, "\"rate\":12500.5")) << side;
}

TEST(Acquire, TheSummaryGivesTheStatisticsOfWhatWasWritten) {
    // Constant channels make every statistic exact.
    const std::string path = TestFile("constant.csv");
    const auto r = RunTool({"acquire", "--samples", "1000", "--output", path},
                       "id=0,ch0=constant:1234,ch1=constant:65535");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "module 0: 1000 samples per channel")) << r.out;
    EXPECT_TRUE(Has(r.out, "channel 0: min 1234, max 1234, mean 1234.00")) << r.out;
    EXPECT_TRUE(Has(r.out, "channel 1: min 65535, max 65535, mean 65535.00")) << r.out;
    EXPECT_TRUE(Has(r.out, "overruns: none")) << r.out;
}

TEST(Acquire, ADurationEndsWithWholeFrames) {
    const std::string path = TestFile("timed.wav");
    const auto r = RunTool({"acquire", "--duration", "0.4", "--output", path, "--json"}, COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"stop\":\"duration\"")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseWav(ReadFile(path), capture));
    EXPECT_TRUE(HoldsCounter(capture));
    EXPECT_TRUE(Has(r.out, "\"samples_per_channel\":" + std::to_string(capture.Frames())))
        << r.out;
}

TEST(Acquire, TheModulesOwnCountEndsTheAcquisition) {
    const std::string path = TestFile("counted.raw");
    const auto r = RunTool({"acquire", "--count", "5000", "--output", path, "--json"}, COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"module_count\":5000")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_TRUE(HoldsCounter(capture, 5000));
}

TEST(Acquire, ATriggeredStartWaitsForItsTrigger) {
    // Option 1 waits for the trigger command; without one nothing arrives, and the tool
    // says the start never came rather than calling it a loss.
    const std::string waiting = TestFile("untriggered.csv");
    auto r = RunTool(
        {"acquire", "--option", "1", "--duration", "0.3", "--output", waiting, "--json"},
        COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_NOT_STARTED) << r.err;
    EXPECT_TRUE(Has(r.err, "the start condition never came")) << r.err;
    EXPECT_TRUE(Has(r.out, "\"samples_per_channel\":0")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"stop\":\"never_started\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    EXPECT_EQ(ReadFile(waiting), "ch0,ch1\n");

    const std::string triggered = TestFile("triggered.csv");
    r = RunTool(
        {"acquire", "--option", "1", "--trigger", "--samples", "3000", "--output", triggered},
        COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture capture;
    ASSERT_TRUE(ParseCsv(ReadFile(triggered), capture));
    EXPECT_TRUE(HoldsCounter(capture, 3000));
}

TEST(Acquire, TheLevelTriggerStartsAtTheThreshold) {
    // A 1 kHz sine of amplitude 20000 around 32768 rises by at most about 1257 counts per
    // sample at 100 kS/s: the first sample taken lies just at or above the level.
    const std::string path = TestFile("level.csv");
    const auto r = RunTool({"acquire", "--option", "2", "--threshold", "40000:100", "--channels",
                        "1", "--samples", "200", "--output", path},
                       "id=0,ch0=sine:1000:20000:32768");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture capture;
    ASSERT_TRUE(ParseCsv(ReadFile(path), capture));
    ASSERT_EQ(capture.Frames(), 200u);
    EXPECT_GE(capture.samples[0][0], 40000);
    EXPECT_LT(capture.samples[0][0], 40000 + 1300);
    EXPECT_GT(capture.samples[0][1], capture.samples[0][0]) << "not on a rising edge";
}

TEST(Acquire, AnOutputThatCannotBeMadeIsAnOutputError) {
    const auto r = RunTool({"acquire", "--samples", "10", "--output", "no_such_folder/x.csv"},
                       COUNTERS);
    EXPECT_EQ(r.exitCode, EXIT_OUTPUT);
    EXPECT_TRUE(Has(r.err, "cannot create no_such_folder/x.csv")) << r.err;
}

// A module producing 10 million samples per second while the tool pauses half a second
// before every read: more than the module's FIFO and the library's ring can hold arrives
// before the first read, so samples must be lost and the tool must say so.
constexpr const char* FAST_MODULE = "id=0,rate=10000000,ch0=counter,ch1=counter";
// Past the 2,097,152 samples a ring holds, so that the gap lies inside the file.
constexpr std::size_t PAST_THE_RING = 2200000;

TEST(Overrun, IsDataLossAndTheFileShowsTheGap) {
    const std::string path = TestFile("overrun.raw");
    const auto r = RunTool({"acquire", "--samples", std::to_string(PAST_THE_RING), "--throttle",
                            "500", "--output", path},
                           FAST_MODULE);
    EXPECT_EQ(r.exitCode, EXIT_DATA_LOSS) << r.err;
    EXPECT_TRUE(Has(r.err, "samples were lost")) << r.err;
    EXPECT_TRUE(Has(r.err, "--allow-overrun")) << r.err;
    EXPECT_FALSE(Has(r.out, "overruns: none")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_EQ(capture.Frames(), PAST_THE_RING);
    // The loss is real: the counter jumps inside the file.
    EXPECT_LT(FirstGap(capture.samples[0]), capture.Frames());
}

// Overruns provoked at several rates: the library's flag says only that a sample was
// refused since the start, so each channel gets one loss, a range of frames that must hold
// the counter's real first gap.
struct RangeCase {
    const char* name;
    const char* rate;
    const char* throttleMs;
    std::size_t frames;
};

class OverrunRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(OverrunRange, HoldsTheRealFirstGapAndSaysLaterOnesCannotBeSeen) {
    const auto& c = GetParam();
    const std::string path = TestFile(std::string("range-") + c.name + ".raw");
    const auto r = RunTool({"acquire", "-q", "--samples", std::to_string(c.frames), "--throttle",
                            c.throttleMs, "--output", path},
                           std::string("id=0,ch0=counter,ch1=counter,rate=") + c.rate);
    ASSERT_EQ(r.exitCode, EXIT_DATA_LOSS) << r.err;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    const auto meta = nlohmann::json::parse(ReadFile(path + ".json"));
    for (int channel = 0; channel < 2; ++channel) {
        const std::size_t gap = FirstGap(capture.samples[channel]);
        ASSERT_LT(gap, capture.Frames()) << "channel " << channel << " has no gap to place";
        int events = 0;
        for (const auto& e : meta["losses"]) {
            if (e["kind"] != "overrun" || e["channel"] != channel) {
                continue;
            }
            ++events;
            const uint64_t first = e["frame"];
            const uint64_t last = e["last_frame"];
            EXPECT_LE(first, gap) << "channel " << channel << ": " << e.dump();
            EXPECT_GE(last, gap) << "channel " << channel << ": " << e.dump();
            // Narrower than the library's ring and the module's FIFO together.
            EXPECT_LT(last - first, 3145728u) << e.dump();
            EXPECT_EQ(e["later_undetectable"], true) << e.dump();
        }
        EXPECT_EQ(events, 1) << "channel " << channel << ": " << meta["losses"].dump();
    }
    EXPECT_TRUE(Has(r.err, "later gaps on it cannot be seen")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    SeveralRates, OverrunRange,
    ::testing::Values(RangeCase{"TwoMillion", "2000000", "400", 5500000},
                      RangeCase{"FourMillion", "4000000", "300", 3500000},
                      RangeCase{"TenMillion", "10000000", "500", 3000000}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(Overrun, IsAcceptedWhenAllowedButStillReported) {
    const std::string path = TestFile("allowed.raw");
    const auto r = RunTool({"acquire", "--samples", std::to_string(PAST_THE_RING), "--throttle",
                            "500", "--output", path, "--allow-overrun", "--json"},
                           FAST_MODULE);
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":true")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"overrun\":[true")) << r.out;
}

TEST(Overrun, AGapPastTheLastSampleAskedForIsNoLoss) {
    // The ring refuses samples long before the tool has taken the two million asked, but a
    // full ring keeps the oldest: every sample of the file came before the first refusal.
    const std::string path = TestFile("past-the-end.raw");
    const auto r = RunTool({"acquire", "--samples", "2000000", "--throttle", "500", "--output",
                            path, "--json"},
                           "id=0,rate=4000000,ch0=counter,ch1=counter");
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_TRUE(HoldsCounter(capture, 2000000));
}

TEST(Unplug, AModulePluggedBackAtOnceIsAnUnplugWithItsLoss) {
#ifndef QUELBRIN_REPLUG_SHIM
    GTEST_SKIP() << "the replug library is preloaded only into native builds without "
                    "sanitizers";
#else
    const std::string path = TestFile("replugged.raw");
    // Out and back once the module has made 50,000 samples per channel (half a second),
    // far quicker than the tool looks at it.
    setenv("LD_PRELOAD", QUELBRIN_REPLUG_SHIM, 1);
    setenv("QUELBRIN_TEST_REPLUG", "0:50000", 1);
    const auto r = RunTool({"acquire", "-q", "--samples", "300000", "--output", path}, COUNTERS);
    unsetenv("LD_PRELOAD");
    unsetenv("QUELBRIN_TEST_REPLUG");
    EXPECT_EQ(r.exitCode, EXIT_DATA_LOSS) << r.err;
    EXPECT_TRUE(Has(r.err, "module 0 was unplugged while it acquired")) << r.err;
    EXPECT_FALSE(Has(r.err, "stopped acquiring by itself")) << r.err;
    const auto meta = nlohmann::json::parse(ReadFile(path + ".json"));
    EXPECT_EQ(meta["stop_reason"], "failed") << meta.dump();
    const uint64_t frames = meta["samples_per_channel"];
    EXPECT_GT(frames, 0u) << "the module went before it had delivered anything";
    EXPECT_LT(frames, 300000u);
    ASSERT_EQ(meta["losses"].size(), 1u) << meta.dump();
    EXPECT_EQ(meta["losses"][0]["kind"], "failed");
    EXPECT_EQ(meta["losses"][0]["frame"], frames);
    EXPECT_EQ(meta["losses"][0]["last_frame"], frames);
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_TRUE(HoldsCounter(capture, frames));
#endif
}

// Waits until the tool has made its output and had time to acquire a little.
void LetItAcquire(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FileExists(path) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
}

struct InterruptCase {
    const char* name;
    std::vector<std::string> args;
    bool expectSamples; // else the start condition never came
};

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, LeavesACompleteWavFile) {
    const auto& c = GetParam();
    const std::string path = TestFile("interrupted.wav");
    auto args = c.args;
    args.insert(args.end(), {"--output", path, "--json"});
    auto tool = StartTool(args, COUNTERS);
    LetItAcquire(path);
    if (!tool->Interrupt()) {
        GTEST_SKIP() << "Ctrl-Break cannot be sent between programs without a console window "
                        "(Wine under CTest); tool_tests_wine_interrupt sends the tool a SIGINT "
                        "instead, which Wine delivers as Ctrl-C";
    }
    const auto r = tool->Wait();
    ASSERT_EQ(r.exitCode, c.expectSamples ? EXIT_OK : EXIT_NOT_STARTED) << r.err;
    EXPECT_TRUE(Has(r.out, c.expectSamples ? "\"stop\":\"interrupted\""
                                           : "\"stop\":\"never_started\""))
        << r.out;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseWav(ReadFile(path), capture));
    EXPECT_TRUE(Has(r.out, "\"samples_per_channel\":" + std::to_string(capture.Frames())))
        << r.out;
    if (c.expectSamples) {
        EXPECT_TRUE(HoldsCounter(capture));
    } else {
        EXPECT_EQ(capture.Frames(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Acquisitions, Interrupt,
    ::testing::Values(InterruptCase{"Continuous", {"acquire"}, true},
                      // The length is announced in the header at the start and corrected.
                      InterruptCase{"LongerThanTheWait",
                                    {"acquire", "--samples", "50000000"}, true},
                      InterruptCase{"WaitingForATrigger", {"acquire", "--option", "1"}, false}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// The second half of tool_tests_wine_interrupt (wine_interrupt.sh): the script interrupted
// an acquisition from outside; this checks what the tool left.
TEST(OutsideInterrupt, LeftACompleteWavFile) {
    const char* stem = std::getenv("QUELBRIN_TOOL_TEST_INTERRUPTED");
    if (stem == nullptr) {
        GTEST_SKIP() << "runs inside tool_tests_wine_interrupt, after its SIGINT";
    }
    const std::string summary = ReadFile(std::string(stem) + ".json");
    EXPECT_TRUE(Has(summary, "\"stop\":\"interrupted\"")) << summary;
    Capture capture;
    ASSERT_TRUE(ParseWav(ReadFile(std::string(stem) + ".wav"), capture));
    EXPECT_TRUE(HoldsCounter(capture));
    EXPECT_TRUE(Has(summary, "\"samples_per_channel\":" + std::to_string(capture.Frames())))
        << summary;
}

} // namespace
} // namespace tool_test
