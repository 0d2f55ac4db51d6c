// A triggered recording over a source of the test's own, where losses come exactly where
// the test puts them: a loss inside an event's window is recorded on that event and on no
// other, a loss shortly before an edge shortens that event's pre-trigger (and says why),
// and a step across a loss is no edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captures.h"
#include "event_sink.h"
#include "file_sink.h"
#include "recording.h"
#include "source.h"
#include "tool_runner.h"

namespace tool_test {
namespace {

using namespace quelbrin_tool;
using Json = nlohmann::json;

// Channel 0 low, high from each rise for 50 frames, and high for good from STEP on; channel
// 1 counts the module's samples, lost ones included, so a loss shows as a jump. Frames come
// in blocks of 100; before each loss the source waits until the drain has looked, so that
// the loss reaches the sinks at its own frame.
class LossySource : public Source {
public:
    static constexpr uint64_t END = 6000;
    static constexpr uint64_t STEP = 5000;
    static constexpr uint64_t LOST = 500;  // samples per loss
    const std::vector<uint64_t> rises = {1000, 4000};
    const std::vector<uint64_t> losses = {1300, 3900, STEP};

    int Module() const override { return 2; }
    int Channels() const override { return 2; }
    Moment Begin() override { return Moment::Now(); }
    void Read(uint64_t limit, SourceRead& read) override {
        if (sent_ < losses.size() && given_ == losses[sent_]) {
            return;  // until Look has placed the loss
        }
        uint64_t n = std::min<uint64_t>(100, std::min(limit, END) - std::min(limit, given_));
        if (sent_ < losses.size()) {
            n = std::min(n, losses[sent_] - given_);
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t frame = given_ + i;
            const bool high =
                frame >= STEP || std::any_of(rises.begin(), rises.end(), [frame](uint64_t r) {
                    return frame >= r && frame < r + 50;
                });
            read.frames[0].push_back(high ? 50000 : 10000);
            read.frames[1].push_back(static_cast<uint16_t>(frame + LOST * sent_));
        }
        given_ += n;
        read.taken = 2 * n;
    }
    SourceLook Look(uint64_t framesGiven) override {
        SourceLook look;
        look.state = given_ < END ? ModuleState::Acquiring : ModuleState::Idle;
        if (sent_ < losses.size() && framesGiven == losses[sent_] && given_ == framesGiven) {
            LossEvent e;
            e.channel = 0;
            e.frame = framesGiven;
            e.kind = "overrun";
            e.samples = LOST;
            look.losses.push_back(e);
            ++sent_;
        }
        return look;
    }
    std::optional<SourceFault> Stop() override { return std::nullopt; }
    uint64_t Unpaired(int) const override { return 0; }

private:
    uint64_t given_ = 0;
    std::size_t sent_ = 0;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(EventSinkTest, ALossIsRecordedOnTheEventWhoseWindowHoldsItAndCutsThePreTrigger) {
    ModulePlan plan;
    plan.id = 2;
    plan.frames = LossySource::END;
    std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> modules;
    modules.emplace_back(plan, std::make_unique<LossySource>());
    Recording recording(std::move(modules));
    EventOptions options;
    options.level = 30000;
    options.pre.frames = 300;
    options.post.frames = 500;
    const std::string base = TestFile("lossy.raw");
    for (int e = 1; e <= 3; ++e) {
        std::remove(EventPath(base, e).c_str());
    }
    auto sink = std::make_unique<EventSink>(plan, options, "lossy-eNNNN.raw", [&](int number) {
        FileSinkOptions file;
        file.format = Format::Raw;
        file.path = EventPath(base, number);
        return std::make_unique<FileSink>(plan, file);
    });
    const EventSink* events = sink.get();
    recording.AddSink(std::move(sink));
    const RecordingOutcome outcome = recording.Run();

    ASSERT_EQ(outcome.modules.size(), 1u);
    EXPECT_EQ(outcome.modules[0].metadata->losses.size(), 3u);
    ASSERT_EQ(events->Events().size(), 2u) << "the step across the loss at 5000 is an edge";
    EXPECT_FALSE(FileExists(EventPath(base, 3)));

    // The first event's window, 700 to 1,499, holds the loss at 1,300: at its sample 600.
    const Json first = Json::parse(ReadAll(EventPath(base, 1) + ".json"));
    EXPECT_EQ(first["event"]["trigger_frame"], 1000);
    EXPECT_EQ(first["event"]["pre_samples"], 300);
    EXPECT_EQ(first["data_lost"], true);
    ASSERT_EQ(first["losses"].size(), 1u) << first.dump();
    EXPECT_EQ(first["losses"][0]["frame"], 600);
    EXPECT_EQ(first["losses"][0]["kind"], "overrun");
    EXPECT_EQ(first["overrun"][0], true);
    Capture one;
    ASSERT_TRUE(ParseRaw(ReadAll(EventPath(base, 1)), 2, one));
    ASSERT_EQ(one.Frames(), 800u);
    EXPECT_EQ(one.samples[1][599], 1299u);
    EXPECT_EQ(one.samples[1][600], 1300u + LossySource::LOST) << "the gap is not at the loss";

    // The second: the loss at 3,900 leaves 100 frames before the edge at 4,000, and lies
    // before its first frame, so it holds none.
    const Json second = Json::parse(ReadAll(EventPath(base, 2) + ".json"));
    EXPECT_EQ(second["event"]["trigger_frame"], 4000);
    EXPECT_EQ(second["event"]["first_frame"], 3900);
    EXPECT_EQ(second["event"]["pre_samples"], 100);
    EXPECT_EQ(second["event"]["pre_short"], "loss");
    EXPECT_EQ(second["data_lost"], false);
    EXPECT_TRUE(second["losses"].empty());
    Capture two;
    ASSERT_TRUE(ParseRaw(ReadAll(EventPath(base, 2)), 2, two));
    ASSERT_EQ(two.Frames(), 600u);
    for (std::size_t i = 0; i < two.Frames(); ++i) {
        ASSERT_EQ(two.samples[1][i], 3900 + 2 * LossySource::LOST + i)
            << "the pre-trigger spans the loss, at sample " << i;
    }
    EXPECT_EQ(two.samples[0][100], 50000u);
}

}  // namespace
}  // namespace tool_test
