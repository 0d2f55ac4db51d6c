#include "event_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "errors.h"
#include "joined_sink.h"

namespace quelbrin_tool {

struct EventSink::Open {
    std::unique_ptr<Sink> sink;
    EventInfo info;
    uint64_t end = 0;      // the window's end: the first frame after it
    uint64_t written = 0;  // frames handed to the file
    // The module's snapshot last seen, and the event's own view of it.
    std::shared_ptr<const ModuleMetadata> from;
    std::shared_ptr<const ModuleMetadata> view;
    uint64_t viewEdges = 0;
    // The edges since the file last took its frames for sure (its last flush), and the
    // count and last edge before them: a file that fails keeps only the edges it holds.
    std::vector<uint64_t> unsure;
    uint64_t sureEdges = 1;
    uint64_t sureLast = 0;
};

namespace {

uint64_t SpanFrames(const EventSpan& span, double rate) {
    return static_cast<uint64_t>(std::llround(*span.seconds * rate));
}

std::string RateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

}  // namespace

EventSink::EventSink(const ModulePlan& plan, EventOptions options, std::string name,
                     EventFileMaker make)
    : plan_(plan), options_(std::move(options)), name_(std::move(name)), make_(std::move(make)) {
    auto initial = std::make_shared<ModuleMetadata>();
    initial->plan = plan_;
    last_ = initial;
}

EventSink::~EventSink() = default;

void EventSink::BeforeStart(const ModulePlan& plan, const std::optional<double>& kitRate) {
    const std::optional<double> rate = plan.declaredRate ? plan.declaredRate : kitRate;
    const std::string who = "module " + std::to_string(plan.id) + ": ";
    for (EventSpan* span : {&options_.pre, &options_.post}) {
        if (span->frames || !span->seconds) {
            continue;
        }
        if (!rate) {
            throw UsageError(who + "a window of '" + span->text +
                             "' needs the module's rate before its first sample, and its kit "
                             "does not tell it: give --rate, or the window in samples");
        }
        span->frames = SpanFrames(*span, *rate);
    }
    if (*options_.post.frames == 0) {
        throw UsageError(who + "'" + options_.post.text +
                         "' after the trigger is less than one "
                         "sample at " +
                         RateText(*rate) + " samples per second");
    }
    if (*options_.pre.frames > EVENT_PRE_MAX) {
        throw UsageError(who + "a pre-trigger of '" + options_.pre.text + "' is " +
                         std::to_string(*options_.pre.frames) + " samples, more than the " +
                         std::to_string(EVENT_PRE_MAX) + " one may hold");
    }
}

std::optional<bool> EventSink::Done() const {
    if (!options_.events) {
        return std::nullopt;
    }
    return ended_.load() >= *options_.events;
}

std::optional<std::size_t> EventSink::FirstEdge(const FrameBlock& block, std::size_t from,
                                                std::size_t to) const {
    const uint16_t* s = block.samples[options_.channel].data();
    if (from == 0 && to > 0 && havePrevious_ &&
        Crosses(previous_, s[0], options_.level, options_.edge)) {
        return 0;
    }
    return FindFirstEdge(s, from, to, options_.level, options_.edge);
}

void EventSink::Cut(uint64_t frame) {
    if (frame >= next_) {
        ringCount_ = 0;
        havePrevious_ = false;
    } else {
        ringCount_ = std::min<std::size_t>(ringCount_, static_cast<std::size_t>(next_ - frame));
    }
    earliest_ = std::max(earliest_, frame);
}

void EventSink::Keep(const FrameBlock& block) {
    const std::size_t capacity = ring_[0].size();
    const std::size_t n = block.Frames();
    if (capacity == 0 || n == 0) {
        return;
    }
    // Only the newest `capacity` frames can matter; they go in at most two pieces, around
    // the ring's end.
    std::size_t from = n > capacity ? n - capacity : 0;
    while (from < n) {
        const std::size_t at = (ringHead_ + ringCount_) % capacity;
        const std::size_t piece = std::min(n - from, capacity - at);
        for (int c = 0; c < block.channels; ++c) {
            std::copy_n(block.samples[c].begin() + static_cast<std::ptrdiff_t>(from), piece,
                        ring_[c].begin() + static_cast<std::ptrdiff_t>(at));
        }
        from += piece;
        const std::size_t grown = ringCount_ + piece;
        if (grown > capacity) {
            ringHead_ = (ringHead_ + grown - capacity) % capacity;
        }
        ringCount_ = std::min(grown, capacity);
    }
}

std::shared_ptr<const ModuleMetadata> EventSink::EventMetadata(const ModuleMetadata& meta) const {
    const Open& ev = *open_;
    const uint64_t base = ev.info.firstFrame;
    auto source = std::make_shared<ModuleMetadata>(meta);
    // Rebased as a recording that begins at the event's first frame; a loss at that frame
    // lies before it, one at the window's end after it.
    auto rebased = std::make_shared<ModuleMetadata>(*RebaseMetadata(source, base, name_));
    const uint64_t length = ev.end - base;
    std::vector<LossEvent> inside;
    rebased->overrun = 0;
    for (LossEvent e : rebased->losses) {
        // Only the places inside the window are this event's: just before its frames 1 to
        // length - 1 (RebaseMetadata keeps a recording that begins at 0 as it is, so a gap
        // before the very first frame is left out here).
        e.frame = std::max<uint64_t>(e.frame, 1);
        if (e.frame >= length || e.lastFrame < e.frame) {
            continue;
        }
        e.lastFrame = std::min(e.lastFrame, length - 1);
        if (e.kind == "backlog" && e.sink != name_) {
            continue;  // another sink's: this file has those samples
        }
        if (e.kind == "backlog") {
            e.sink = ev.sink->Name();
        }
        if (e.kind == "overrun" && e.channel >= 0) {
            rebased->overrun |= static_cast<uint8_t>(1u << e.channel);
        }
        inside.push_back(e);
    }
    rebased->losses = std::move(inside);
    rebased->frames = ev.written;
    rebased->event = ev.info;
    return rebased;
}

void EventSink::Pass(const FrameBlock& block, std::size_t from, std::size_t to) {
    if (to <= from) {
        return;
    }
    Open& ev = *open_;
    if (ev.from != block.metadata || ev.viewEdges != ev.info.edges || !ev.view) {
        // Frame counts change with every block; the view keeps the rest.
        ev.from = block.metadata;
        ev.viewEdges = ev.info.edges;
        ev.view = EventMetadata(block.metadata ? *block.metadata : *last_);
    }
    FrameBlock part;
    part.module = block.module;
    part.channels = block.channels;
    part.first = block.first + from - ev.info.firstFrame;
    part.arrival = block.arrival;
    part.metadata = ev.view;
    for (int c = 0; c < block.channels; ++c) {
        part.samples[c].assign(block.samples[c].begin() + static_cast<std::ptrdiff_t>(from),
                               block.samples[c].begin() + static_cast<std::ptrdiff_t>(to));
    }
    ev.sink->Write(part);
    ev.written += to - from;
}

void EventSink::Begin(const FrameBlock& block, std::size_t at) {
    const uint64_t trigger = block.first + at;
    const uint64_t asked = *options_.pre.frames;
    const uint64_t pre = std::min(asked, trigger - std::min(trigger, earliest_));
    auto ev = std::make_unique<Open>();
    ev->info.number = static_cast<int>(kept_.size()) + 1;
    ev->info.channel = options_.channel;
    ev->info.rising = options_.edge == Edge::Rising;
    ev->info.level = options_.level;
    ev->info.triggerFrame = trigger;
    ev->info.firstFrame = trigger - pre;
    ev->info.preAsked = asked;
    ev->info.pre = pre;
    if (pre < asked) {
        ev->info.preShort = earliest_ == 0 ? "start" : "loss";
    }
    ev->info.postAsked = *options_.post.frames;
    ev->info.lastEdgeFrame = trigger;
    ev->sureLast = trigger;
    ev->end = trigger + *options_.post.frames;
    ev->sink = make_(ev->info.number);
    open_ = std::move(ev);
    kept_.push_back(EventRecord{open_->info, open_->sink->Name(), 0, 0});
    // The pre-trigger: the ring's newest frames, then the block's before the edge.
    const std::size_t fromBlock = static_cast<std::size_t>(std::min<uint64_t>(pre, at));
    const std::size_t fromRing = static_cast<std::size_t>(pre - fromBlock);
    if (fromRing > 0) {
        FrameBlock held;
        held.module = block.module;
        held.channels = block.channels;
        held.first = block.first - fromRing;
        held.arrival = block.arrival;
        held.metadata = block.metadata;
        const std::size_t capacity = ring_[0].size();
        for (int c = 0; c < block.channels; ++c) {
            held.samples[c].resize(fromRing);
            for (std::size_t i = 0; i < fromRing; ++i) {
                held.samples[c][i] = ring_[c][(ringHead_ + ringCount_ - fromRing + i) % capacity];
            }
        }
        Pass(held, 0, fromRing);
    }
    Pass(block, at - fromBlock, at);
}

void EventSink::End(const ModuleMetadata& meta, StopReason stop, bool cutShort) {
    Open& ev = *open_;
    ev.info.cutShort = cutShort;
    if (!failure_.empty()) {
        // The file was cut back to what it holds: so are its edges.
        const uint64_t held = ev.info.firstFrame + ev.sink->FramesWritten();
        ev.info.edges = ev.sureEdges;
        ev.info.lastEdgeFrame = ev.sureLast;
        for (const uint64_t f : ev.unsure) {
            if (f < held) {
                ev.info.edges += 1;
                ev.info.lastEdgeFrame = f;
            }
        }
    }
    auto final = std::make_shared<ModuleMetadata>(*EventMetadata(meta));
    final->stop = stop;
    if (!failure_.empty() && final->stop != StopReason::Failed) {
        final->stop = StopReason::OutputFailed;
        final->error = failure_;
    }
    EventRecord& record = kept_.back();
    record.info = ev.info;
    record.losses = final->losses.size();
    RecordingOutcome outcome;
    ModuleOutcome m;
    m.metadata = final;
    outcome.modules.push_back(m);
    std::unique_ptr<Sink> sink = std::move(ev.sink);
    open_.reset();
    ended_.fetch_add(1);
    try {
        sink->Finish(outcome);
    } catch (const ToolError&) {
        record.frames = sink->FramesWritten();
        closedFrames_ += record.frames;
        throw;
    }
    record.frames = sink->FramesWritten();
    closedFrames_ += record.frames;
}

void EventSink::Write(const FrameBlock& block) {
    if (block.module != plan_.id) {
        return;
    }
    if (!options_.pre.frames || !options_.post.frames) {
        throw ToolError(EXIT_INTERNAL, "internal error: " + name_ +
                                           " was given samples before its window was known");
    }
    if (ring_[0].size() != *options_.pre.frames) {
        for (int c = 0; c < plan_.channels; ++c) {
            ring_[c].assign(static_cast<std::size_t>(*options_.pre.frames), 0);
        }
    }
    try {
        if (block.metadata) {
            last_ = block.metadata;
            for (; lossesSeen_ < block.metadata->losses.size(); ++lossesSeen_) {
                const LossEvent& e = block.metadata->losses[lossesSeen_];
                if (e.kind != "backlog" || e.sink == name_) {
                    // The gap may lie before any frame up to its last place: what follows
                    // that is whole for sure.
                    Cut(std::max(e.frame, e.lastFrame));
                }
            }
        }
        if (block.first > next_) {
            // This sink's own blocks were dropped before this one.
            Cut(block.first);
            next_ = block.first;
        }
        if (open_ && block.first >= open_->end) {
            End(*last_, StopReason::Frames, false);  // its window passed in the gap
        }
        const std::size_t n = block.Frames();
        std::size_t pos = 0;   // the first frame of the block not yet handed to an event
        std::size_t scan = 0;  // the first frame not yet judged for an edge
        while (pos < n) {
            if (open_) {
                // Every edge inside the window moves its end; the block's frames up to the
                // end go to the event's file in one piece.
                uint64_t end = open_->end;
                std::size_t limit = 0;
                for (;;) {
                    limit = static_cast<std::size_t>(std::min<uint64_t>(n, end - block.first));
                    const auto edge = FirstEdge(block, scan, limit);
                    if (!edge) {
                        break;
                    }
                    const uint64_t frame = block.first + *edge;
                    open_->unsure.push_back(frame);
                    open_->info.edges += 1;
                    open_->info.lastEdgeFrame = frame;
                    end = frame + *options_.post.frames;
                    scan = *edge + 1;
                }
                open_->end = end;
                Pass(block, pos, limit);
                pos = scan = limit;
                if (block.first + pos == end) {
                    End(*last_, StopReason::Frames, false);
                }
                continue;
            }
            if (options_.events && kept_.size() >= *options_.events) {
                break;
            }
            const auto edge = FirstEdge(block, scan, n);
            if (!edge) {
                break;
            }
            Begin(block, *edge);
            pos = *edge;
            scan = *edge + 1;
        }
        Keep(block);
        if (n > 0) {
            previous_ = block.samples[options_.channel][n - 1];
            havePrevious_ = true;
        }
        next_ = block.first + n;
    } catch (const ToolError& e) {
        if (failure_.empty()) {
            failure_ = e.what();
        }
        throw;
    }
}

void EventSink::Flush() {
    if (open_) {
        try {
            open_->sink->Flush();
            open_->sureEdges = open_->info.edges;
            open_->sureLast = open_->info.lastEdgeFrame;
            open_->unsure.clear();
        } catch (const ToolError& e) {
            if (failure_.empty()) {
                failure_ = e.what();
            }
            throw;
        }
    }
}

void EventSink::Finish(const RecordingOutcome& outcome) {
    if (!open_) {
        return;
    }
    std::shared_ptr<const ModuleMetadata> final = last_;
    for (const auto& m : outcome.modules) {
        if (m.metadata && m.metadata->plan.id == plan_.id) {
            final = m.metadata;
        }
    }
    // The recording ended inside the window: the file holds what came.
    End(*final, final->stop, true);
}

uint64_t EventSink::FramesWritten() const {
    return closedFrames_ + (open_ ? open_->sink->FramesWritten() : 0);
}

std::optional<uint64_t> EventSink::FramesWrittenOf(int module) const {
    return module == plan_.id ? std::optional<uint64_t>(FramesWritten()) : std::nullopt;
}

std::vector<std::string> EventSink::Notes() const {
    if (kept_.empty()) {
        return {"no event: no file was written"};
    }
    if (kept_.size() == 1) {
        return {"1 event: " + kept_.front().file};
    }
    return {std::to_string(kept_.size()) + " events: " + kept_.front().file + " to " +
            kept_.back().file};
}

}  // namespace quelbrin_tool
