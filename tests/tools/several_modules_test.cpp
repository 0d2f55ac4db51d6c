// quelbrin acquire over several modules: sixteen modules at full rate with every counter
// value once, a file per module in every format (split too), module lists and plans
// checked before any module is touched, and the group start with its trigger loop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "captures.h"
#include "tool_runner.h"

namespace tool_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;



// QUELBRIN_SIM for modules with these IDs, counters on both channels.
std::string Counters(const std::vector<int>& ids, double rate = 100000) {
    std::string text;
    for (const int id : ids) {
        // Entries are joined with ";" and none leads or trails: IDs 0 and 3 give
        // "id=0,rate=100000,ch0=counter,ch1=counter;id=3,rate=100000,...". The cast keeps the rate
        // a whole number, since to_string of a double would write "100000.000000".
        text += (text.empty() ? "" : ";") + std::string("id=") + std::to_string(id) +
                ",rate=" + std::to_string(static_cast<long long>(rate)) +
                ",ch0=counter,ch1=counter";
    }
    return text;
}

// "run.raw", 3 -> "run-m03.raw"
std::string ModuleFile(const std::string& path, int id, const std::string& part = "") {
    char tag[8];
    std::snprintf(tag, sizeof tag, "-m%02d", id);
    // The split part goes between the module tag and the extension: "split.raw", 3, "-0001" gives
    // "split-m03-0001.raw". The path needs an extension, because without a dot substr(dot) throws.
    const auto dot = path.rfind('.');
    return path.substr(0, dot) + tag + part + path.substr(dot);
}

// A fresh name whose module files (NAME-mNN...) are gone too. On a memory file system
// where there is one and the tool reads it as Linux does.
std::string FreshCapture(const std::string& name, bool inMemory = false) {
    std::string path = TestFile(name);
    if (inMemory) {
        path = OnMemoryFileSystem(path);
    }
    const fs::path p(path);
    // The prefix "split-m" matches the data files, their split parts and the .json files beside
    // them, so a later FileExists sees only what the test's own run wrote.
    const std::string stem = p.stem().string() + "-m";
    // A bare file name has an empty parent path, which directory_iterator cannot open, so "."
    // stands in for it.
    const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(stem, 0) == 0) {
            fs::remove(entry.path());
        }
    }
    return path;
}

Json ParseJson(const std::string& text) {
    // With exceptions off, text that is not JSON comes back as a discarded value. Its is_object()
    // is false, so a test can report the tool's output instead of ending on a thrown parse error.
    return Json::parse(text, nullptr, false);
}

#if defined(QUELBRIN_SANITIZED)
// Under the sanitizers' slowdown the same sixteen modules run at a tenth of the rate:
// what is tested is that every value arrives once; the full rate is the benchmark's.
constexpr double FULL_RATE = 100000;
#else
constexpr double FULL_RATE = 1000000;
#endif

// One run of all sixteen modules is checked twice: its summary for the totals, then each module's
// own file and metadata. The counter signal makes a lost or repeated sample visible in the data
// itself, apart from what the tool reports in data_lost.
TEST(SeveralModules, SixteenModulesAtFullRateToRawHoldEveryCounterValueOnce) {
    const double rate = UnderWine() ? 100000 : FULL_RATE;
    // The count is per channel and per module: at 1,000,000 samples per second it is 500,000
    // frames, at 100,000 it is 50,000. Deriving it from the rate keeps the run at half a second in
    // both cases.
    const auto frames = static_cast<std::size_t>(rate / 2); // half a second of each
    std::vector<int> ids;
    for (int id = 0; id < 16; ++id) {
        ids.push_back(id);
    }
    // At the full rate sixteen modules with two 16-bit channels make 64 MB a second, so the files
    // go to memory where possible and the speed of a disk matters less to the result.
    const std::string path = FreshCapture("sixteen.raw", true);
    const auto r = RunTool({"acquire", "--all", "--samples", std::to_string(frames), "-q",
                            "--output", path, "--json"},
                           Counters(ids, rate));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json summary = ParseJson(r.Text());
    ASSERT_TRUE(summary.is_object()) << r.out;
    EXPECT_EQ(summary["total"]["modules"], 16);
    // The total adds up the modules but not the channels: 16 times 500,000 is 8,000,000 at the
    // full rate.
    EXPECT_EQ(summary["total"]["samples_per_channel"], 16 * frames);
    EXPECT_EQ(summary["total"]["data_lost"], false);
    for (const int id : ids) {
        const std::string file = ModuleFile(path, id);
        Capture capture;
        ASSERT_TRUE(ParseRaw(ReadFile(file), 2, capture)) << file;
        EXPECT_TRUE(HoldsCounter(capture, frames)) << file;
        const Json meta = ParseJson(ReadFile(file + ".json"));
        EXPECT_EQ(meta["module"]["id"], id);
        EXPECT_EQ(meta["samples_per_channel"], frames);
        EXPECT_EQ(meta["group"]["modules"].size(), 16u);
        EXPECT_GE(meta["group"]["start_spread"].get<double>(), 0.0);
        // Each module's files are removed once checked. At the full rate they hold 2 MB of samples
        // per module. A failed ASSERT above leaves the remaining ones in place, and the next
        // FreshCapture clears them.
        fs::remove(file);
        fs::remove(file + ".json");
    }
}

// One output format for EveryFormat: the test's name, the base file name whose extension selects
// the format, further arguments for the tool, and the name parts expected for each module in the
// order they were recorded.
struct FormatCase {
    const char* name;
    const char* file;
    std::vector<std::string> extra;
    std::vector<std::string> parts; // "" for a file of its own, else its split parts
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

// Both modules are read back part by part and joined again, so one body serves whole and split
// files. The counter is checked on the joined samples, which also shows a frame lost or repeated
// at the border between two parts.
TEST_P(EveryFormat, WritesAFileOfItsOwnPerModuleWithItsMetadata) {
    const auto& c = GetParam();
    const std::string path = FreshCapture(c.file);
    constexpr std::size_t FRAMES = 100000;
    std::vector<std::string> args = {"acquire", "--id", "2,9", "--samples",
                                     std::to_string(FRAMES), "--output", path, "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = RunTool(args, Counters({2, 9}));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_FALSE(FileExists(path)) << "several modules share no file";
    // The summary names files that are there, parts included.
    const Json summary = ParseJson(r.Text());
    ASSERT_EQ(summary["modules"].size(), 2u) << r.out;
    for (const auto& m : summary["modules"]) {
        EXPECT_TRUE(FileExists(m["output"].get<std::string>())) << m["output"];
    }
    for (const int id : {2, 9}) {
        Capture whole;
        // No parser fills this capture, as it only collects the parts, so its channel count is set
        // by hand.
        whole.channels = 2;
        for (const auto& part : c.parts) {
            const std::string file = ModuleFile(path, id, part);
            const std::string bytes = ReadFile(file);
            Capture capture;
            const std::string format = fs::path(file).extension().string();
            if (format == ".csv") {
                ASSERT_TRUE(ParseCsv(bytes, capture)) << file;
            } else if (format == ".wav") {
                ASSERT_TRUE(ParseWav(bytes, capture)) << file;
            } else {
                ASSERT_TRUE(ParseRaw(bytes, 2, capture)) << file;
            }
            const Json meta = ParseJson(ReadFile(file + ".json"));
            EXPECT_EQ(meta["module"]["id"], id) << file;
            // The parts joined so far give the frame this one has to start at. For the split case
            // that is 0, 40,000 and 80,000, so the comparison must come before this part is
            // appended.
            EXPECT_EQ(meta["first_frame"], whole.Frames()) << file;
            EXPECT_EQ(meta["complete"], true) << file;
            for (int ch = 0; ch < 2; ++ch) {
                whole.samples[ch].insert(whole.samples[ch].end(), capture.samples[ch].begin(),
                                         capture.samples[ch].end());
            }
        }
        EXPECT_TRUE(HoldsCounter(whole, FRAMES)) << "module " << id;
    }
}

// In the split case 160,000 bytes hold 40,000 frames, so 100,000 frames make parts of 40,000,
// 40,000 and 20,000, hence three names. The other cases give one empty part, which leaves
// ModuleFile's name without a part number.
INSTANTIATE_TEST_SUITE_P(
    Files, EveryFormat,
    ::testing::Values(FormatCase{"Csv", "several.csv", {}, {""}},
                      FormatCase{"Wav", "several.wav", {}, {""}},
                      FormatCase{"Raw", "several.raw", {}, {""}},
                      // 100,000 frames of 4 bytes in parts of at most 160,000 bytes.
                      FormatCase{"RawSplit", "split.raw", {"--split", "160000B"},
                                 {"-0001", "-0002", "-0003"}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(SeveralModules, APlanGivesEachModuleItsOwnSettings) {
    const std::string plan = TestFile("plan.json");
    {
        // The plan is written in a block of its own and closed before the tool starts, so the tool
        // reads the whole text and not what is still in the stream's buffer. Binary mode keeps the
        // line ends as written on Windows too.
        std::FILE* f = std::fopen(plan.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"modules": [
            {"id": 4, "channels": 1, "rate": 100000},
            {"id": 11, "threshold": "30000:100", "count": 30000}
        ]})",
                   f);
        std::fclose(f);
    }
    const std::string path = FreshCapture("planned.csv");
    // The plan holds what differs between the modules, while --samples applies to both. The checks
    // then read the plan's settings back from each module's own metadata and its number of
    // channels from the data.
    const auto r = RunTool({"acquire", "--plan", plan, "--samples", "30000", "--output", path,
                            "--json"},
                           Counters({4, 11}));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture four, eleven;
    ASSERT_TRUE(ParseCsv(ReadFile(ModuleFile(path, 4)), four));
    ASSERT_TRUE(ParseCsv(ReadFile(ModuleFile(path, 11)), eleven));
    EXPECT_EQ(four.channels, 1);
    EXPECT_EQ(eleven.channels, 2);
    EXPECT_TRUE(HoldsCounter(four, 30000));
    EXPECT_TRUE(HoldsCounter(eleven, 30000));
    const Json m4 = ParseJson(ReadFile(ModuleFile(path, 4) + ".json"));
    const Json m11 = ParseJson(ReadFile(ModuleFile(path, 11) + ".json"));
    // The plan gives module 4 a rate, which is reported as declared. Module 11 has none in its
    // entry, so its rate comes from the kit.
    EXPECT_EQ(m4["rate_source"], "declared");
    // Its own start arguments tell it apart on the simulated bus, which knows its rate.
    EXPECT_EQ(m11["rate_source"], "kit");
    EXPECT_EQ(m11["settings"]["threshold"]["level"], 30000);
    EXPECT_EQ(m11["settings"]["count1"], 30000);
    EXPECT_EQ(m4["settings"]["channel_mode"], 1);
}

// Each module keeps the rate its own kit runs it at: its duration and its split parts are
// exact numbers of its own frames, whatever the other modules run at.
TEST(SeveralModules, DurationAndSplitAreExactAtEachModulesOwnRate) {
    const std::string path = FreshCapture("rates.raw");
    const auto r = RunTool({"acquire", "--id", "0,3", "--duration", "0.5", "--split", "0.2s",
                            "--output", path, "--json"},
                           "id=0,rate=100000,ch0=counter,ch1=counter;"
                           "id=3,rate=200000,ch0=counter,ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    // Module 0 makes 50,000 frames in 0.5 s and 20,000 in each 0.2 s part, leaving 10,000 for the
    // last. Module 3 runs twice as fast, so each of its numbers doubles while the number of parts
    // stays three.
    const std::vector<std::pair<int, std::vector<uint64_t>>> expected = {
        {0, {20000, 20000, 10000}}, {3, {40000, 40000, 20000}}};
    for (const auto& [id, parts] : expected) {
        uint64_t total = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            char part[16];
            std::snprintf(part, sizeof part, "-%04d", static_cast<int>(k + 1));
            const std::string file = ModuleFile(path, id, part);
            Capture capture;
            ASSERT_TRUE(ParseRaw(ReadFile(file), 2, capture)) << file;
            EXPECT_EQ(capture.Frames(), parts[k]) << file;
            const Json meta = ParseJson(ReadFile(file + ".json"));
            EXPECT_EQ(meta["rate_source"], "kit") << file;
            total += capture.Frames();
        }
        // The short third part is the last: no further file may follow it, not even an empty one.
        EXPECT_FALSE(FileExists(ModuleFile(path, id, "-0004"))) << id;
        // The duration is 0.5 / 0.2 = 5/2 parts long, so 20,000 * 5 / 2 = 50,000 frames.
        // Multiplying first keeps the integer division exact.
        EXPECT_EQ(total, parts[0] * 5 / 2) << "module " << id;
    }
}

// The plan of the tool's README, as written there.
TEST(SeveralModules, TheDocumentedPlanRunsAtTheRatesItDeclares) {
    const std::string plan = TestFile("documented-plan.json");
    {
        std::FILE* f = std::fopen(plan.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"modules": [
  {"id": 0, "clock": "1:14", "rate": 50000},
  {"id": 3, "channels": 1, "threshold": "30000:100", "option": 2},
  {"id": 5, "count": 100000}
]})",
                   f);
        std::fclose(f);
    }
    const std::string path = FreshCapture("documented.raw");
    // Module 3 waits for its counter to pass the threshold level, 0.3 s in.
    const auto r = RunTool({"acquire", "--plan", plan, "--duration", "0.2", "--start-timeout",
                            "5", "--output", path, "--json"},
                           Counters({0, 3, 5}));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json m0 = ParseJson(ReadFile(ModuleFile(path, 0) + ".json"));
    EXPECT_EQ(m0["rate"], 50000);
    EXPECT_EQ(m0["rate_source"], "declared");
    // The same 0.2 s gives each module a count at its own rate: 10,000 at the 50,000 declared for
    // module 0, and 20,000 for module 5 at the simulated 100,000. The "count" of 100,000 in module
    // 5's entry does not lengthen its recording.
    EXPECT_EQ(m0["samples_per_channel"], 10000);
    const Json m5 = ParseJson(ReadFile(ModuleFile(path, 5) + ".json"));
    EXPECT_EQ(m5["samples_per_channel"], 20000);
}

// Each of these is refused with exit code 2 before the library opens, and writes nothing.
struct Refusal {
    // The case's name in the test's title, the arguments added to the common ones, the text of a
    // plan if the case needs one, and a piece of the message that standard error must contain.
    const char* name;
    std::vector<std::string> args;
    std::string plan; // written to the plan file when not empty
    const char* says;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

// The command line is valid until the case's own arguments or plan are added, so those cause the
// refusal. The message is checked along with the exit code, because every case shares that code.
TEST_P(Refusals, AreUsageErrorsThatTouchNothing) {
    const auto& c = GetParam();
    const std::string path = FreshCapture("refused.csv");
    std::vector<std::string> args = {"acquire", "--samples", "100", "--output", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.plan.empty()) {
        const std::string plan = TestFile("plan.json");
        std::FILE* f = std::fopen(plan.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(c.plan.c_str(), f);
        std::fclose(f);
        args.insert(args.end(), {"--plan", plan});
    }
    // Modules 0 and 3 are both simulated, so a case that names them is not refused because one is
    // missing.
    const auto r = RunTool(args, Counters({0, 3}));
    EXPECT_EQ(r.exitCode, EXIT_USAGE) << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_FALSE(FileExists(ModuleFile(path, 0)));
    EXPECT_FALSE(FileExists(ModuleFile(path, 3)));
}

// Messages count plan entries from 1, so the overflowing rate in the second object is reported as
// entry 2. In the last case the simulated modules run at 100,000 samples per second, which
// contradicts the 200,000 given with --rate, and module 0 is the one named.
INSTANTIATE_TEST_SUITE_P(
    Lists, Refusals,
    ::testing::Values(
        Refusal{"TwiceTheSameId", {"--id", "0,3,0"}, "", "twice"},
        Refusal{"AnIdOutOfRange", {"--id", "0,16"}, "", "0 to 15"},
        Refusal{"NotAnId", {"--id", "0,x"}, "", "--id"},
        Refusal{"IdsAndAll", {"--id", "0,3", "--all"}, "", "excludes"},
        Refusal{"PlanNotJson", {}, "{modules", "not JSON"},
        Refusal{"PlanUnknownKey", {}, R"({"modules":[{"id":0,"colour":1}]})", "colour"},
        Refusal{"PlanSettingOutOfRange", {}, R"({"modules":[{"id":3,"threshold":"70000"}]})",
                "threshold"},
        Refusal{"PlanModuleTwice", {}, R"({"modules":[{"id":3},{"id":3}]})", "twice"},
        // What the JSON parser alone would let through: an overflowing number, a key given
        // twice (the last would win), a NUL that would end a setting's text.
        Refusal{"PlanRateOverflows", {}, R"({"modules":[{"id":0},{"id":3,"rate":1e400}]})",
                R"(entry 2 of "modules": "rate": the number 1e400 is out of range)"},
        Refusal{"PlanKeyTwice", {}, R"({"modules":[{"id":3,"channels":1,"channels":2}]})",
                R"(entry 1 of "modules": the key "channels" is given twice)"},
        Refusal{"PlanModulesTwice", {}, R"({"modules":[{"id":3}],"modules":[{"id":0}]})",
                R"(the key "modules" is given twice)"},
        Refusal{"PlanNulInText", {}, R"({"modules":[{"id":3,"clock":"int\u0000,100"}]})",
                R"(entry 1 of "modules": a text holds a NUL character)"},
        // The clock makes 50 samples per second: found before the start, not at the end.
        Refusal{"PlanClockContradictsItsRate", {},
                R"({"modules":[{"id":0,"clock":"1:5","rate":50000}]})",
                "declared to run at 50000 samples per second, but the kit runs it at 50 "},
        Refusal{"RateContradictsTheKit", {"--id", "0,3", "--rate", "200000"}, "",
                "module 0 is declared to run at 200000"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Without --output the samples would go to standard output, where two modules cannot be told
// apart. The message has to show the file naming that is used instead, with module 3 as its
// example.
TEST(SeveralModules, SeveralModulesCannotShareStandardOutput) {
    const auto r = RunTool({"acquire", "--id", "0,3", "--samples", "100"}, Counters({0, 3}));
    EXPECT_EQ(r.exitCode, EXIT_USAGE) << r.err;
    EXPECT_TRUE(Has(r.err, "NAME-m03")) << r.err;
}

// Module 0 is there and could start, so the missing file shows that one absent module holds back
// the whole list. The device exit code sets this apart from a faulty list, which is a usage error.
TEST(SeveralModules, AModuleOfTheListThatIsNotThereIsADeviceErrorAndNothingStarts) {
    const std::string path = FreshCapture("missing.raw");
    const auto r = RunTool({"acquire", "--id", "0,7", "--wait", "0.2", "--samples", "100",
                            "--output", path},
                           Counters({0, 3}));
    EXPECT_EQ(r.exitCode, EXIT_DEVICE) << r.err;
    EXPECT_TRUE(Has(r.err, "7")) << r.err;
    EXPECT_FALSE(FileExists(ModuleFile(path, 0)));
}

// Option 1 makes the modules wait for a trigger and --trigger sends it. The order is taken from
// the monotonic times the tool records around its calls: the latest start call of the three is
// compared with each trigger call.
TEST(SeveralModules, TheTriggersGoOutInOneLoopAfterEveryModuleIsArmed) {
    const std::string path = FreshCapture("triggered.raw");
    const auto r = RunTool({"acquire", "--id", "1,5,6", "--option", "1", "--trigger",
                            "--samples", "20000", "--output", path, "--json"},
                           Counters({1, 5, 6}));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const Json summary = ParseJson(r.Text());
    ASSERT_TRUE(summary["total"]["trigger_spread"].is_number()) << r.out;
    double lastStart = 0;
    std::vector<double> triggers;
    for (const int id : {1, 5, 6}) {
        Capture capture;
        ASSERT_TRUE(ParseRaw(ReadFile(ModuleFile(path, id)), 2, capture));
        EXPECT_TRUE(HoldsCounter(capture, 20000)) << id;
        const Json meta = ParseJson(ReadFile(ModuleFile(path, id) + ".json"));
        lastStart = std::max(lastStart, meta["start_call"]["monotonic"].get<double>());
        triggers.push_back(meta["trigger_call"]["monotonic"].get<double>());
        // The spread belongs to the group, so each module's metadata repeats the one value of the
        // summary.
        EXPECT_EQ(meta["group"]["trigger_spread"], summary["total"]["trigger_spread"]);
    }
    // Every module was armed before the first trigger went out.
    for (const double t : triggers) {
        EXPECT_GE(t, lastStart);
    }
}

// The modules are armed as above, but --trigger is left out, so the 0.3 s start timeout is what
// ends the run. Both modules must be named, not just the first to time out.
TEST(SeveralModules, ArmedModulesThatNeverGetTheirTriggerEndWithExit6) {
    const std::string path = FreshCapture("untriggered.raw");
    const auto r = RunTool({"acquire", "--id", "1,5", "--option", "1", "--start-timeout",
                            "0.3", "--output", path},
                           Counters({1, 5}));
    EXPECT_EQ(r.exitCode, EXIT_NOT_STARTED) << r.err;
    EXPECT_TRUE(Has(r.err, "module 1")) << r.err;
    EXPECT_TRUE(Has(r.err, "module 5")) << r.err;
}

} // namespace
} // namespace tool_test
