// A triggered recording of one module: every edge of one channel through a level (edge.h)
// opens an event, and each event goes to a file of its own, made when it opens: the frames
// of its pre-trigger, kept in a ring while no event is open, then the frames from the edge
// on until its window ends. The sink sees every block in order, so an edge is never missed
// while an event is written.
//
//   - An edge inside an open event's window extends the window to `post` frames from that
//     edge on; the event counts its edges. An edge after the window opens the next event,
//     whose pre-trigger is taken whole even where the event before holds the same frames:
//     each file stands on its own.
//   - The pre-trigger holds only frames that follow each other: after a loss (the module's,
//     or a block this sink had to drop) it begins again, so an edge soon after the start or
//     after a loss has a shorter one, and its metadata says which and why. No edge is seen
//     across a loss.
//   - Each event file reads as a recording of its own that begins at its first frame (as a
//     sink that joined late does, joined_sink.h): frames, losses and the start are its own;
//     ModuleMetadata::event says where it lies in the module's acquisition. A loss inside
//     the window is recorded on that event; losses elsewhere on none.
//   - With an asked number of events it says Done once that many have ended, and the
//     recording ends (StopReason::Events). An event still open when the recording ends is
//     cut short: its file is complete as far as it goes and says so.
#ifndef QUELBRIN_TOOL_EVENT_SINK_H
#define QUELBRIN_TOOL_EVENT_SINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_model.h"
#include "edge.h"

namespace quelbrin_tool {

// Frames a pre-trigger may hold at most: 64 MiB of a module's two channels.
constexpr uint64_t EVENT_PRE_MAX = uint64_t(1) << 24;

// A window's length before or after the trigger: frames, or seconds that become frames at
// the rate known before the start (declared, or the kit's). `text` is as the user gave it.
struct EventSpan {
    std::optional<uint64_t> frames;
    std::optional<double> seconds;
    std::string text;
};

struct EventOptions {
    int channel = 0;
    Edge edge = Edge::Rising;
    uint16_t level = 0;              // counts
    // A level the command line gave in a channel's unit ("1.5V"), which each module's
    // calibration turns into `level` (and, for a scale that falls as counts rise, the edge).
    std::optional<double> unitLevel;
    std::string unit;
    EventSpan pre;                   // before the trigger's frame
    EventSpan post;                  // from the trigger's frame on, at least one frame
    std::optional<uint64_t> events;  // this module's events to keep; nullopt: all until the end
};

// What one event's file holds, for the summary.
struct EventRecord {
    EventInfo info;
    std::string file;
    uint64_t frames = 0;
    std::size_t losses = 0;  // inside its window
};

// Makes the sink that writes event `number` (1, 2, ...), creating its file.
using EventFileMaker = std::function<std::unique_ptr<Sink>(int number)>;

class EventSink : public Sink {
public:
    // `name` stands for the event files (a pattern such as "capture-eNNNN.csv").
    EventSink(const ModulePlan& plan, EventOptions options, std::string name, EventFileMaker make);
    ~EventSink() override;

    std::string Name() const override { return name_; }
    int Module() const { return plan_.id; }
    void Write(const FrameBlock& block) override;
    void Flush() override;
    void Finish(const RecordingOutcome& outcome) override;
    uint64_t FramesWritten() const override;
    std::optional<uint64_t> FramesWrittenOf(int module) const override;
    bool Takes(int module) const override { return module == plan_.id; }
    std::vector<std::string> Notes() const override;
    // Turns a window given in time into frames; refuses one that needs a rate not known yet,
    // or that comes to no frame after the trigger.
    void BeforeStart(const ModulePlan& plan, const std::optional<double>& kitRate) override;
    std::optional<bool> Done() const override;

    // After the recording (or on the sink's thread): the events kept, in order.
    const std::vector<EventRecord>& Events() const { return kept_; }
    const EventOptions& Options() const { return options_; }
    // The windows in frames, once known.
    std::optional<uint64_t> PreFrames() const { return options_.pre.frames; }
    std::optional<uint64_t> PostFrames() const { return options_.post.frames; }

private:
    struct Open;
    // The first edge in samples [from, to) of the block, the one before it judged too.
    std::optional<std::size_t> FirstEdge(const FrameBlock& block, std::size_t from,
                                         std::size_t to) const;
    void Begin(const FrameBlock& block, std::size_t at);
    void Pass(const FrameBlock& block, std::size_t from, std::size_t to);
    void End(const ModuleMetadata& meta, StopReason stop, bool cutShort);
    std::shared_ptr<const ModuleMetadata> EventMetadata(const ModuleMetadata& meta) const;
    // Samples before `frame` are gone: the pre-trigger begins again there.
    void Cut(uint64_t frame);
    void Keep(const FrameBlock& block);

    ModulePlan plan_;
    EventOptions options_;
    std::string name_;
    EventFileMaker make_;
    std::unique_ptr<Open> open_;
    std::vector<EventRecord> kept_;
    std::atomic<uint64_t> ended_{0};
    uint64_t next_ = 0;          // the frame the next block should begin with
    uint64_t earliest_ = 0;      // where a pre-trigger may begin: the start, or a loss
    bool havePrevious_ = false;  // the trigger channel's sample before frame next_
    uint16_t previous_ = 0;
    std::size_t lossesSeen_ = 0;
    std::shared_ptr<const ModuleMetadata> last_;
    std::vector<uint16_t> ring_[2];
    std::size_t ringHead_ = 0;  // where the oldest frame is
    std::size_t ringCount_ = 0;
    uint64_t closedFrames_ = 0;
    std::string failure_;  // an event file's first failure
};

}  // namespace quelbrin_tool

#endif
