// quelbrin acquire --when: a triggered recording keeps each event in a file of its own with
// its pre-trigger. Channel 1 is a counter, so each file's samples name the frames they are:
// the trigger's frame, each file's range and its continuity are checked from the samples
// themselves, and the edge from channel 0 around the trigger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captures.h"
#include "tool_runner.h"
#include "wait_for.h"

namespace tool_test {
namespace {

using Json = nlohmann::json;

// A 100 Hz square on channel 0 at 100,000 samples per second: high from frame 0, rising
// edges through 40000 every 1,000 frames from frame 1,000; a counter on channel 1.
constexpr const char* SQUARE = "id=0,ch0=square:100:20000,ch1=counter";
// This is the count the square's --when arguments trigger at, and the sample checks compare
// against it. A rising edge goes from below this level to at or above it, so a sample of exactly
// 40,000 already counts as reached.
constexpr uint16_t LEVEL = 40000;

// "x.csv", 2 -> "x-e0002.csv": the event files, as the tool names them.
std::string EventFile(const std::string& path, int event) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "-e%04d", event);
    // The tag goes in front of the last dot, so the extension, which Read uses to choose a parser,
    // stays at the end. A path without a dot would make substr throw.
    const auto dot = path.rfind('.');
    return path.substr(0, dot) + tag + path.substr(dot);
}

// A base name whose event files of an earlier run are gone.
std::string EventBase(const std::string& name) {
    const std::string path = TestFile(name);
    // Both the samples and the .json beside them are removed for events 1 to 12. Tests check that
    // the event after the last expected one does not exist, and a file left by an earlier run
    // would look like an extra event.
    for (int e = 1; e <= 12; ++e) {
        std::remove(EventFile(path, e).c_str());
        std::remove((EventFile(path, e) + ".json").c_str());
    }
    return path;
}

::testing::AssertionResult Read(const std::string& path, Capture& capture) {
    const std::string bytes = ReadFile(path);
    // The extension is taken without its dot, and whatever is neither csv nor raw is read as WAV.
    // Raw data is parsed as two channels, so a raw recording read here has to hold both.
    const std::string extension = path.substr(path.rfind('.') + 1);
    if (extension == "csv") {
        return ParseCsv(bytes, capture);
    }
    if (extension == "raw") {
        return ParseRaw(bytes, 2, capture);
    }
    return ParseWav(bytes, capture);
}

// Channel 1 counts frames: the file holds frames first, first + 1, ... without a gap.
::testing::AssertionResult Continuous(const Capture& c, uint64_t first) {
    for (std::size_t i = 0; i < c.Frames(); ++i) {
        // The counter is 16 bits wide and wraps at 65,536, so the expected frame is cut to the
        // same width: frame 100,000 is stored as 34,464. Only the values are compared, so an empty
        // capture passes and the length is checked by the callers.
        if (c.samples[1][i] != static_cast<uint16_t>(first + i)) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is frame " << c.samples[1][i] << ", not "
                   << (first + i) % 65536;
        }
    }
    return ::testing::AssertionSuccess();
}

class EventFormats : public ::testing::TestWithParam<const char*> {};

// Each event is checked from its samples first: the edge's place, the frame number read from
// channel 1 and the continuity. That frame number is then compared with the event's metadata and
// with the summary, so both are held against the data and not only against each other.
TEST_P(EventFormats, KeepsTheAskedEventsEachWithItsPreTrigger) {
    const std::string path = EventBase(std::string("events.") + GetParam());
    const auto r = RunTool({"acquire", "--when", "ch0:rising:40000", "--pre", "100", "--post",
                            "300", "--events", "3", "--output", path, "--json"},
                           SQUARE);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json summary = Json::parse(r.out);
    EXPECT_EQ(summary["stop"], "events");
    EXPECT_EQ(summary["events"]["kept"], 3);
    EXPECT_EQ(summary["events"]["whole"], 3);
    EXPECT_FALSE(FileExists(EventFile(path, 4))) << "an event past the three asked";
    uint64_t lastTrigger = 0;
    for (int e = 1; e <= 3; ++e) {
        SCOPED_TRACE("event " + std::to_string(e));
        Capture c;
        ASSERT_TRUE(Read(EventFile(path, e), c));
        // 100 frames before the trigger and 300 from it on make 400, the trigger sample itself
        // counting among the 300. The assertion ends the test on a shorter file, as samples 99 and
        // 100 are read next.
        ASSERT_EQ(c.Frames(), 400u);
        // The edge is the pre-trigger's end: below the level before it, at or above from it.
        EXPECT_LT(c.samples[0][99], LEVEL);
        EXPECT_GE(c.samples[0][100], LEVEL);
        // The loop stops at the pair of samples 98 and 99. The next pair, 99 and 100, is the
        // trigger's own edge, which has to be there.
        for (std::size_t i = 0; i < 99; ++i) {
            ASSERT_FALSE(c.samples[0][i] < LEVEL && c.samples[0][i + 1] >= LEVEL)
                << "an earlier edge in the pre-trigger, at sample " << i + 1;
        }
        // Sample 100 is the first after the pre-trigger, and its counter value is the trigger's
        // frame. The three edges come near frames 1,000, 2,000 and 3,000, well below the counter's
        // wrap, so the value can be used as it is.
        const uint64_t trigger = c.samples[1][100];
        EXPECT_TRUE(Continuous(c, trigger - 100));
        // A window covers 300 frames from its trigger, so the next event has to begin its own
        // beyond that. For the first event this reads as more than 300, which also keeps trigger -
        // 100 from going below zero.
        EXPECT_GT(trigger, lastTrigger + 300) << "the events follow in order, one per edge";
        lastTrigger = trigger;
        const Json side = Json::parse(ReadFile(EventFile(path, e) + ".json"));
        const Json& event = side["event"];
        EXPECT_EQ(event["number"], e);
        EXPECT_EQ(event["trigger_frame"], trigger);
        EXPECT_EQ(event["first_frame"], trigger - 100);
        EXPECT_EQ(event["trigger_sample"], 100);
        EXPECT_EQ(event["pre_samples"], 100);
        // The first edge comes about 1,000 frames in, so the full 100 frames before it exist and
        // no reason for a short pre-trigger is given.
        EXPECT_TRUE(event["pre_short"].is_null());
        EXPECT_EQ(event["cut_short"], false);
        EXPECT_EQ(side["samples_per_channel"], 400);
        EXPECT_EQ(side["first_frame"], 0) << "an event file is a recording of its own";
        EXPECT_EQ(side["stop_reason"], "samples");
        EXPECT_EQ(side["complete"], true);
        EXPECT_EQ(side["data_lost"], false);
        EXPECT_EQ(summary["events"]["list"][e - 1]["trigger_frame"], trigger);
    }
}

// The parameter is the file's extension: the tool takes its format from it and Read its parser, so
// the same checks run on all three.
INSTANTIATE_TEST_SUITE_P(TriggeredRecording, EventFormats, ::testing::Values("csv", "raw", "wav"));

// A level in the channel's unit is the count where the value reaches it; with a scale that
// falls as counts rise, an edge in the unit is the other edge in counts. Both cases below
// come to the square's rising edges through 40000 counts.
struct UnitLevelCase {
    // The case's name, the channel's scale as factor, offset and unit, and the trigger written in
    // that unit.
    const char* name;
    const char* scale;
    const char* when;
};

class EventUnitLevel : public ::testing::TestWithParam<UnitLevelCase> {};

TEST_P(EventUnitLevel, TriggersAtTheCountOfThatValue) {
    const std::string path = EventBase(std::string("unit-") + GetParam().name + ".csv");
    const auto r = RunTool({"acquire", "--scale", GetParam().scale, "--when", GetParam().when,
                            "--pre", "100", "--post", "300", "--events", "2", "--output", path},
                           SQUARE);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    for (int e = 1; e <= 2; ++e) {
        const Json side = Json::parse(ReadFile(EventFile(path, e) + ".json"));
        // The metadata gives the trigger as it is applied to the samples, in counts and with the
        // edge as seen in counts. That is why both cases expect the same level and a rising edge,
        // although one of them asked for a falling one.
        EXPECT_EQ(side["event"]["trigger"]["level"], LEVEL) << side["event"].dump();
        EXPECT_EQ(side["event"]["trigger"]["edge"], "rising");
        EXPECT_EQ(side["event"]["trigger_sample"], 100);
    }
}

// Rising: 40 V / 0.001 is 40,000 counts. Falling scale: count 39,999 reads 25.536 V and count
// 40,000 reads 25.535 V, so 25.5355 V lies between them and the first count to have fallen past it
// is 40,000.
INSTANTIATE_TEST_SUITE_P(
    TriggeredRecording, EventUnitLevel,
    ::testing::Values(UnitLevelCase{"Rising", "ch0=0.001:0:V", "ch0:rising:40V"},
                      UnitLevelCase{"FallingScale", "ch0=-0.001:65.535:V", "ch0:falling:25.5355V"}),
    [](const ::testing::TestParamInfo<UnitLevelCase>& info) { return info.param.name; });

// Channel 0 of a capture the simulated kit plays: low, with pulses rising at the frames
// given, each 50 frames long.
std::string PulseCapture(const std::string& name, const std::vector<uint64_t>& rises,
                         uint64_t frames) {
    const std::string path = TestFile(name);
    // The low value 10,000 and the pulses' 50,000 lie on either side of the level 30,000 that the
    // pulse test triggers at, so each pulse gives exactly one rising edge, at the frame asked for.
    std::vector<uint16_t> samples(frames, 10000);
    for (const uint64_t rise : rises) {
        for (uint64_t i = rise; i < rise + 50 && i < frames; ++i) {
            samples[i] = 50000;
        }
    }
    // Both streams are temporaries and close at the end of their statements, so the samples and
    // the description beside them are complete on disk before a caller starts the tool. Each
    // sample is written as 2 bytes in the machine's own order.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(2 * samples.size()));
    std::ofstream(path + ".json") << R"({"channels":1,"rate":100000})";
    return path;
}

TEST(TriggeredRecording, EdgesInsideAWindowExtendItAndTheNextPreTriggerIsRepeated) {
    // --pre 300 --post 500: the edge at 100 has only 100 frames before it; 1,200 lies in the
    // window of 1,000 and extends it to 1,700; 1,900 opens the next event, whose
    // pre-trigger repeats 1,600 to 1,700; 4,000 is cut short by the end at 4,200.
    const std::string pulses = PulseCapture("pulses.raw", {100, 1000, 1200, 1900, 4000}, 20000);
    const std::string path = EventBase("extended.csv");
    const auto r = RunTool({"acquire", "--when", "ch0:rising:30000", "--pre", "300", "--post",
                            "500", "--samples", "4200", "--output", path, "--json"},
                           "id=0,ch0=file:" + pulses + ",ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    // pre is both the number of frames before the trigger and the trigger's index in the file,
    // since the file starts with the pre-trigger. A null preShort means the metadata must hold
    // null, that is, the full pre-trigger was there.
    struct Expected {
        uint64_t trigger, first, frames, pre, edges, lastEdge;
        const char* preShort;
        bool cutShort;
    };
    // The lengths follow from the edges: 100 + 500 = 600 for the first event, 300 + 200 + 500 =
    // 1,000 for the one extended from its trigger at 1,000 to the edge at 1,200, and 300 + 500 =
    // 800 for the third. The last has 300 + 200 = 500, because 4,200 - 4,000 leaves only 200.
    const Expected expected[] = {{100, 0, 600, 100, 1, 100, "start", false},
                                 {1000, 700, 1000, 300, 2, 1200, nullptr, false},
                                 {1900, 1600, 800, 300, 1, 1900, nullptr, false},
                                 {4000, 3700, 500, 300, 1, 4000, nullptr, true}};
    const Json summary = Json::parse(r.out);
    // Five pulses make four events, because the edge at 1,200 belongs to the event that began at
    // 1,000.
    EXPECT_EQ(summary["events"]["kept"], 4);
    EXPECT_EQ(summary["events"]["cut_short"], 1);
    EXPECT_FALSE(FileExists(EventFile(path, 5)));
    for (int e = 1; e <= 4; ++e) {
        SCOPED_TRACE("event " + std::to_string(e));
        const Expected& x = expected[e - 1];
        Capture c;
        ASSERT_TRUE(Read(EventFile(path, e), c));
        ASSERT_EQ(c.Frames(), x.frames);
        EXPECT_TRUE(Continuous(c, x.first));
        EXPECT_EQ(c.samples[0][x.pre], 50000) << "the trigger sample is not the edge's";
        const Json side = Json::parse(ReadFile(EventFile(path, e) + ".json"));
        const Json& event = side["event"];
        EXPECT_EQ(event["trigger_frame"], x.trigger);
        EXPECT_EQ(event["first_frame"], x.first);
        EXPECT_EQ(event["pre_samples"], x.pre);
        // The metadata keeps the length asked for beside the one obtained, so the first event
        // shows 300 asked and 100 held.
        EXPECT_EQ(event["pre_samples_asked"], 300);
        EXPECT_EQ(event["edges"], x.edges);
        EXPECT_EQ(event["last_edge_frame"], x.lastEdge);
        if (x.preShort != nullptr) {
            EXPECT_EQ(event["pre_short"], x.preShort);
        } else {
            EXPECT_TRUE(event["pre_short"].is_null());
        }
        EXPECT_EQ(event["cut_short"], x.cutShort);
        // Whole: its window ended; cut short: the recording did, at its --samples.
        EXPECT_EQ(side["stop_reason"], "samples");
        EXPECT_EQ(side["complete"], true);
    }
    // The same recording runs again without --json, as the summary for people is printed only
    // then. It has a base name of its own, so the files of the first run are not overwritten.
    const std::string text =
        RunTool({"acquire", "--when", "ch0:rising:30000", "--pre", "300", "--post", "500",
                 "--samples", "4200", "--output", EventBase("extended-text.csv")},
                "id=0,ch0=file:" + pulses + ",ch1=counter")
            .out;
    EXPECT_TRUE(Has(text, "events: 4 kept, 3 whole, 1 cut short")) << text;
    EXPECT_TRUE(Has(text, "100 before the trigger (of 300 asked: the acquisition began later)"))
        << text;
    EXPECT_TRUE(Has(text, "2 edges, the last at sample 1200")) << text;
    EXPECT_TRUE(Has(text, "cut short: 200 of the 500 samples")) << text;
}

// A constant 5,000 never comes down to 100, so --duration is what ends the run. The summary of
// zero events is still printed on standard output, while the reason for the exit code goes to
// standard error.
TEST(TriggeredRecording, NoEdgeIsExitSixAndWritesNothing) {
    const std::string path = EventBase("never.csv");
    const auto r = RunTool({"acquire", "--when", "ch0:falling:100", "--post", "10", "--duration",
                            "0.2", "--output", path},
                           "id=0,ch0=constant:5000,ch1=counter");
    EXPECT_EQ(r.exitCode, EXIT_NOT_STARTED) << r.err;
    EXPECT_TRUE(Has(r.out, "events: 0 kept")) << r.out;
    EXPECT_TRUE(Has(r.err, "no event came: channel 0 never fell through 100")) << r.err;
    EXPECT_FALSE(FileExists(EventFile(path, 1)));
}

TEST(TriggeredRecording, FewerWholeEventsThanAskedIsExitSix) {
    // One rising edge a second: the first at frame 100,000, and the recording ends at
    // 120,000 in the middle of its window.
    const std::string path = EventBase("short.raw");
    // The pre-trigger of 10 ms is 1,000 frames and the window of 1 s would be 100,000, reaching to
    // frame 200,000. The --samples limit of 120,000 therefore leaves one event that is kept but
    // not whole, and --events counts whole ones.
    const auto r =
        RunTool({"acquire", "--when", "ch0:rising:40000", "--pre", "10ms", "--post", "1s",
                 "--events", "2", "--samples", "120000", "--output", path, "--json"},
                "id=0,ch0=square:1:20000,ch1=counter");
    EXPECT_EQ(r.exitCode, EXIT_NOT_STARTED) << r.err;
    EXPECT_TRUE(Has(r.err, "0 whole events of the 2 asked")) << r.err;
    const Json summary = Json::parse(r.out);
    EXPECT_EQ(summary["events"]["kept"], 1);
    EXPECT_EQ(summary["events"]["cut_short"], 1);
    EXPECT_EQ(summary["events"]["pre_samples"], 1000) << "10 ms at the kit's rate";
    const Json side = Json::parse(ReadFile(EventFile(path, 1) + ".json"));
    EXPECT_EQ(side["event"]["cut_short"], true);
    EXPECT_EQ(side["stop_reason"], "samples");
    // Complete and cut short do not exclude each other: the file holds everything up to the
    // planned end of the recording, only the event's window was not filled.
    EXPECT_EQ(side["complete"], true);
    Capture c;
    ASSERT_TRUE(Read(EventFile(path, 1), c));
    EXPECT_EQ(side["samples_per_channel"], c.Frames());
    // The first frame is worked out backwards from the end, so this also checks that the file
    // reaches the recording's very last frame, 119,999.
    EXPECT_TRUE(Continuous(c, 120000 - c.Frames()));
}

TEST(TriggeredRecording, EachModuleTriggersItsOwnEvents) {
    const std::string path = EventBase("modules.csv");
    const auto r = RunTool({"acquire", "--id", "0,3", "--when", "ch0:falling:30000", "--post",
                            "100", "--events", "2", "--output", path, "--json"},
                           std::string(SQUARE) + ";id=3,ch0=square:50:20000,ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json summary = Json::parse(r.out);
    // At 100,000 samples per second the 100 Hz square of module 0 has a period of 1,000 frames and
    // the 50 Hz square of module 3 one of 2,000. Different periods show that neither module was
    // triggered by the other's signal.
    for (const auto& [module, period] : {std::pair<int, uint64_t>{0, 1000}, {3, 2000}}) {
        SCOPED_TRACE("module " + std::to_string(module));
        const Json& m = summary["modules"][module == 0 ? 0 : 1];
        EXPECT_EQ(m["stop"], "events");
        EXPECT_EQ(m["events"]["kept"], 2);
        char tag[16];
        std::snprintf(tag, sizeof tag, "-m%02d.csv", module);
        // The module's tag comes before the event's: "modules-m03.csv" is built here and EventFile
        // turns it into "modules-m03-e0002.csv".
        const std::string own = path.substr(0, path.rfind('.')) + tag;
        // Falling edges of this module's own square: half a period, then every period.
        Capture c;
        ASSERT_TRUE(Read(EventFile(own, 2), c));
        // No --pre is given, so the file begins with the trigger sample itself and its counter
        // value is the trigger's frame.
        const uint64_t trigger = c.samples[1][0];
        // The square starts high, so its second falling edge lies one and a half periods in: frame
        // 1,500 for module 0 and 3,000 for module 3. The margin of 2 frames allows for where
        // exactly the wave crosses the level.
        EXPECT_NEAR(static_cast<double>(trigger), static_cast<double>(period + period / 2), 2);
    }
}

// A limit of 16,384 bytes on a file's size plays the part of the full disk. The window of 2,500
// frames is longer than the square's 1,000 between edges, so the event never closes by itself and
// the limit is what stops it.
TEST(TriggeredRecording, AFullDiskEndsTheEventItHitsWithWhatItHolds) {
    const std::string path = EventBase("full.csv");
    const auto r = RunToolWithFileLimit({"acquire", "--when", "ch0:rising:40000", "--pre",
                                         "100", "--post", "2500", "--events", "20", "--output",
                                         path},
                                        SQUARE, 16384);
    if (!r) {
        GTEST_SKIP() << "no limit on a file's size here";
    }
    EXPECT_EQ(r->exitCode, EXIT_OUTPUT) << r->err;
    // Each edge extends the event, so the first one grows until the disk is full.
    const Json side = Json::parse(ReadFile(EventFile(path, 1) + ".json"));
    EXPECT_EQ(side["stop_reason"], "output_failed");
    EXPECT_EQ(side["event"]["cut_short"], true);
    Capture c;
    ASSERT_TRUE(Read(EventFile(path, 1), c));
    EXPECT_EQ(side["samples_per_channel"], c.Frames());
    const uint64_t first = side["event"]["first_frame"];
    EXPECT_TRUE(Continuous(c, first));
    // Its edges are the ones it holds.
    const uint64_t last = side["event"]["last_edge_frame"];
    // An edge that was seen but no longer fitted into the file may not be named. The assertion
    // also guards the index last - first used on the next lines.
    ASSERT_LT(last, first + c.Frames());
    EXPECT_GE(c.samples[0][last - first], LEVEL);
    EXPECT_LT(c.samples[0][last - first - 1], LEVEL);
    EXPECT_FALSE(FileExists(EventFile(path, 2)));
}

// The window of 50 s is far longer than the test waits, so the interrupt lands inside the event.
// WAV is used here, a format whose header states how much data follows, and the metadata's count
// is compared with the frames read back.
TEST(TriggeredRecording, CtrlCInAnEventLeavesItCompleteAsFarAsItGoes) {
    const std::string path = EventBase("interrupted.wav");
    auto tool = StartTool({"acquire", "--when", "ch0:rising:40000", "--pre", "10ms", "--post",
                           "50s", "--output", path, "--json"},
                          "id=0,ch0=square:10:20000,ch1=counter");
    // The event's file is made when its edge comes, 0.1 s into the acquisition.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return FileExists(EventFile(path, 1)); }));
    if (!tool->Interrupt()) {
        GTEST_SKIP() << "Ctrl-Break cannot be sent between programs without a console window "
                        "(Wine under CTest)";
    }
    const auto r = tool->Wait();
    // No --events was given, so there is no number of whole events to fall short of, and ending by
    // Ctrl-C with a cut event is a success.
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json summary = Json::parse(r.out);
    EXPECT_EQ(summary["stop"], "interrupted");
    EXPECT_EQ(summary["events"]["cut_short"], 1);
    const Json side = Json::parse(ReadFile(EventFile(path, 1) + ".json"));
    EXPECT_EQ(side["complete"], true);
    EXPECT_EQ(side["stop_reason"], "interrupted");
    EXPECT_EQ(side["event"]["cut_short"], true);
    Capture c;
    ASSERT_TRUE(Read(EventFile(path, 1), c));
    EXPECT_EQ(side["samples_per_channel"], c.Frames());
    EXPECT_TRUE(Continuous(c, side["event"]["first_frame"].get<uint64_t>()));
}

// The case's name, its arguments after "acquire", and a piece of the message expected on standard
// error.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class EventBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(EventBadInput, IsExitTwoAndWritesNothing) {
    const auto& c = GetParam();
    const std::string path = EventBase("bad.csv");
    std::vector<std::string> args = {"acquire"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A case that brings its own --output, such as the one for standard output, keeps it. The
    // others get the cleared base name, so that a missing output is not what they are refused for.
    if (std::find(c.args.begin(), c.args.end(), "--output") == c.args.end()) {
        args.insert(args.end(), {"--output", path});
    }
    const auto r = RunTool(args, SQUARE);
    EXPECT_EQ(r.exitCode, EXIT_USAGE) << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_FALSE(FileExists(EventFile(path, 1)));
    // The plain name is checked too: no file may be made under the base name before the arguments
    // are refused.
    EXPECT_FALSE(FileExists(path));
}

// A rising edge needs a sample below its level and a falling one a sample above, which rules out 0
// and 65535 respectively. With 0.001 V per count the highest reading is 65.535 V, so 70 V is out
// of reach, while 0 V is count 0 and is refused like it. 0.001 ms at 100,000 samples per second is
// a tenth of a sample.
INSTANTIATE_TEST_SUITE_P(
    TriggeredRecording, EventBadInput,
    ::testing::Values(
        BadCase{"NoSuchChannel", {"--when", "ch2:rising:100", "--post", "5"}, "CHANNEL:EDGE:LEVEL"},
        BadCase{"NoSuchEdge", {"--when", "ch0:up:100", "--post", "5"}, "CHANNEL:EDGE:LEVEL"},
        BadCase{"NoLevel", {"--when", "ch0:rising", "--post", "5"}, "CHANNEL:EDGE:LEVEL"},
        BadCase{"LevelPastFullScale",
                {"--when", "ch0:rising:65536", "--post", "5"},
                "CHANNEL:EDGE:LEVEL"},
        BadCase{"RisingThroughZero",
                {"--when", "ch0:rising:0", "--post", "5"},
                "no sample lies below level 0"},
        BadCase{"FallingThroughFullScale",
                {"--when", "ch0:falling:65535", "--post", "5"},
                "no sample lies above level 65535"},
        BadCase{"UnitWithoutCalibration",
                {"--when", "ch0:rising:1.5V", "--post", "5"},
                "channel 0 is in counts, with no scale, not in 'V'"},
        BadCase{"UnitOtherThanTheChannels",
                {"--when", "ch0:rising:1.5mV", "--post", "5", "--scale", "ch0=0.001:0:V"},
                "is in 'V', not in 'mV'"},
        BadCase{"UnitLevelNoCountReaches",
                {"--when", "ch0:rising:70V", "--post", "5", "--scale", "ch0=0.001:0:V"},
                "reads 0 to 65.535 V, and no count reaches 70 V"},
        BadCase{"UnitLevelAtTheBottom",
                {"--when", "ch0:rising:0V", "--post", "5", "--scale", "ch0=0.001:0:V"},
                "no sample lies below level 0"},
        BadCase{"ChannelNotAcquired",
                {"--when", "ch1:rising:100", "--post", "5", "--channels", "1"},
                "channel 1 is not acquired"},
        BadCase{"NoPost", {"--when", "ch0:rising:100"}, "--when needs --post"},
        BadCase{"PostOfNothing",
                {"--when", "ch0:rising:100", "--post", "0"},
                "--post takes a number of samples (1 or more"},
        BadCase{"PostInNoUnit",
                {"--when", "ch0:rising:100", "--post", "10parsecs"},
                "--post takes a number of samples"},
        BadCase{"NegativePre", {"--when", "ch0:rising:100", "--post", "5", "--pre", "-5"}, "--pre"},
        BadCase{"PreTooLong",
                {"--when", "ch0:rising:100", "--post", "5", "--pre", "20000000"},
                "samples a pre-trigger may hold"},
        BadCase{"PostUnderOneSample",
                {"--when", "ch0:rising:100", "--post", "0.001ms"},
                "is less than one sample at 100000 samples per second"},
        BadCase{"NoEvents",
                {"--when", "ch0:rising:100", "--post", "5", "--events", "0"},
                "--events: must be 1 to 1000000"},
        BadCase{"PreWithoutWhen", {"--pre", "100", "--samples", "10"}, "--pre requires --when"},
        BadCase{"ToStandardOutput",
                {"--when", "ch0:rising:100", "--post", "5", "--output", "-"},
                "--when writes a file for each event"},
        BadCase{"Split",
                {"--when", "ch0:rising:100", "--post", "5", "--split", "1s"},
                "each event is a file of its own"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tool_test
