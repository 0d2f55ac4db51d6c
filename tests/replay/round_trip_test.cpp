// The round trip a user makes: `quelbrin acquire` records the simulated module to a file,
// a second module replays that file (QUELBRIN_SIM ch0=file:...), and `quelbrin acquire`
// records it again. Alignment needs no search: the first capture is finite and starts at
// the module's first acquired sample; the replay starts at the capture's first sample with
// the acquisition and plays it once, so acquiring as many samples again gives sample i of
// the first file as sample i of the second.
#include <gtest/gtest.h>

#include "capture_files.h"
#include "captures.h"
#include "tool_runner.h"

#include <filesystem>

namespace replay_test {
namespace {

using tool_test::Capture;
using tool_test::EXIT_DEVICE;
using tool_test::EXIT_OK;
using tool_test::Has;
using tool_test::ReadFile;
using tool_test::RunTool;
using tool_test::TestFile;

// More than one wrap of the counter, at the default 100,000 samples per second.
constexpr std::size_t FRAMES = 120000;


::testing::AssertionResult Read(const std::string& path, int channels, Capture& capture) {
    const std::string bytes = ReadFile(path);
    if (std::filesystem::path(path).extension() == ".wav")
        return tool_test::ParseWav(bytes, capture);
    return tool_test::ParseRaw(bytes, channels, capture);
}

// A replay of `path` on every channel it has.
std::string ReplayOf(const std::string& path, int channels, const char* mode = "once") {
    std::string sim = "ch0=file:" + path + ":0:" + mode;
    if (channels == 2)
        sim += ",ch1=file:" + path + ":1:" + mode;
    return sim;
}

struct TripCase {
    const char* name;
    const char* extension;
    int channels;
};

class RoundTrip : public ::testing::TestWithParam<TripCase> {
protected:
    // The default module (a sine on channel 0, a counter on channel 1) to a file.
    std::string Record(const std::string& name, std::size_t frames) {
        const auto& c = GetParam();
        const std::string path = TestFile(name + "." + c.extension);
        const auto r = RunTool({"acquire", "--samples", std::to_string(frames), "--channels",
                                std::to_string(c.channels), "--quiet", "--output", path},
                               std::nullopt);
        EXPECT_EQ(r.exitCode, EXIT_OK) << r.err;
        return path;
    }
};

TEST_P(RoundTrip, TheSecondCaptureEqualsTheFirstSampleForSample) {
    const auto& c = GetParam();
    const std::string first = Record("first", FRAMES);
    const std::string second = TestFile(std::string("second.") + c.extension);
    const auto r = RunTool({"acquire", "--samples", std::to_string(FRAMES), "--channels",
                            std::to_string(c.channels), "--quiet", "--output", second},
                           ReplayOf(first, c.channels));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;

    Capture a, b;
    ASSERT_TRUE(Read(first, c.channels, a));
    ASSERT_TRUE(Read(second, c.channels, b));
    ASSERT_EQ(a.Frames(), FRAMES);
    ASSERT_EQ(b.channels, c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
        ASSERT_EQ(b.samples[ch].size(), FRAMES);
        for (std::size_t i = 0; i < FRAMES; ++i)
            ASSERT_EQ(b.samples[ch][i], a.samples[ch][i]) << "channel " << ch << ", sample " << i;
    }
    if (c.channels == 2) {
        Capture counter{1, 0, {a.samples[1], {}}};
        EXPECT_TRUE(tool_test::HoldsCounter(counter, FRAMES)) << "the first capture is complete";
    }
    if (std::string(c.extension) == "wav") {
        // The same header and samples; the metadata after them (and so the RIFF size
        // before them) differs in its names and times.
        const std::size_t samples = 36 + FRAMES * 2 * static_cast<std::size_t>(c.channels);
        EXPECT_TRUE(ReadFile(second).compare(8, samples, ReadFile(first), 8, samples) == 0)
            << "the very same header and samples";
        EXPECT_EQ(b.rate, a.rate);
    }
}

// Played once, the capture ends the module's acquisition: asked for more, the tool gets
// the whole capture, then hears the module stop by itself.
TEST_P(RoundTrip, PlayedOnceTheReplayEndsWithTheCapture) {
    const auto& c = GetParam();
    const std::size_t frames = 30000;
    const std::string first = Record("first", frames);
    const std::string second = TestFile(std::string("second.") + c.extension);
    const auto r = RunTool({"acquire", "--samples", std::to_string(3 * frames), "--channels",
                            std::to_string(c.channels), "--output", second},
                           ReplayOf(first, c.channels));
    EXPECT_EQ(r.exitCode, EXIT_DEVICE) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "stopped acquiring by itself after " + std::to_string(frames) +
                               " samples per channel"))
        << r.err;
    Capture a, b;
    ASSERT_TRUE(Read(first, c.channels, a));
    ASSERT_TRUE(Read(second, c.channels, b));
    for (int ch = 0; ch < c.channels; ++ch)
        EXPECT_EQ(b.samples[ch], a.samples[ch]) << "channel " << ch;
}

TEST_P(RoundTrip, LoopedTheReplayRepeatsTheCaptureWithoutASeam) {
    const auto& c = GetParam();
    const std::size_t frames = 30000, asked = 75000;
    const std::string first = Record("first", frames);
    const std::string second = TestFile(std::string("second.") + c.extension);
    const auto r = RunTool({"acquire", "--samples", std::to_string(asked), "--channels",
                            std::to_string(c.channels), "--quiet", "--output", second},
                           ReplayOf(first, c.channels, "loop"));
    ASSERT_EQ(r.exitCode, EXIT_OK) << r.err;
    Capture a, b;
    ASSERT_TRUE(Read(first, c.channels, a));
    ASSERT_TRUE(Read(second, c.channels, b));
    for (int ch = 0; ch < c.channels; ++ch) {
        ASSERT_EQ(b.samples[ch].size(), asked);
        for (std::size_t i = 0; i < asked; ++i)
            ASSERT_EQ(b.samples[ch][i], a.samples[ch][i % frames])
                << "channel " << ch << ", sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(TripCase{"WavTwoChannels", "wav", 2}, TripCase{"WavOneChannel", "wav", 1},
                      TripCase{"RawTwoChannels", "raw", 2}, TripCase{"RawOneChannel", "raw", 1}),
    [](const ::testing::TestParamInfo<TripCase>& info) { return info.param.name; });

// A capture the kit cannot replay stops the program at the kit's start, with the kit's
// message naming the file; no module is plugged from half a configuration.
TEST(Replay, AFileThatDoesNotFitIsRefusedByName) {
    // A good capture to spoil.
    const std::string good = TestFile("good.wav");
    ASSERT_EQ(RunTool({"acquire", "--samples", "1000", "--quiet", "--output", good},
                      std::nullopt)
                  .exitCode,
              EXIT_OK);
    const std::string wav = ReadFile(good);
    const std::string csv = TestFile("capture.csv");
    ASSERT_EQ(RunTool({"acquire", "--samples", "10", "--quiet", "--output", csv}, std::nullopt)
                  .exitCode,
              EXIT_OK);
    const std::string raw = TestFile("noside.raw");
    WriteBytes(raw, wav.substr(44));

    struct Case {
        const char* name;
        std::string path;
        std::string bytes;  // written to `path` unless empty
        const char* says;
    } cases[] = {
        {"missing", TestFile("missing.wav"), "", "cannot read"},
        {"cut short", TestFile("cut.wav"), wav.substr(0, wav.size() / 2), "is cut short"},
        {"8-bit", TestFile("eight.wav"), WavBytes(Pattern(10), WavLayout().Bits(8)), "8-bit"},
        {"a CSV capture", csv, "", "a CSV capture"},
        {"raw without side file", raw, "", "no side file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.bytes.empty())
            WriteBytes(c.path, c.bytes);
        const auto r = RunTool({"list"}, "id=0;id=1,ch0=file:" + c.path);
        EXPECT_EQ(r.exitCode, EXIT_DEVICE);
        const std::string name = std::filesystem::path(c.path).filename().string();
        EXPECT_TRUE(Has(r.err, "simulated kit: QUELBRIN_SIM: module id=1: 'ch0': ")) << r.err;
        EXPECT_TRUE(Has(r.err, name)) << r.err;
        EXPECT_TRUE(Has(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "") << "not even the healthy module is listed";
    }
}

}  // namespace
}  // namespace replay_test
