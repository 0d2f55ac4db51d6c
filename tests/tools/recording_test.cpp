// What a recording says about itself: how it ended and its exit code, the rate it records,
// where its metadata goes and what that holds, parts of a split capture, and a write that
// fails. Each case runs the tool against counters, so that a missing or repeated frame
// shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "captures.h"
#include "tool_runner.h"

namespace tool_test {
namespace {


constexpr const char* COUNTERS = "id=0,ch0=counter,ch1=counter";


// The number after "key": in one of the tool's JSON texts; -1 when it is not there.
double Number(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const auto at = json.find(tag);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtod(json.c_str() + at + tag.size(), nullptr);
}

std::vector<std::string> With(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "acquire");
    args.insert(args.end(), {"--output", output, "--json"});
    return args;
}

// --- how a recording ends -----------------------------------------------------------------

struct EndCase {
    const char* name;
    std::vector<std::string> args;
    const char* sim;
    int exitCode;
    const char* stop;
    long long frames; // -1: any number
    const char* says; // on standard error; "" for nothing in particular
};

class Ends : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ends, WithTheTrueReasonAndExitCode) {
    const auto& c = GetParam();
    const std::string path = TestFile("end.raw");
    const auto r = RunTool(With(c.args, path), std::string(c.sim));
    ASSERT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Has(r.out, std::string("\"stop\":\"") + c.stop + "\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"overrun\":[false,false]")) << r.out;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_FALSE(Has(r.err, "lost")) << r.err;
    const std::string side = ReadFile(path + ".json");
    EXPECT_TRUE(Has(side, std::string("\"stop_reason\":\"") + c.stop + "\"")) << side;
    EXPECT_TRUE(Has(side, "\"data_lost\":false")) << side;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    if (c.frames >= 0) {
        EXPECT_EQ(capture.Frames(), static_cast<std::size_t>(c.frames));
    }
    if (capture.Frames() != 0) {
        EXPECT_TRUE(HoldsCounter(capture));
    }
    EXPECT_EQ(Number(r.out, "samples_per_channel"), static_cast<double>(capture.Frames()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ends,
    ::testing::Values(
        // Stopping before the module's own count is reached loses nothing.
        EndCase{"DurationBeforeTheCount", {"--count", "200000", "--duration", "0.3"}, COUNTERS,
                EXIT_OK, "duration", 30000, ""},
        EndCase{"SamplesBeforeTheCount", {"--count", "10", "--samples", "5"}, COUNTERS,
                EXIT_OK, "samples", 5, ""},
        EndCase{"SamplesBeforeCount2", {"--count2", "100000", "--samples", "50000"}, COUNTERS,
                EXIT_OK, "samples", 50000, ""},
        // A duration at a known rate is round(duration x rate) frames, whatever arrives.
        EndCase{"DurationAtTheDeclaredRate", {"--duration", "0.25", "--rate", "100000"},
                COUNTERS, EXIT_OK, "duration", 25000, ""},
        EndCase{"DurationAtTheKitsRate", {"--duration", "0.25"},
                "id=0,rate=200000,ch0=counter,ch1=counter", EXIT_OK, "duration", 50000, ""},
        EndCase{"TheModulesCount", {"--count", "7000"}, COUNTERS, EXIT_OK, "samples", 7000, ""},
        // A start condition that never comes is neither a loss nor a success.
        EndCase{"ALevelThatNeverComes",
                {"--option", "2", "--threshold", "60000", "--count", "100", "--duration", "0.3"},
                "id=0,ch0=constant:1000,ch1=counter", EXIT_NOT_STARTED, "never_started", 0,
                "the start condition never came: module 0 waited for the threshold level"},
        EndCase{"ATriggerThatNeverComes", {"--option", "1", "--start-timeout", "0.2"}, COUNTERS,
                EXIT_NOT_STARTED, "never_started", 0,
                "the start condition never came: module 0 waited for its trigger"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A capture that never starts leaves a file already there, and its side file, as they were;
// the first sample would have replaced them.
TEST(Ends, WithoutASampleLeaveAFileAlreadyThereAsItWas) {
    std::vector<std::string> extensions = {"raw", "wav", "csv"};
#ifndef _WIN32
    extensions.push_back("h5");
#endif
    for (const auto& extension : extensions) {
        SCOPED_TRACE(extension);
        const std::string path = TestFile("kept." + extension);
        for (const auto& [name, text] : {std::pair<std::string, std::string>{path, "old samples"},
                                         {path + ".json", "old metadata"}}) {
            std::FILE* f = std::fopen(name.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        const auto r = RunTool({"acquire", "--option", "1", "--start-timeout", "0.2", "-o", path},
                               std::string(COUNTERS));
        EXPECT_EQ(r.exitCode, EXIT_NOT_STARTED) << r.err;
        EXPECT_TRUE(Has(r.out, "no sample arrived: " + path + " is left as it was")) << r.out;
        EXPECT_EQ(ReadFile(path), "old samples");
        EXPECT_EQ(ReadFile(path + ".json"), "old metadata");
    }
}

struct SignalCase {
    const char* name;
    bool terminate; // SIGTERM, else Ctrl-C
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

// Ctrl-C or SIGTERM before the module's count is reached ends the capture cleanly: exit 0.
TEST_P(Signals, BeforeTheModulesCountAreNoLoss) {
    const auto& c = GetParam();
    const std::string path = TestFile("signalled.raw");
    auto tool = StartTool(With({"--count", "1000000"}, path), std::string(COUNTERS));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(path).size() < 40000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool sent = c.terminate ? tool->Terminate() : tool->Interrupt();
    if (!sent) {
        GTEST_SKIP() << "the signal cannot be sent here (see tool_tests_wine_interrupt)";
    }
    const auto r = tool->Wait();
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_TRUE(Has(r.out, "\"stop\":\"interrupted\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"data_lost\":false")) << r.out;
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_TRUE(HoldsCounter(capture));
    EXPECT_LT(capture.Frames(), 1000000u);
}

INSTANTIATE_TEST_SUITE_P(Table, Signals,
                         ::testing::Values(SignalCase{"CtrlC", false},
                                           SignalCase{"Sigterm", true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

TEST(Reader, ThatGoesAwayEndsTheCaptureQuietly) {
    const auto r = RunToolIntoHead({"acquire"}, std::string(COUNTERS), 3);
    EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.Text().substr(0, 8), "ch0,ch1\n");
}

// --- the rate a file records ----------------------------------------------------------------

struct RateCase {
    const char* name;
    std::vector<std::string> args;
    const char* sim;
    unsigned headerRate;
    const char* source;
    bool deviates; // and so a warning
};

class Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(Rates, AreKnownNeverAssumed) {
    const auto& c = GetParam();
    const std::string path = TestFile("rate.wav");
    auto args = c.args;
    // A second of samples: the measurement then tells 0.5% from its own uncertainty.
    args.insert(args.end(), {"--samples", "100000"});
    const auto r = RunTool(With(args, path), std::string(c.sim));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture capture;
    ASSERT_TRUE(ParseWav(ReadFile(path), capture));
    EXPECT_EQ(capture.rate, c.headerRate);
    const std::string side = ReadFile(path + ".json");
    EXPECT_TRUE(Has(side, std::string("\"rate_source\":\"") + c.source + "\"")) << side;
    EXPECT_EQ(Number(side, "rate"), static_cast<double>(c.headerRate)) << side;
    EXPECT_TRUE(Has(side, std::string("\"rate_deviates\":") + (c.deviates ? "true" : "false")))
        << side;
    EXPECT_EQ(Has(r.err, "more than 0.5% away from the --rate"), c.deviates) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rates,
    ::testing::Values(
        RateCase{"TheKitsDefault", {}, COUNTERS, 100000, "kit", false},
        RateCase{"TheKitsRateOfAClock", {"--clock", "0:7"}, COUNTERS, 1000000, "kit", false},
        RateCase{"TheKitsConfiguredRate", {}, "id=0,rate=250000,ch0=counter,ch1=counter",
                 250000, "kit", false},
        RateCase{"DeclaredAndTrue", {"--rate", "100000"}, COUNTERS, 100000, "declared", false},
        // Within 0.5% of the kit's rate: recorded as given. One further away is refused
        // before the start (the Refusals of several_modules_test.cpp).
        RateCase{"DeclaredAndClose", {"--rate", "100400"}, COUNTERS, 100400, "declared", false}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST(Rate, EffectiveRateCountsFromTheFirstSample) {
    // Five samples arrive together: too few to time, never the start-up's few per second.
    const auto r = RunTool({"acquire", "--samples", "5", "--json", "-o", TestFile("five.csv")},
                           std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const double rate = Number(r.out, "effective_rate");
    EXPECT_TRUE(rate == 0 || rate > 10000) << r.out;
}

uint32_t Le32(const std::string& b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A capture killed on the way (kill -9) reads as far as it was flushed: the WAV header
// gives the rate and the sizes of what the file held at the last flush, and the side file
// what was known by then.
TEST(Killed, WavCaptureReadsAsFarAsItWasFlushed) {
    const std::string path = TestFile("killed.wav");
    auto tool = StartTool({"acquire", "--duration", "60", "-q", "-o", path},
                          std::string(COUNTERS));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto flushed = [&path] {
        const std::string b = ReadFile(path);
        return b.size() >= 44 && Le32(b, 40) >= 200000 &&
               Has(ReadFile(path + ".json"), "\"start\":{");
    };
    while (!flushed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(tool->Kill());
    tool->Wait();

    const std::string bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), 44u);
    const uint32_t data = Le32(bytes, 40);
    EXPECT_GE(data, 200000u);
    EXPECT_EQ(data % 4, 0u);
    ASSERT_LE(44u + data, bytes.size()) << "the header counts bytes the file does not hold";
    EXPECT_EQ(Le32(bytes, 24), 100000u) << "the rate in the header";
    Capture capture;
    ASSERT_TRUE(ParseWav(bytes.substr(0, 8 + Le32(bytes, 4)), capture));
    EXPECT_EQ(capture.Frames(), data / 4);
    EXPECT_TRUE(HoldsCounter(capture));

    const auto side = nlohmann::json::parse(ReadFile(path + ".json"));
    EXPECT_EQ(side["complete"], false);
    EXPECT_EQ(side["rate"], 100000);
    ASSERT_TRUE(side["start"].is_object()) << side;
    EXPECT_EQ(side["start_call"]["utc"].get<std::string>().substr(0, 2), "20") << side;
    EXPECT_EQ(side["start"]["utc"].get<std::string>().substr(0, 2), "20") << side;
}

// --- metadata ---------------------------------------------------------------------------

TEST(Metadata, GoesBesideEveryRegularFileOnly) {
#ifdef _WIN32
    const std::string nowhere = "NUL";
#else
    const std::string nowhere = "/dev/null";
#endif
    auto r = RunTool({"acquire", "--samples", "10", "-f", "raw", "-o", nowhere},
                     std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_FALSE(FileExists(nowhere + ".json"));

    for (const char* extension : {"csv", "raw", "wav"}) {
        SCOPED_TRACE(extension);
        const std::string path = TestFile(std::string("beside.") + extension);
        r = RunTool({"acquire", "--samples", "10", "-q", "-o", path}, std::string(COUNTERS));
        ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
        const std::string side = ReadFile(path + ".json");
        EXPECT_TRUE(Has(side, std::string("\"format\":\"") + extension + "\"")) << side;
        EXPECT_TRUE(Has(side, "\"samples_per_channel\":10")) << side;
        EXPECT_TRUE(Has(side, "\"complete\":true")) << side;
    }

    // Samples on standard output have their metadata where --meta says.
    const std::string meta = TestFile("stdout.json");
    r = RunTool({"acquire", "--samples", "10", "-q", "--meta", meta}, std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const std::string side = ReadFile(meta);
    EXPECT_TRUE(Has(side, "\"data\":\"-\"")) << side;
    EXPECT_TRUE(Has(side, "\"samples_per_channel\":10")) << side;
}

// The side file names its data file as it is, in UTF-8: outside Windows a name is its
// bytes (a backslash is part of it, not a folder), on Windows it comes in the system's code
// page. A name that is not UTF-8 cannot be named so and is refused before anything starts.
TEST(Metadata, NamesItsFileAsItIs) {
    struct Name {
        std::string file;
        std::string data; // what "data" holds after the test's own prefix
    };
#ifdef _WIN32
    const std::vector<Name> names = {{"caf\xe9.raw", "caf\xc3\xa9.raw"}}; // code page 1252
#else
    const std::vector<Name> names = {{"a\\b\"c.raw", "a\\b\"c.raw"},
                                     {"caf\xc3\xa9.raw", "caf\xc3\xa9.raw"}};
#endif
    for (const auto& n : names) {
        SCOPED_TRACE(n.data);
        // The name's bytes as they are (a path object would recode them on Windows).
        TestFile(n.file);
        const std::string path = "tool_runs/Metadata.NamesItsFileAsItIs." + n.file;
        std::remove(path.c_str());
        const auto r = RunTool({"acquire", "--samples", "10", "-q", "-o", path},
                               std::string(COUNTERS));
        ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
        const auto side = nlohmann::json::parse(ReadFile(path + ".json"));
        EXPECT_EQ(side["data"], "Metadata.NamesItsFileAsItIs." + n.data);
    }
#ifndef _WIN32
    const std::string odd = TestFile("x\xff.raw");
    const auto r = RunTool({"acquire", "--samples", "10", "-o", odd}, std::string(COUNTERS));
    EXPECT_EQ(r.exitCode, EXIT_USAGE) << r.err;
    EXPECT_TRUE(Has(r.err, "is not UTF-8")) << r.err;
    EXPECT_FALSE(FileExists(odd));
#endif
}

TEST(Metadata, SaysWhatWasSetAndWhen) {
    const std::string path = TestFile("set.wav");
    const auto r = RunTool({"acquire", "--samples", "2000", "--clock", "3:6:1", "--threshold",
                            "40000:100", "--input-type", "1:0", "--count2", "5000", "-q", "-o",
                            path},
                           std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const std::string side = ReadFile(path + ".json");
    for (const char* part :
         {"\"clock\":{\"type\":3,\"value\":6,\"param\":1}",
          "\"threshold\":{\"level\":40000,\"band\":100}", "\"input_types\":[1,0]",
          "\"count_sel\":0", "\"count2\":5000", "\"module\":{\"id\":0}", "\"channels\":2",
          "\"encoding\":\"pcm16\"", "\"stop_reason\":\"samples\"", "\"losses\":[]",
          "\"tool\":{\"name\":\"quelbrin\",\"version\":\"", "\"library\":{\"version\":\""}) {
        EXPECT_TRUE(Has(side, part)) << part << " in " << side;
    }
    // 2026-12-23T21:12:12.123456Z
    const auto utc = side.find("\"utc\":\"");
    ASSERT_NE(utc, std::string::npos) << side;
    const std::string stamp = side.substr(utc + 7, 27);
    EXPECT_EQ(stamp.size(), 27u);
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[26], 'Z');
    EXPECT_GT(Number(side, "monotonic"), 0) << side;
    // The WAV file carries the same metadata in its LIST/INFO chunk.
    const std::string info = WavInfo(ReadFile(path), "ICMT");
    EXPECT_TRUE(Has(info, "\"schema\":\"quelbrin-capture/1\"")) << info;
    EXPECT_TRUE(Has(info, "\"samples_per_channel\":2000")) << info;
    EXPECT_TRUE(Has(info, "\"clock\":{\"type\":3,\"value\":6,\"param\":1}")) << info;
}

TEST(Metadata, ListsEachLossWithItsChannelAndFrame) {
    const std::string path = TestFile("lossy.raw");
    const auto r = RunTool({"acquire", "--samples", "2200000", "--throttle", "500",
                            "--allow-overrun", "-q", "-o", path},
                           "id=0,rate=10000000,ch0=counter,ch1=counter");
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const std::string side = ReadFile(path + ".json");
    EXPECT_TRUE(Has(side, "\"data_lost\":true")) << side;
    EXPECT_TRUE(Has(side, "{\"kind\":\"overrun\",\"channel\":0,\"frame\":")) << side;
    EXPECT_TRUE(Has(side, "{\"kind\":\"overrun\",\"channel\":1,\"frame\":")) << side;
}

TEST(Csv, TimeColumnAndHeaderRow) {
    const std::string path = TestFile("timed.csv");
    const auto r = RunTool({"acquire", "--samples", "3", "--time", "--rate", "100000", "-q",
                            "-o", path},
                           std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_EQ(ReadFile(path), "time,ch0,ch1\n0.000000,0,0\n0.000010,1,1\n0.000020,2,2\n");
    EXPECT_TRUE(Has(ReadFile(path + ".json"), "\"time_column\":true"));
}

// --- long captures ---------------------------------------------------------------------

struct SplitCase {
    const char* name;
    const char* extension;
    std::vector<std::string> args;
    std::size_t frames;
    std::size_t partBytes = 0; // a size limit: no part is larger, header and metadata included
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// The parts together hold every frame once, in order, and each says where it begins.
TEST_P(Split, PartsHoldEveryFrameOnce) {
    const auto& c = GetParam();
    const std::string path = TestFile(std::string("split.") + c.extension);
    const std::string stem = path.substr(0, path.size() - 4);
    // Parts of an earlier run stay; the first is one the tool must replace, the rest must
    // not be mistaken for this run's.
    for (int part = 2; part < 100; ++part) {
        char number[16];
        std::snprintf(number, sizeof number, "-%04d", part);
        std::remove((stem + number + "." + c.extension).c_str());
    }
    auto args = c.args;
    args.insert(args.end(), {"--samples", std::to_string(c.frames), "-q"});
    const auto r = RunTool(With(args, path), std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    EXPECT_FALSE(FileExists(path)) << "the parts take numbered names";
    Capture whole;
    whole.channels = 2;
    int parts = 0;
    for (int part = 1;; ++part) {
        char number[16];
        std::snprintf(number, sizeof number, "-%04d", part);
        const std::string name = stem + number + "." + c.extension;
        if (!FileExists(name)) {
            break;
        }
        ++parts;
        SCOPED_TRACE(name);
        Capture piece;
        const std::string bytes = ReadFile(name);
        if (c.partBytes != 0) {
            EXPECT_LE(bytes.size(), c.partBytes);
        }
        if (std::string(c.extension) == "wav") {
            ASSERT_TRUE(ParseWav(bytes, piece));
            EXPECT_TRUE(Has(bytes, "ICMT")) << "each part carries its metadata";
        } else if (std::string(c.extension) == "csv") {
            ASSERT_TRUE(ParseCsv(bytes, piece));
        } else {
            ASSERT_TRUE(ParseRaw(bytes, 2, piece));
        }
        const std::string side = ReadFile(name + ".json");
        EXPECT_EQ(Number(side, "first_frame"), static_cast<double>(whole.Frames())) << side;
        EXPECT_EQ(Number(side, "samples_per_channel"), static_cast<double>(piece.Frames()));
        EXPECT_EQ(Number(side, "part"), part) << side;
        EXPECT_EQ(Number(side, "recording_samples_per_channel"), static_cast<double>(c.frames));
        EXPECT_TRUE(Has(side, "\"part_utc\":\"")) << side;
        for (int ch = 0; ch < 2; ++ch) {
            whole.samples[ch].insert(whole.samples[ch].end(), piece.samples[ch].begin(),
                                     piece.samples[ch].end());
        }
    }
    EXPECT_GT(parts, 2);
    EXPECT_TRUE(HoldsCounter(whole, c.frames));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(SplitCase{"BySize", "raw", {"--split", "64KiB"}, 100000},
                      SplitCase{"ByDuration", "raw", {"--split", "0.2s"}, 100000},
                      SplitCase{"BySizeWithHeaderAndMetadata", "wav", {"--split", "4096B"},
                                20000, 4096},
                      SplitCase{"BySizeWithAHeaderRow", "csv", {"--split", "4096B"}, 5000,
                                4096},
                      // A WAV file that reaches its limit goes on in parts by itself.
                      SplitCase{"AtTheWavLimit", "wav", {"--format-limit", "100000"}, 100000}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Split, ByDurationAtAKnownRateCutsAtExactFrameCounts) {
    const std::string path = TestFile("seconds.raw");
    const auto r = RunTool(With({"--split", "0.1s", "--samples", "35000", "-q"}, path),
                           std::string(COUNTERS));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    const std::string stem = path.substr(0, path.size() - 4);
    for (const auto& [part, frames] :
         std::vector<std::pair<const char*, double>>{
             {"-0001", 10000}, {"-0002", 10000}, {"-0003", 10000}, {"-0004", 5000}}) {
        EXPECT_EQ(Number(ReadFile(stem + part + ".raw.json"), "samples_per_channel"), frames)
            << part;
    }
}

struct FullCase {
    const char* name;
    const char* extension;
};

class FullDisk : public ::testing::TestWithParam<FullCase> {};

// Writes that fail end the capture with exit 5 and a file whole up to its last frame.
TEST_P(FullDisk, LeavesAWholeFileAndSaysHowMuch) {
    const auto& c = GetParam();
    const std::string path = TestFile(std::string("full.") + c.extension);
    const auto run = RunToolWithFileLimit(
        {"acquire", "--samples", "1000000", "--json", "-o", path}, std::string(COUNTERS),
        512 * 201);
    if (!run) {
        GTEST_SKIP() << "no file size limit on this platform";
    }
    const auto& r = *run;
    ASSERT_EQ(r.exitCode, EXIT_OUTPUT) << r.err;
    EXPECT_TRUE(Has(r.err, "the file is whole up to there")) << r.err;
    const std::string bytes = ReadFile(path);
    Capture capture;
    const std::string extension = c.extension;
    if (extension == "wav") {
        ASSERT_TRUE(ParseWav(bytes, capture));
    } else if (extension == "raw") {
        ASSERT_TRUE(ParseRaw(bytes, 2, capture));
    } else {
        ASSERT_TRUE(ParseCsv(bytes, capture));
    }
    EXPECT_GT(capture.Frames(), 0u);
    EXPECT_TRUE(HoldsCounter(capture));
    EXPECT_TRUE(Has(r.err, std::to_string(capture.Frames()) + " samples per channel were written"))
        << r.err;
    EXPECT_EQ(Number(r.out, "samples_per_channel"), static_cast<double>(capture.Frames()));
    const std::string side = ReadFile(path + ".json");
    EXPECT_TRUE(Has(side, "\"stop_reason\":\"output_failed\"")) << side;
    EXPECT_EQ(Number(side, "samples_per_channel"), static_cast<double>(capture.Frames()));
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk,
                         ::testing::Values(FullCase{"Wav", "wav"}, FullCase{"Raw", "raw"},
                                           FullCase{"Csv", "csv"}),
                         [](const ::testing::TestParamInfo<FullCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace tool_test
