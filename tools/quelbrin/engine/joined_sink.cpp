#include "joined_sink.h"

#include "errors.h"

namespace quelbrin_tool {

JoinedSink::JoinedSink(std::unique_ptr<Sink> inner, std::shared_ptr<const SinkLane> lane,
                       std::optional<JoinedLabels> labels)
    : inner_(std::move(inner)), lane_(std::move(lane)), labels_(std::move(labels)) {}

std::shared_ptr<const ModuleMetadata> JoinedSink::Rebased(
    const std::shared_ptr<const ModuleMetadata>& meta, uint64_t base) const {
    auto rebased = RebaseMetadata(meta, base, Name());
    if (!rebased || !labels_) {
        return rebased;
    }
    auto m = std::make_shared<ModuleMetadata>(*rebased);
    m->plan.calibration = labels_->calibration;
    m->plan.notes = labels_->notes;
    return m;
}

std::shared_ptr<const ModuleMetadata> RebaseMetadata(
    const std::shared_ptr<const ModuleMetadata>& meta, uint64_t base, const std::string& sink) {
    if (!meta) {
        return meta;
    }
    if (base == SinkLane::NOT_YET) {
        base = meta->frames; // offered nothing yet: its recording begins now
    }
    if (base == 0) {
        return meta; // joined before the first frame: the recording is its own
    }
    auto m = std::make_shared<ModuleMetadata>(*meta);
    m->frames -= std::min(m->frames, base);
    m->losses.clear();
    m->overrun = 0;
    for (LossEvent e : meta->losses) {
        // A loss at the join lies before the first frame offered, unless it is that
        // frame's own refusal by this sink.
        const bool own = e.kind == "backlog" && e.sink == sink;
        if (e.lastFrame < base || (e.lastFrame == base && !own)) {
            continue;
        }
        // A gap that may lie on either side of the join: only the places after it are
        // this recording's.
        if (e.frame < base || (e.frame == base && !own)) {
            e.frame = base + 1;
        }
        e.frame -= base;
        e.lastFrame -= base;
        if (e.kind == "overrun" && e.channel >= 0) {
            m->overrun |= static_cast<uint8_t>(1u << e.channel);
        }
        m->losses.push_back(e);
    }
    if (m->startUtc && m->startMonotonic) {
        if (m->rate.value > 0) {
            const double late = static_cast<double>(base) / m->rate.value;
            m->startUtc = *m->startUtc + std::chrono::duration_cast<SystemClock::duration>(
                                             std::chrono::duration<double>(late));
            m->startMonotonic = *m->startMonotonic + late;
        }
    }
    return m;
}

void JoinedSink::Write(const FrameBlock& block) {
    given_.fetch_add(block.Frames());
    try {
        Pass(block);
    } catch (const ToolError& e) {
        failure = e.what();
        throw;
    }
}

void JoinedSink::Flush() {
    try {
        inner_->Flush();
    } catch (const ToolError& e) {
        failure = e.what();
        throw;
    }
}

void JoinedSink::Pass(const FrameBlock& block) {
    const uint64_t base = lane_->JoinedAt(block.module);
    if (base == 0 || base == SinkLane::NOT_YET) {
        // Joined at the start: nothing to move.
        inner_->Write(block);
        return;
    }
    auto& cached = cache_[block.module];
    if (cached.first != block.metadata) {
        cached = {block.metadata, Rebased(block.metadata, base)};
    }
    FrameBlock moved;
    moved.module = block.module;
    moved.channels = block.channels;
    moved.first = block.first - base;
    moved.arrival = block.arrival;
    moved.metadata = cached.second;
    for (int c = 0; c < block.channels; ++c) {
        moved.samples[c] = block.samples[c];
    }
    inner_->Write(moved);
}

void JoinedSink::Finish(const RecordingOutcome& outcome) {
    RecordingOutcome moved = outcome;
    for (auto& m : moved.modules) {
        if (!m.metadata) {
            continue;
        }
        m.metadata = Rebased(m.metadata, JoinedAt(m.metadata->plan.id));
        if (!failure.empty() && m.metadata->stop != StopReason::Failed) {
            // For this sink the recording ended where its output failed.
            auto ended = std::make_shared<ModuleMetadata>(*m.metadata);
            ended->stop = StopReason::OutputFailed;
            ended->error = failure;
            m.metadata = std::move(ended);
        }
    }
    inner_->Finish(moved);
}

} // namespace quelbrin_tool
