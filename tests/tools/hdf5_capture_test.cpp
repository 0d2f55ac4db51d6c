// The HDF5 capture on its own: what goes in across chunk boundaries, flushes and modules
// comes back exactly, read through the HDF5 C library as any reader would; attributes keep
// their types, the ones given at the end replace the ones of the start; loss events are rows.
// Then through the tool: a capture of the counter module is complete, also after Ctrl-C.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "errors.h"
#include "hdf5_capture.h"
#include "hdf5_reader.h"
#include "hdf5_sink.h"
#include "tool_runner.h"

namespace tool_test {
namespace {

using quelbrin_tool::Attribute;
using quelbrin_tool::Attributes;
using quelbrin_tool::Hdf5Capture;
using quelbrin_tool::Hdf5Layout;

std::vector<uint16_t> Ramp(std::size_t size, uint16_t from) {
    std::vector<uint16_t> v(size);
    std::iota(v.begin(), v.end(), from);
    return v;
}

class Layouts : public ::testing::TestWithParam<bool> {};

TEST_P(Layouts, SamplesComeBackExactlyAcrossChunksFlushesAndModules) {
    const std::string path = TestFile("capture.h5");
    Hdf5Layout layout;
    layout.chunkSamples = 1000; // small, so that every path of the chunk buffer is taken
    layout.compress = GetParam();
    layout.compressThreads = 3; // several, so that chunks are done out of their order
    const auto counter = Ramp(5321, 0);
    const auto other = Ramp(5321, 40000);
    {
        Hdf5Capture capture(path, layout, {{"tool", std::string("quelbrin test")}});
        const auto both = capture.AddModule(3, 2, {});
        const auto one = capture.AddModule(12, 1, {});
        capture.Begin();
        // Pieces below, at and above a chunk, with flushes between and inside chunks.
        std::size_t done = 0;
        for (const std::size_t piece : {1, 999, 1000, 250, 2071}) {
            capture.Append(both, counter.data() + done, other.data() + done, piece);
            capture.Append(one, other.data() + done, nullptr, piece);
            capture.Flush();
            done += piece;
        }
        capture.Append(both, counter.data() + done, other.data() + done, 1000);
        capture.Append(one, other.data() + done, nullptr, 1000);
        EXPECT_EQ(capture.Frames(both), 5321u);
        capture.Close();
    }
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    EXPECT_EQ(reader.Samples("/modules/03/ch0"), counter);
    EXPECT_EQ(reader.Samples("/modules/03/ch1"), other);
    EXPECT_EQ(reader.Samples("/modules/12/ch0"), other);
    EXPECT_TRUE(reader.Samples("/modules/12/ch1").empty());
    EXPECT_EQ(reader.Text("/", "tool"), "quelbrin test");
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, Layouts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Compressed" : "Plain";
                         });

TEST(Hdf5Capture, AttributesKeepTheirTypesAndTheEndReplacesTheStart) {
    const std::string path = TestFile("attributes.h5");
    {
        Hdf5Capture capture(path, {}, {});
        const auto m = capture.AddModule(0, 2,
                                         {{"rate", 250000.0},
                                          {"stop", std::string("recording")},
                                          {"frames", int64_t{0}},
                                          {"measured", true}});
        capture.Begin();
        capture.AddLoss(m, 1, 777, 777, false);
        capture.AddLoss(m, 0, 1000000000000, 1000000500000, true);
        capture.SetModuleAttributes(m, {{"stop", std::string("interrupted")},
                                        {"frames", int64_t{-1}}});
        capture.SetModuleAttributes(m, {{"frames", int64_t{42}}});
        capture.Close();
    }
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    const std::string group = "/modules/00";
    EXPECT_EQ(reader.Text(group, "stop"), "interrupted");
    EXPECT_EQ(reader.Scalar<int64_t>(group, "frames", H5T_NATIVE_INT64), 42);
    EXPECT_EQ(reader.Scalar<double>(group, "rate", H5T_NATIVE_DOUBLE), 250000.0);
    EXPECT_EQ(reader.Scalar<int8_t>(group, "measured", H5T_NATIVE_INT8), 1);
    EXPECT_EQ(reader.Text(group + "/loss_events", "columns"),
              "channel,frame_index,last_index,later_undetectable");
    EXPECT_EQ(reader.LossRows(group),
              (std::vector<uint64_t>{1, 777, 777, 0, 0, 1000000000000, 1000000500000, 1}));
}

TEST(Hdf5Capture, AFileThatCannotBeMadeIsAnOutputErrorNamingIt) {
    const std::string path = TestFile("no-such-folder") + "/capture.h5";
    try {
        Hdf5Capture capture(path, {}, {});
        FAIL() << "created " << path;
    } catch (const quelbrin_tool::ToolError& e) {
        EXPECT_EQ(e.Code(), quelbrin_tool::EXIT_OUTPUT);
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

// Blocks as the engine hands them on: frames [first, first + n) of a counter.
std::shared_ptr<quelbrin_tool::FrameBlock> CounterBlock(uint64_t first, std::size_t n) {
    auto block = std::make_shared<quelbrin_tool::FrameBlock>();
    block->module = 7;
    block->first = first;
    for (auto& samples : block->samples) {
        samples = Ramp(n, static_cast<uint16_t>(first));
    }
    return block;
}

TEST(Hdf5Sink, AGapInTheBlocksIsALossWhereTheDatasetGoesOn) {
    const std::string path = TestFile("gap.h5");
    quelbrin_tool::ModulePlan plan;
    plan.id = 7;
    {
        quelbrin_tool::Hdf5Sink sink({plan}, {path, false});
        sink.Write(*CounterBlock(0, 100));
        // The sink fell behind: frames 100 to 149 never reached it.
        auto late = CounterBlock(150, 50);
        auto meta = std::make_shared<quelbrin_tool::ModuleMetadata>();
        meta->plan = plan;
        // Its first gap lies somewhere before frames 170 to 190.
        quelbrin_tool::LossEvent overrun = quelbrin_tool::LossEvent::At(1, 170, "overrun");
        overrun.lastFrame = 190;
        overrun.laterUndetectable = true;
        meta->losses.push_back(overrun);
        late->metadata = meta;
        sink.Write(*late);
        quelbrin_tool::RecordingOutcome outcome;
        quelbrin_tool::ModuleOutcome module;
        module.metadata = meta;
        outcome.modules.push_back(module);
        sink.Finish(outcome);
        EXPECT_EQ(sink.FramesWrittenOf(7), std::optional<uint64_t>(150));
        EXPECT_FALSE(sink.FramesWrittenOf(3).has_value());
    }
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    auto expected = Ramp(100, 0);
    const auto after = Ramp(50, 150);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(reader.Samples("/modules/07/ch1"), expected);
    // Both channels lost frames before dataset index 100, exactly there; the overrun of
    // channel 1 between frames 170 and 190 lies between indices 120 and 140 of a dataset
    // that lacks 50 frames.
    EXPECT_EQ(reader.LossRows("/modules/07"),
              (std::vector<uint64_t>{0, 100, 100, 0, 1, 100, 100, 0, 1, 120, 140, 1}));
    EXPECT_EQ(reader.Scalar<int8_t>("/modules/07", "complete", H5T_NATIVE_INT8), 1);
}

// Counters on both channels of module 3, at the default 100,000 samples per second.
constexpr const char* COUNTERS = "id=3,ch0=counter,ch1=counter";

bool IsCounter(const std::vector<uint16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != static_cast<uint16_t>(i)) {
            return false;
        }
    }
    return true;
}

class ToolCaptures : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolCaptures, HoldTheCounterOfEveryChannelComplete) {
    const std::string path = TestFile("tool.h5");
    auto args = GetParam();
    args.insert(args.end(), {"--samples", "150000", "--output", path, "--json"});
    const auto r = RunTool(args, COUNTERS);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    for (const char* dataset : {"/modules/03/ch0", "/modules/03/ch1"}) {
        const auto samples = reader.Samples(dataset);
        EXPECT_EQ(samples.size(), 150000u) << dataset;
        EXPECT_TRUE(IsCounter(samples)) << dataset;
    }
    EXPECT_EQ(reader.Scalar<int64_t>("/modules/03", "samples_per_channel", H5T_NATIVE_INT64),
              150000);
    EXPECT_EQ(reader.Scalar<int8_t>("/modules/03", "complete", H5T_NATIVE_INT8), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Acquire, ToolCaptures,
    ::testing::Values(std::vector<std::string>{"acquire"},
                      std::vector<std::string>{"acquire", "--compress"},
                      std::vector<std::string>{"acquire", "--format", "hdf5"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        return info.index == 0 ? std::string("ByExtension")
                               : info.param[1] == "--compress" ? std::string("Compressed")
                                                               : std::string("ByFormat");
    });

TEST(ToolCapture, CtrlCLeavesACompleteFile) {
    const std::string path = TestFile("interrupted.h5");
    auto tool = StartTool({"acquire", "--output", path, "--json"}, COUNTERS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!FileExists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(tool->Interrupt());
    const auto r = tool->Wait();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Hdf5Reader reader(path); // opens without reader mode only once the writer closed it
    ASSERT_TRUE(reader.Open());
    const auto samples = reader.Samples("/modules/03/ch1");
    EXPECT_GT(samples.size(), 0u);
    EXPECT_TRUE(IsCounter(samples));
    EXPECT_EQ(reader.Scalar<int64_t>("/modules/03", "samples_per_channel", H5T_NATIVE_INT64),
              static_cast<int64_t>(samples.size()));
    EXPECT_NE(r.out.find("\"samples_per_channel\":" + std::to_string(samples.size())),
              std::string::npos)
        << r.out;
}

#if defined(QUELBRIN_SANITIZED)
// Under the sanitizers' slowdown a tenth of the rate: every value arriving once is what is
// tested; the full rate is the benchmark's.
constexpr int FULL_RATE = 100000;
#else
constexpr int FULL_RATE = 1000000;
#endif

TEST(ToolCapture, SixteenModulesAtFullRateHoldEveryCounterValueOnceInOneFile) {
    std::string sim;
    for (int id = 0; id < 16; ++id) {
        sim += (id == 0 ? "" : ";") + std::string("id=") + std::to_string(id) +
               ",ch0=counter,ch1=counter,rate=" + std::to_string(FULL_RATE);
    }
    const std::string path = OnMemoryFileSystem(TestFile("sixteen.h5"));
    const int frames = FULL_RATE / 2;
    const auto r = RunTool({"acquire", "--all", "--samples", std::to_string(frames), "-q",
                            "--output", path},
                           sim);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    {
        Hdf5Reader reader(path);
        ASSERT_TRUE(reader.Open());
        for (int id = 0; id < 16; ++id) {
            const std::string group = quelbrin_tool::Hdf5ModuleGroup(id);
            for (const char* channel : {"/ch0", "/ch1"}) {
                const auto samples = reader.Samples(group + channel);
                EXPECT_EQ(samples.size(), static_cast<std::size_t>(frames)) << group << channel;
                EXPECT_TRUE(IsCounter(samples)) << group << channel;
            }
            EXPECT_EQ(reader.Scalar<int8_t>(group, "complete", H5T_NATIVE_INT8), 1) << group;
            EXPECT_EQ(reader.Scalar<int8_t>(group, "data_lost", H5T_NATIVE_INT8), 0) << group;
            EXPECT_EQ(reader.Text(group, "stop_reason"), "samples") << group;
            const std::string meta = reader.Text(group, "metadata");
            EXPECT_NE(meta.find("\"group\":{\"modules\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"),
                      std::string::npos)
                << meta;
            EXPECT_TRUE(reader.LossRows(group).empty()) << group;
        }
    }
    std::filesystem::remove(path);
}

// What a full disk leaves of a capture of module 3.
struct FullDiskCapture {
    RunResult run;
    std::vector<uint16_t> ch0;
    std::vector<uint16_t> ch1;
};

// Runs `args` with the output limited to 3 MiB and checks what every full disk must leave:
// exit 5 with the tool's own message and none of HDF5's, a file that holds only samples
// that were written (a counter on channel 0, both channels to the same length), and the
// attributes and message stating that length and that the capture is not complete.
void CaptureOnAFullDisk(const std::vector<std::string>& args, const std::string& sim,
                        const std::string& path, FullDiskCapture& out) {
    const auto run = RunToolWithFileLimit(args, sim, 3 << 20);
    ASSERT_TRUE(run.has_value());
    out.run = *run;
    const auto& r = out.run;
    ASSERT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(r.err.find("HDF5"), std::string::npos) << "HDF5's own diagnostics: " << r.err;
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    out.ch0 = reader.Samples("/modules/03/ch0");
    out.ch1 = reader.Samples("/modules/03/ch1");
    EXPECT_GT(out.ch0.size(), 100000u);
    EXPECT_EQ(out.ch0.size(), out.ch1.size());
    EXPECT_TRUE(IsCounter(out.ch0));
    EXPECT_EQ(reader.Scalar<int64_t>("/modules/03", "samples_per_channel", H5T_NATIVE_INT64),
              static_cast<int64_t>(out.ch0.size()));
    EXPECT_EQ(reader.Scalar<int8_t>("/modules/03", "complete", H5T_NATIVE_INT8), 0);
    EXPECT_NE(r.err.find(std::to_string(out.ch0.size()) + " samples per channel were written"),
              std::string::npos)
        << r.err;
}

// A full disk (here a file size limit) ends the capture with exit 5 and one message, and a
// file that holds only samples that were written: every channel to the same length, which
// the attributes state with why the file ends there.
TEST(ToolCapture, AFullDiskLeavesOnlyWrittenSamplesAndSaysWhereTheyEnd) {
    const std::string path = TestFile("full.h5");
#if defined(QUELBRIN_SANITIZED)
    const std::string sim = "id=3,ch0=counter,ch1=counter";
#else
    const std::string sim = "id=3,ch0=counter,ch1=counter,rate=400000";
#endif
    FullDiskCapture c;
    ASSERT_NO_FATAL_FAILURE(CaptureOnAFullDisk(
        {"acquire", "--samples", "5000000", "--json", "--output", path}, sim, path, c));
    EXPECT_TRUE(IsCounter(c.ch1));
    Hdf5Reader reader(path);
    ASSERT_TRUE(reader.Open());
    EXPECT_EQ(reader.Text("/modules/03", "stop_reason"), "output_failed");
    EXPECT_EQ(reader.Text("/modules/03", "error"), "cannot write " + path + ": File too large");
    EXPECT_NE(c.run.out.find("\"samples_per_channel\":" + std::to_string(c.ch0.size())),
              std::string::npos)
        << c.run.out;
}

TEST(ToolCapture, AFileThatCannotBeMadeEndsWithExit5AndNoModuleStarted) {
    const std::string path = TestFile("missing-folder") + "/capture.h5";
    const auto r = RunTool({"acquire", "--samples", "10", "--output", path}, COUNTERS);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
}

// The same compressed: chunks come from the compressing threads and meet the full disk
// when the capture's thread writes them; the file still ends where every channel holds
// samples, and says so.
TEST(ToolCapture, AFullDiskWhileCompressingLeavesOnlyWrittenChunks) {
    const std::string path = TestFile("full-compressed.h5");
    FullDiskCapture c;
    ASSERT_NO_FATAL_FAILURE(
        CaptureOnAFullDisk({"acquire", "--samples", "5000000", "--compress", "--output", path},
                           "id=3,ch0=counter,ch1=noise:20000,rate=400000", path, c));
}

} // namespace
} // namespace tool_test
