// quelbrin acquire with a calibration, channel names and notes: every format carries them
// beside counts, CSV --units writes values in the unit, and a bad calibration is a usage
// error that names its entry and touches no module and no file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "captures.h"
#include "tool_runner.h"

namespace tool_test {
namespace {

// Runs the tool against channels that count up by one per frame, so the expected number in a row
// follows from its index and an unwanted scaling shows at once. Scales, names and notes reach the
// tool from a JSON file, from options or from both. The tests then compare the exit code with what
// the tool printed or wrote: the data file, and the metadata at the same path with .json added.
// Without --units the data must stay counts and only the labels change; with it, the numbers
// themselves change.
constexpr const char* COUNTERS = "id=0,ch0=counter,ch1=counter";

// The temporary stream closes at the end of the statement, so the text is on disk before the tool
// is started.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// ch0 from the file (a name, volts), ch1 named by the command line, two notes.
std::vector<std::string> Labelled(const std::string& output, const std::string& rig) {
    // The 1000 samples here must match the frame count passed to HoldsCounter below.
    return {"acquire", "-q", "-n", "1000", "-o", output, "--calibration", rig,
            "--name", "ch1=flow", "--note", "bench 2", "--note", "after service",
            "--operator", "J. Doe"};
}

// A value is count x 0.5 - 10, so count 4 would be -8 V. Counts written as values by mistake would
// begin at -10, not 0.
constexpr const char* RIG = R"({"modules": {"0": {"ch0": {"name": "pressure", "unit": "V",
                                               "gain": 0.5, "offset": -10}}}})";

// Serves both the side file and the text inside a WAV file, which must agree; where tells the two
// apart in a failure.
void ExpectLabels(const nlohmann::json& m, const std::string& where) {
    EXPECT_EQ(m["channel_names"], nlohmann::json::parse(R"(["pressure", "flow"])")) << where;
    EXPECT_EQ(m["calibration"][0]["unit"], "V") << where;
    EXPECT_EQ(m["calibration"][0]["gain"], 0.5) << where;
    EXPECT_EQ(m["calibration"][0]["offset"], -10) << where;
    EXPECT_TRUE(m["calibration"][1].is_null()) << where; // named only: counts
    EXPECT_EQ(m["notes"], nlohmann::json::parse(R"(["bench 2", "after service"])")) << where;
    EXPECT_EQ(m["operator"], "J. Doe") << where;
}

TEST(Labels, EveryFormatCarriesCalibrationNamesAndNotesBesideCounts) {
    const std::string rig = TestFile("labels-rig.json");
    WriteText(rig, RIG);
    for (const std::string extension : {"csv", "raw", "wav"}) {
        const std::string path = TestFile("labelled." + extension);
        const auto r = RunTool(Labelled(path, rig), COUNTERS);
        // Stops here on a failed run, since the files read next may not exist.
        ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
        ExpectLabels(nlohmann::json::parse(ReadFile(path + ".json")), path + ".json");
        const std::string bytes = ReadFile(path);
        Capture capture;
        if (extension == "csv") {
            // The arrow marks ch0 as counts that have a scale to V; ch1 has only a name, so no
            // bracket follows.
            EXPECT_EQ(bytes.substr(0, bytes.find('\n')), "ch0 pressure [counts -> V],ch1 flow");
            // The reader of the test's own kind takes the counts under any header row.
            EXPECT_EQ(bytes.substr(bytes.find('\n') + 1, 8), "0,0\n1,1\n");
        } else if (extension == "wav") {
            ExpectLabels(nlohmann::json::parse(WavInfo(bytes, "ICMT")), path + " ICMT");
            ASSERT_TRUE(ParseWav(bytes, capture));
            EXPECT_TRUE(HoldsCounter(capture, 1000)); // still counts
        } else {
            // Raw data has no header to give the number of channels, so the 2 is passed in.
            ASSERT_TRUE(ParseRaw(bytes, 2, capture));
            EXPECT_TRUE(HoldsCounter(capture, 1000));
        }
    }
}

TEST(Labels, WithoutCalibrationACaptureSaysSoAndKeepsItsHeader) {
    const std::string path = TestFile("unlabelled.csv");
    const auto r = RunTool({"acquire", "-q", "-n", "10", "-o", path}, COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const auto m = nlohmann::json::parse(ReadFile(path + ".json"));
    EXPECT_TRUE(m["calibration"].is_null());
    // One entry per channel even when none is named, while the calibration as a whole is null.
    EXPECT_EQ(m["channel_names"], nlohmann::json::parse("[null, null]"));
    EXPECT_EQ(m["notes"], nlohmann::json::array());
    EXPECT_TRUE(m["operator"].is_null());
    EXPECT_EQ(ReadFile(path).substr(0, 8), "ch0,ch1\n");
}

TEST(Labels, CsvUnitsWritesScaledChannelsInTheirUnitAndOthersInCounts) {
    const auto r = RunTool({"acquire", "-q", "-n", "4", "--scale", "ch0=0.5:-10:V", "--name",
                            "ch1=flow", "--units", "--time", "--rate", "100000"},
                           COUNTERS);
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    // Without -o the CSV comes on standard output. Row 3 is 3 / 100000 = 0.000030 s and 3 x 0.5 -
    // 10 = -8.5 V, with ch1 still the count 3.
    EXPECT_EQ(r.Text(), "time,ch0 [V],ch1 flow\n"
                        "0.000000,-10,0\n0.000010,-9.5,1\n0.000020,-9,2\n0.000030,-8.5,3\n");
}

TEST(Labels, TheSummaryGivesALinearScalesFiguresInItsUnit) {
    // Counts 0 to 4: a gain below 0 makes the counts' maximum the values' minimum; a
    // table's figures are not the counts' ones through it, and are left out.
    const std::string rig = TestFile("s.json");
    const std::string out = TestFile("s.raw");
    WriteText(rig, R"({"modules": {"0": {"ch1": {"unit": "degC", "table": [[0, 0], [4, 40]]}}}})");
    // ch0 takes its scale from the option and ch1 from the file, so both sources must combine.
    // There is no -q, as the summary is what is read.
    const std::vector<std::string> args = {"acquire", "-n", "5", "-o", out, "--scale",
                                           "ch0=-0.5:1:V", "--name", "ch0=pressure",
                                           "--calibration", rig};
    const auto text = RunTool(args, COUNTERS);
    ASSERT_EQ(text.exitCode, EXIT_OK) << text.err;
    // Value is 1 - 0.5 x count: count 4 gives the minimum -1, count 0 the maximum 1, and the mean
    // count 2 gives 0.
    EXPECT_TRUE(Has(text.Text(), "channel 0 (pressure): min 0, max 4, mean 2.00; in V: "
                                 "min -1, max 1, mean 0\n"))
        << text.out;
    // The newline right after the mean proves that no figures in degC follow.
    EXPECT_TRUE(Has(text.Text(), "channel 1: min 0, max 4, mean 2.00\n")) << text.out;
    auto withJson = args;
    withJson.push_back("--json");
    const auto json = RunTool(withJson, COUNTERS);
    ASSERT_EQ(json.exitCode, EXIT_OK) << json.err;
    const auto statistics = nlohmann::json::parse(json.out)["statistics"];
    EXPECT_EQ(statistics[0]["name"], "pressure");
    EXPECT_EQ(statistics[0]["unit"], "V");
    EXPECT_EQ(statistics[0]["value_min"], -1);
    EXPECT_EQ(statistics[0]["value_max"], 1);
    EXPECT_EQ(statistics[0]["value_mean"], 0);
    // A table still reports its unit, though its value figures are null.
    EXPECT_EQ(statistics[1]["unit"], "degC");
    EXPECT_TRUE(statistics[1]["name"].is_null());
    EXPECT_TRUE(statistics[1]["value_mean"].is_null());
}

TEST(Labels, ScalesForSeveralModulesNameTheirModule) {
    const std::string out = TestFile("two.csv");
    // A scale without a module prefix lands on module 0 here, and "1." sends the other to module
    // 1.
    const auto r = RunTool({"acquire", "-q", "-n", "3", "--id", "0,1", "-o", out, "--units",
                            "--scale", "ch0=1:0:V", "--scale", "1.ch0=2:0:mV"},
                           "id=0,ch0=counter;id=1,ch0=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    // Drops the four characters of ".csv", because each module's file puts its number before the
    // extension.
    const std::string stem = out.substr(0, out.size() - 4);
    EXPECT_EQ(ReadFile(stem + "-m00.csv"), "ch0 [V],ch1\n0,0\n1,1\n2,2\n");
    // Gain 2 turns counts 0, 1, 2 into 0, 2, 4, while ch1 has no scale and stays in counts.
    EXPECT_EQ(ReadFile(stem + "-m01.csv"), "ch0 [mV],ch1\n0,0\n2,1\n4,2\n");
}

TEST(Labels, BadCalibrationIsAUsageErrorNamingTheEntryAndWritesNothing) {
    const std::string rig = TestFile("bad-rig.json");
    const std::string out = TestFile("never.csv");
    // A file left by an earlier run would make the check that nothing was written fail.
    std::remove(out.c_str());
    // The first three rows have the fault in or against the file's entry; the others use a file
    // with no modules, so the error comes from the options. The --units row with -f raw has no
    // scale either, so its message shows that the format is reported first.
    const struct {
        const char* rig;
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {R"({"modules": {"0": {"ch0": {"unit": "V", "gain": 0}}}})", {},
         R"(module "0" ch0: a gain of 0)"},
        {R"({"modules": {"0": {"ch0": {"unit": "V", "table": [[1, 0], [0, 1]]}}}})", {},
         R"(point 2 of "table": the points must be in increasing order)"},
        {R"({"modules": {"0": {"ch0": {"unit": "V", "input_type": 1}}}})",
         {"--input-type", "0:0"}, "it is for input type 1, but --input-type sets 0"},
        {R"({"modules": {}})", {"--scale", "5.ch0=1:0:V"}, "module 5 is not in this recording"},
        {R"({"modules": {}})", {"--units"}, "no channel has a scale"},
        {R"({"modules": {}})", {"--units", "-f", "raw"}, "--units writes values to CSV"},
        {R"({"modules": {}})", {"--note", ""}, "a note must be 1 to 1000 bytes"},
    };
    for (const auto& c : cases) {
        WriteText(rig, c.rig);
        auto args = std::vector<std::string>{"acquire", "-n", "5", "-o", out,
                                             "--calibration", rig};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = RunTool(args, COUNTERS);
        EXPECT_EQ(r.exitCode, EXIT_USAGE) << c.rig;
        // Only a part of the message is matched, enough to identify the entry or option at fault.
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
        EXPECT_FALSE(std::ifstream(out).good()) << c.rig;
    }
}

} // namespace
} // namespace tool_test
