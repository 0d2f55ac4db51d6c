// The recording engine in this process, over the simulated kit, where a test can pull a
// module out in the middle: the unplugged module's part ends with its loss recorded, the
// other modules go on to the end, and the verdict is data lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "captures.h"
#include "file_sink.h"
#include "joined_sink.h"
#include "source.h"
#include "recording.h"
#include "sim_fixture.h"
#include "statistics.h"
#include "tool_runner.h"
#include "verdict.h"
#ifdef QUELBRIN_TOOL_HDF5
#include <hdf5.h>

#include "hdf5_sink.h"
#endif

namespace tool_test {
namespace {

using namespace quelbrin_tool;


// Runs recordings inside the test process and compares three accounts of each one: the outcome Run
// returns, the files the sinks wrote and the metadata beside them. Frames go from a source through
// the recording to its sinks, either from simulated modules or from a scripted source whose losses
// lie at known frames. The samples are counters, so a missing, repeated or shifted frame shows in
// its value. Sinks are added before Run, while Attach also takes one during it. Run blocks until
// the recording ends, so a test interferes through its progress callback or from a second thread.
class RecordingTest : public quelbrin_test::SimTest {};

TEST_F(RecordingTest, AnUnpluggedModuleEndsItsPartWithItsLossAndTheOthersGoOn) {
    constexpr uint64_t FRAMES = 60000; // 0.6 s at 100,000 samples per second
    const int ids[] = {0, 3, 5};
    int32_t handles[3] = {};
    for (int i = 0; i < 3; ++i) {
        handles[i] = Plug(quelbrin_test::ModuleConfig(static_cast<uint32_t>(ids[i]), 100000));
    }
    Load();
    std::vector<ModulePlan> plans;
    for (const int id : ids) {
        ModulePlan plan;
        plan.id = id;
        plan.frames = FRAMES;
        plans.push_back(plan);
    }
    // Raw captures need a file for each module, whose name ModulePath derives from the common
    // path, and so a sink for each plan; the HDF5 sink takes all plans into one file.
    const std::string path = TestFile("unplugged.raw");
    Recording recording(plans);
    for (const auto& plan : plans) {
        FileSinkOptions options;
        options.path = ModulePath(path, plan.id);
        options.format = Format::Raw;
        recording.AddSink(std::make_unique<FileSink>(plan, options));
    }
#ifdef QUELBRIN_TOOL_HDF5
    const std::string h5 = TestFile("unplugged.h5");
    recording.AddSink(std::make_unique<Hdf5Sink>(plans, Hdf5SinkOptions{h5, false}));
#endif
    // The callback comes repeatedly during the run, and the flag keeps the unplug to a single
    // time.
    bool unplugged = false;
    const RecordingOutcome outcome = recording.Run([&](const RecordingProgress& now) {
        // Module 3 goes once it has delivered a little.
        if (!unplugged && now.modules[1].frames >= FRAMES / 6) {
            EXPECT_EQ(qsim_unplug(handles[1]), 0);
            unplugged = true;
        }
    });
    // If the callback never saw the threshold, nothing was unplugged and the checks below would
    // say nothing about a loss.
    ASSERT_TRUE(unplugged);
    ASSERT_EQ(outcome.modules.size(), 3u);

    const ModuleMetadata& gone = *outcome.modules[1].metadata;
    EXPECT_EQ(gone.stop, StopReason::Failed);
    EXPECT_FALSE(gone.error.empty());
    ASSERT_FALSE(gone.losses.empty());
    EXPECT_EQ(gone.losses.back().kind, "failed");
    // Frames count from 0, so a loss placed at the frame count lies directly after the last frame
    // delivered.
    EXPECT_EQ(gone.losses.back().frame, gone.frames);
    EXPECT_LT(gone.frames, FRAMES);
    // Indices into the plans, not module IDs: these are modules 0 and 5.
    for (const int i : {0, 2}) {
        const ModuleMetadata& m = *outcome.modules[i].metadata;
        EXPECT_EQ(m.stop, StopReason::Frames) << m.plan.id;
        EXPECT_EQ(m.frames, FRAMES) << m.plan.id;
        EXPECT_TRUE(m.losses.empty()) << m.plan.id;
    }

    // Every file holds what its module delivered, the unplugged one up to its end.
    for (int i = 0; i < 3; ++i) {
        Capture capture;
        ASSERT_TRUE(ParseRaw(ReadFile(ModulePath(path, ids[i])), 2, capture));
        // The length is taken from the metadata, so file and metadata must agree even for the
        // module that was cut off.
        EXPECT_TRUE(HoldsCounter(capture, outcome.modules[i].metadata->frames)) << ids[i];
    }
    const std::string side = ReadFile(ModulePath(path, 3) + ".json");
    EXPECT_NE(side.find("\"stop_reason\":\"failed\""), std::string::npos) << side;
    EXPECT_NE(side.find("\"kind\":\"failed\""), std::string::npos) << side;
    EXPECT_NE(side.find("\"data_lost\":true"), std::string::npos) << side;
#ifdef QUELBRIN_TOOL_HDF5
    const hid_t file = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (int i = 0; i < 3; ++i) {
        const hid_t d = H5Dopen2(file, (Hdf5ModuleGroup(ids[i]) + "/ch0").c_str(), H5P_DEFAULT);
        const hid_t space = H5Dget_space(d);
        // H5Sget_simple_extent_dims writes one value per dimension. A channel's dataset has one,
        // so a single variable is enough; loss_events below has rows and columns and needs an
        // array of two.
        hsize_t size = 0;
        H5Sget_simple_extent_dims(space, &size, nullptr);
        EXPECT_EQ(size, outcome.modules[i].metadata->frames) << ids[i];
        H5Sclose(space);
        H5Dclose(d);
    }
    const hid_t loss = H5Dopen2(file, "/modules/03/loss_events", H5P_DEFAULT);
    const hid_t space = H5Dget_space(loss);
    hsize_t rows[2] = {0, 0};
    H5Sget_simple_extent_dims(space, rows, nullptr);
    EXPECT_EQ(rows[0], 2u) << "one row per channel";
    H5Sclose(space);
    H5Dclose(loss);
    H5Fclose(file);
#endif

    // The exit code says data was lost, and the message names the module.
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(Verdict(outcome, false, messages), EXIT_DATA_LOSS);
    // The flag excuses overruns only, so the verdict must be the same with it set.
    EXPECT_EQ(Verdict(outcome, true, messages), EXIT_DATA_LOSS) << "a failure is no overrun";
    // Both verdicts wrote to this stream. C requires repositioning between writing and reading,
    // and the line read next is the first one of the first verdict.
    std::rewind(messages);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, messages), nullptr);
    EXPECT_NE(std::string(line).find("module 3 failed"), std::string::npos) << line;
    std::fclose(messages);
}

// A look that only asks whether the module is present would find it there again, so the engine has
// to notice the interruption itself. Frames of the new plug must not be joined to those of the old
// one: the part ends at the unplug with exactly one loss.
TEST_F(RecordingTest, AModuleUnpluggedAndPluggedBackAtOnceIsAnUnplugWithItsLoss) {
    constexpr uint64_t FRAMES = 200000; // 2 s at 100,000 samples per second
    // Kept in a variable because the same configuration is used again to plug the module back in.
    const QsimModuleConfig config = quelbrin_test::ModuleConfig(0, 100000);
    const int32_t handle = Plug(config);
    Load();
    ModulePlan plan;
    plan.id = 0;
    plan.frames = FRAMES;
    const std::string path = TestFile("replugged.raw");
    Recording recording({plan});
    FileSinkOptions options;
    options.path = path;
    options.format = Format::Raw;
    recording.AddSink(std::make_unique<FileSink>(plan, options));
    // Serves as flag and result: 0 means not yet done. A failed qsim_plug leaves a value that is
    // not positive, which the assertion after the run catches together with a callback that never
    // acted.
    int32_t replugged = 0;
    const RecordingOutcome outcome = recording.Run([&](const RecordingProgress& now) {
        // Out and back within microseconds, far quicker than the drain looks.
        if (replugged == 0 && now.modules[0].frames >= FRAMES / 10) {
            EXPECT_EQ(qsim_unplug(handle), 0);
            replugged = qsim_plug(&config);
        }
    });
    ASSERT_GT(replugged, 0);
    ASSERT_EQ(outcome.modules.size(), 1u);
    const ModuleMetadata& meta = *outcome.modules[0].metadata;
    EXPECT_EQ(meta.stop, StopReason::Failed) << StopReasonKey(meta.stop);
    EXPECT_NE(meta.error.find("module 0 was unplugged while it acquired"), std::string::npos)
        << meta.error;
    ASSERT_EQ(meta.losses.size(), 1u);
    EXPECT_EQ(meta.losses[0].kind, "failed");
    EXPECT_EQ(meta.losses[0].frame, meta.frames);
    // First and last place are equal because the point of the unplug is known exactly, unlike an
    // overrun that lies somewhere in a range.
    EXPECT_EQ(meta.losses[0].lastFrame, meta.frames);
    EXPECT_LT(meta.frames, FRAMES);
    EXPECT_EQ(outcome.modules[0].errorCode, EXIT_DATA_LOSS);
    Capture capture;
    ASSERT_TRUE(ParseRaw(ReadFile(path), 2, capture));
    EXPECT_TRUE(HoldsCounter(capture, meta.frames));
    std::FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(Verdict(outcome, false, messages), EXIT_DATA_LOSS);
    EXPECT_EQ(Verdict(outcome, true, messages), EXIT_DATA_LOSS) << "an unplug is no overrun";
    std::fclose(messages);
}

// A sink that joins at frame 1,000 sees only the places of a gap that lie in its own
// recording, counted from its first frame.
TEST(JoinedLosses, KeepOnlyThePlacesAfterTheJoin) {
    // The last two fields are compared only when the loss is kept; the other rows fill them with
    // zeros.
    struct Case {
        const char* what;
        LossEvent loss;
        bool kept;
        uint64_t first, last; // rebased, when kept
    };
    auto overrun = [](uint64_t first, uint64_t last) {
        LossEvent e = LossEvent::At(0, first, "overrun");
        e.lastFrame = last;
        e.laterUndetectable = true;
        return e;
    };
    // A backlog is the refusal of one sink, so it carries that sink's name. Placed at the join, it
    // becomes frame 0 of the sink it names and is dropped for every other sink.
    LossEvent own = LossEvent::At(-1, 1000, "backlog");
    own.sink = "late";
    LossEvent other = own;
    other.sink = "another";
    // A loss at frame p lies before p, so an overrun at the join itself precedes the sink's first
    // frame and is not its own. Hence the range 500 to 1,500 is cut to start at 1, not 0, and ends
    // at 1,500 - 1,000 = 500; 1,200 to 1,300 simply moves to 200 to 300.
    const Case cases[] = {
        {"wholly before the join", overrun(200, 900), false, 0, 0},
        {"ending at the join: before its first frame", overrun(200, 1000), false, 0, 0},
        {"across the join", overrun(500, 1500), true, 1, 500},
        {"after the join", overrun(1200, 1300), true, 200, 300},
        {"this sink's own refusal of its first frame", own, true, 0, 0},
        {"another sink's refusal at the join", other, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto meta = std::make_shared<ModuleMetadata>();
        meta->frames = 3000;
        meta->losses.push_back(c.loss);
        const auto rebased = RebaseMetadata(meta, 1000, "late");
        // Must stop the test on a mismatch, since the checks below index the first loss.
        ASSERT_EQ(rebased->losses.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(rebased->losses[0].frame, c.first) << c.what;
            EXPECT_EQ(rebased->losses[0].lastFrame, c.last) << c.what;
            EXPECT_EQ(rebased->overrun, c.loss.kind == "overrun" ? 1 : 0) << c.what;
        }
    }
}

// A source that is not a module of this host: counter frames in blocks of 1,000, losses its
// publisher placed at frames 5,000 and 15,000, and a pause at frame 10,000 until the test
// lets it go on.
class ScriptedSource : public Source {
public:
    explicit ScriptedSource(int key) : key_(key) {}
    int Module() const override { return key_; }
    int Channels() const override { return 2; }
    Moment Begin() override { return Moment::Now(); }
    // At the pause it adds no frames and returns at once, so the recording keeps calling until the
    // test sets released_. The pause is recognised by exactly 10,000 frames given, so a change of
    // the block size must still land on that number.
    void Read(uint64_t limit, SourceRead& read) override {
        if (given_ == 10000 && !released_.load()) {
            reachedPause_ = true;
            return;
        }
        // Both terms are capped by limit before the subtraction, so a limit below what was already
        // given yields 0 instead of wrapping around. With limit 4,500 and 4,000 given, n is 500;
        // at END it is 0.
        const uint64_t n = std::min<uint64_t>(1000, std::min(limit, END) - std::min(limit, given_));
        for (uint64_t i = 0; i < n; ++i) {
            read.frames[0].push_back(static_cast<uint16_t>(given_ + i));
            read.frames[1].push_back(static_cast<uint16_t>(given_ + i));
        }
        given_ += n;
        // Counts samples over both channels, hence two for each frame.
        read.taken = 2 * n;
    }
    // Reports each loss once, at the first look after its place has been passed. That look may
    // come late, so the event carries its own frame and the recording must keep it instead of
    // using the current position.
    SourceLook Look(uint64_t framesGiven) override {
        SourceLook look;
        look.state = given_ < END ? ModuleState::Acquiring : ModuleState::Idle;
        if (framesGiven >= 5000 && !lossSent_) {
            LossEvent e = LossEvent::At(1, 5000, "overrun");
            e.lastFrame = 6000;
            e.laterUndetectable = true;
            look.losses.push_back(e);
            lossSent_ = true;
        }
        if (framesGiven >= 15000 && !lateLossSent_) {
            LossEvent e = LossEvent::At(0, 15000, "overrun");
            e.lastFrame = 15500;
            look.losses.push_back(e);
            lateLossSent_ = true;
        }
        return look;
    }
    std::optional<SourceFault> Stop() override { return std::nullopt; }
    // Both channels get the same number of samples in every read, so none is left without its
    // partner.
    uint64_t Unpaired(int) const override { return 0; }

    // The tests also use this as the plan's frame count, so the recording ends for having its
    // frames. It stays below 65,536, so the 16-bit counter does not wrap and each value equals its
    // frame number.
    static constexpr uint64_t END = 20000;
    // Atomic because the recording's thread and the test's thread share these two flags: the
    // source sets the first for the test, and the test sets the second for the source.
    std::atomic<bool> reachedPause_{false};
    std::atomic<bool> released_{false};

private:
    int key_;
    uint64_t given_ = 0;
    bool lossSent_ = false;
    bool lateLossSent_ = false;
};

// Read as binary so that sample bytes come through unchanged. A file that cannot be opened gives
// an empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Keyed by a device ID, and by a key past them as another host's module has.
TEST(SourceTest, ASourceFromElsewhereFeedsSinksAndOneThatJoinsLateSeesItsOwnRecording) {
    for (const int key : {7, 100}) {
        SCOPED_TRACE("module key " + std::to_string(key));
        ModulePlan plan;
        plan.id = key;
        plan.frames = ScriptedSource::END;
        auto scripted = std::make_unique<ScriptedSource>(key);
        // Ownership moves to the recording; this pointer is for the pause flags and is last used
        // before the thread is joined.
        ScriptedSource* source = scripted.get();
        std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> modules;
        modules.emplace_back(plan, std::move(scripted));
        Recording recording(std::move(modules));
        const std::string whole = TestFile("scripted-whole-" + std::to_string(key) + ".raw");
        const std::string late = TestFile("scripted-late-" + std::to_string(key) + ".raw");
        FileSinkOptions options;
        options.format = Format::Raw;
        options.path = whole;
        recording.AddSink(std::make_unique<FileSink>(plan, options));
        RecordingOutcome outcome;
        // Run blocks, so it gets its own thread. That thread writes outcome, which may be read
        // only after the join.
        std::thread run([&] { outcome = recording.Run(); });
        // At the pause every frame before it has been handed on: the late sink joins there.
        const bool paused = quelbrin_test::WaitFor([&] { return source->reachedPause_.load(); });
        options.path = late;
        // Attached while the source still waits at frame 10,000; releasing it first would leave
        // the frame of the join to chance.
        const bool attached =
            recording.Attach(std::make_unique<FileSink>(plan, options)) != nullptr;
        // The source is released and the thread joined before either result is asserted. A failed
        // assertion leaves the function, and destroying a thread that is still joinable ends the
        // whole process; without the release, Run would not return.
        source->released_ = true;
        run.join();
        ASSERT_TRUE(paused);
        ASSERT_TRUE(attached);

        ASSERT_EQ(outcome.modules.size(), 1u);
        const auto& meta = *outcome.modules[0].metadata;
        EXPECT_EQ(meta.stop, StopReason::Frames);
        EXPECT_EQ(meta.frames, ScriptedSource::END);
        ASSERT_EQ(meta.losses.size(), 2u);
        EXPECT_EQ(meta.losses[0].frame, 5000u) << "the loss moved from where its source put it";
        EXPECT_EQ(meta.losses[0].lastFrame, 6000u);
        ASSERT_EQ(outcome.sinks.size(), 2u);

        Capture all;
        ASSERT_TRUE(ParseRaw(ReadAll(whole), 2, all));
        EXPECT_TRUE(HoldsCounter(all, ScriptedSource::END));
        Capture joined;
        ASSERT_TRUE(ParseRaw(ReadAll(late), 2, joined));
        // The join at 10,000 of 20,000 frames leaves 10,000, and the first and last value together
        // show that they run from 10,000 to 19,999.
        ASSERT_EQ(joined.Frames(), 10000u);
        EXPECT_EQ(joined.samples[0][0], 10000u) << "the late sink does not begin where it joined";
        EXPECT_EQ(joined.samples[1][9999], 19999u);
        // Its metadata: its own frames from 0, the loss after the join at its place there,
        // and none from before it joined.
        const std::string side = ReadAll(late + ".json");
        EXPECT_NE(side.find("\"samples_per_channel\":10000"), std::string::npos) << side;
        EXPECT_NE(side.find("\"first_frame\":0"), std::string::npos) << side;
        // The later loss moves by the join: 15,000 to 15,500 becomes 5,000 to 5,500. The early
        // loss starts at 5,000 in the whole recording, so only last_frame tells the two apart.
        EXPECT_NE(side.find("\"frame\":5000,\"last_frame\":5500"), std::string::npos) << side;
        EXPECT_EQ(side.find("\"last_frame\":6000"), std::string::npos) << side;
        const std::string wholeSide = ReadAll(whole + ".json");
        EXPECT_NE(
            wholeSide.find("\"frame\":5000,\"last_frame\":6000,\"later_undetectable\":true"),
            std::string::npos)
            << wholeSide;
    }
}

// A sink that fails with an exception that is not the tool's own (out of memory).
class ThrowingSink : public Sink {
public:
    std::string Name() const override { return "throwing"; }
    // Fails on the first block. The exception is a standard one, so it reaches the engine's
    // handling of errors outside the tool's own type.
    void Write(const FrameBlock&) override { throw std::bad_alloc(); }
    void Finish(const RecordingOutcome&) override {}
    uint64_t FramesWritten() const override { return 0; }
};

TEST(SourceTest, ASinkThatThrowsAnyExceptionEndsOnlyItself) {
    ModulePlan plan;
    plan.id = 7;
    plan.frames = ScriptedSource::END;
    auto scripted = std::make_unique<ScriptedSource>(7);
    // Released in advance: no second thread is there to end the pause, and Run is called directly.
    scripted->released_ = true;
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> modules;
    modules.emplace_back(plan, std::move(scripted));
    Recording recording(std::move(modules));
    const std::string whole = TestFile("scripted-beside-throwing.raw");
    FileSinkOptions options;
    options.format = Format::Raw;
    options.path = whole;
    recording.AddSink(std::make_unique<FileSink>(plan, options));
    ASSERT_NE(recording.Attach(std::make_unique<ThrowingSink>()), nullptr);
    const RecordingOutcome outcome = recording.Run();

    ASSERT_EQ(outcome.sinks.size(), 2u);
    // Found by name, so the test does not depend on the order in which the outcome lists the
    // sinks.
    const auto throwing = std::find_if(outcome.sinks.begin(), outcome.sinks.end(),
                                       [](const SinkOutcome& s) { return s.name == "throwing"; });
    ASSERT_NE(throwing, outcome.sinks.end());
    EXPECT_TRUE(throwing->failed);
    EXPECT_EQ(throwing->errorCode, EXIT_INTERNAL);
    EXPECT_NE(throwing->error.find("internal error"), std::string::npos) << throwing->error;
    Capture all;
    ASSERT_TRUE(ParseRaw(ReadAll(whole), 2, all));
    EXPECT_TRUE(HoldsCounter(all, ScriptedSource::END)) << "the other sink did not go on";
}

} // namespace
} // namespace tool_test
