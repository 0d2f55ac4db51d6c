// A sink that joined a recording already running (the live view's Record): it sees the
// recording as if it had begun where the sink joined. Frame indices, the metadata's frame
// count, its losses and its start are moved back by the frames that came before, and
// losses from before the join are left out, so that a capture made this way reads exactly
// like one the command line makes. A failure of the sink ends only the sink, and its
// metadata says its output failed.
#ifndef QUELBRIN_TOOL_JOINED_SINK_H
#define QUELBRIN_TOOL_JOINED_SINK_H

#include <atomic>
#include <map>
#include <memory>

#include "capture_model.h"
#include "recording.h"
#include "sink_lanes.h"

namespace quelbrin_tool {

// A module's metadata as a recording that begins at frame `base` sees it; `sink` names the
// sink whose own refusals at `base` still belong to it. SinkLane::NOT_YET: at its end.
std::shared_ptr<const ModuleMetadata> RebaseMetadata(
    const std::shared_ptr<const ModuleMetadata>& meta, uint64_t base, const std::string& sink);

class JoinedSink : public Sink {
public:
    // `lane` is the sink's queue in the recording: it tells where each module joined.
    // With `labels`, the capture carries those instead of the recording's (a calibration
    // set and a note given while the acquisition ran).
    JoinedSink(std::unique_ptr<Sink> inner, std::shared_ptr<const SinkLane> lane,
               std::optional<JoinedLabels> labels = std::nullopt);

    std::string Name() const override { return inner_->Name(); }
    void Write(const FrameBlock& block) override;
    // From any thread: the frames it has been given, and those its queue had to refuse.
    uint64_t FramesGiven() const { return given_.load(); }
    uint64_t FramesRefused() const { return lane_->dropped.load(); }
    void Flush() override;
    void Finish(const RecordingOutcome& outcome) override;
    void Abandon() override { inner_->Abandon(); }
    uint64_t FramesWritten() const override { return inner_->FramesWritten(); }
    std::optional<uint64_t> FramesWrittenOf(int module) const override {
        return inner_->FramesWrittenOf(module);
    }
    std::vector<std::string> Notes() const override { return inner_->Notes(); }
    bool Takes(int module) const override { return inner_->Takes(module); }
    bool DropsAreLoss() const override { return inner_->DropsAreLoss(); }
    bool EndsOnFailure() const override { return false; }

    // From any thread: the frame of `module` where it joined; SinkLane::NOT_YET before
    // it was offered any.
    uint64_t JoinedAt(int module) const { return lane_->JoinedAt(module); }

private:
    void Pass(const FrameBlock& block);
    // RebaseMetadata, with this capture's own labels.
    std::shared_ptr<const ModuleMetadata> Rebased(
        const std::shared_ptr<const ModuleMetadata>& meta, uint64_t base) const;

    std::unique_ptr<Sink> inner_;
    std::shared_ptr<const SinkLane> lane_;
    const std::optional<JoinedLabels> labels_;
    std::atomic<uint64_t> given_{0};
    std::string failure; // the inner sink's first failure, on the sink's thread
    // The last snapshot rebased, per module: snapshots change far less often than blocks.
    std::map<int, std::pair<std::shared_ptr<const ModuleMetadata>,
                            std::shared_ptr<const ModuleMetadata>>> cache_;
};

} // namespace quelbrin_tool

#endif
