#include "module_drain.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quelbrin_tool {

namespace {

constexpr std::size_t SMALL_ROUND = 4096; // per channel: below this, pause before the next
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(5);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
// A module seen idle this long with nothing arriving has ended its acquisition; the
// library's worker fetches what the module still holds within a few of its 1 ms cycles.
constexpr auto ENDED_AFTER = std::chrono::milliseconds(150);
// How late an arrival may be seen after the samples reached the library: one pause of the
// drain and a few cycles of the library's worker. Bounds the rate's measurement.
constexpr double ARRIVAL_UNCERTAINTY = 0.012;

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// `value` to the significant digits a relative uncertainty supports (one at least).
double RoundToUncertainty(double value, double uncertainty) {
    if (!(value > 0) || !std::isfinite(value)) {
        return value;
    }
    const int digits = std::max(1, static_cast<int>(std::lround(-std::log10(uncertainty))));
    const double step = std::pow(10.0, std::floor(std::log10(value)) - digits + 1);
    return std::round(value / step) * step;
}

} // namespace

struct ModuleDrain::Impl {
    const ModulePlan plan;
    Source& source;
    const SinkLanes& lanes;
    const DrainStart start;
    ModuleOutcome outcome;
    uint64_t limit = UINT64_MAX;
    uint64_t handedOn = 0;
    ModuleState state = ModuleState::Idle;
    bool stateSeen = false;
    uint8_t overrun = 0;
    bool failed = false;
    SteadyClock::time_point lastStatus{};
    SteadyClock::time_point lastArrival{};
    SteadyClock::time_point lastProgress{};
    std::optional<SteadyClock::time_point> idleSince;
    // The first arrival and the frames it brought: the rate is measured from there.
    std::optional<SteadyClock::time_point> firstArrival;
    uint64_t firstFrames = 0;
    double effectiveRate = 0;
    std::shared_ptr<ModuleMetadata> meta; // the next snapshot, changed by this thread only
    SteadyClock::time_point lastRateUpdate{};
    SourceRead read;
    // Losses seen whose gap lies past every frame handed on so far: added to the metadata
    // once the frames reach them.
    std::vector<LossEvent> ahead;

    mutable std::mutex shared; // guards the two below, read from other threads
    std::shared_ptr<const ModuleMetadata> published;
    ModuleProgress progress;

    Impl(ModulePlan p, Source& s, const SinkLanes& l, DrainStart st)
        : plan(std::move(p)), source(s), lanes(l), start(std::move(st)) {
        limit = plan.frames.value_or(UINT64_MAX);
        // A duration at a rate known before the first sample is an exact number of frames.
        const std::optional<double> known = plan.declaredRate ? plan.declaredRate
                                                              : start.kitRate;
        if (!plan.frames && plan.duration && known) {
            const double frames = std::max(1.0, std::round(*plan.duration * *known));
            limit = static_cast<uint64_t>(frames);
            if (plan.moduleCount) {
                limit = std::min(limit, *plan.moduleCount);
            }
        }
        meta = std::make_shared<ModuleMetadata>();
        meta->plan = plan;
        if (limit != UINT64_MAX) {
            meta->plan.frames = limit;
        }
        meta->started = start.started;
        meta->triggered = start.triggered;
        meta->group = start.group;
        meta->rate.kit = start.kitRate;
        meta->kit = start.kit;
        meta->remote = source.Remote();
        if (plan.declaredRate) {
            meta->rate.value = *plan.declaredRate;
            meta->rate.declared = true;
        } else if (start.kitRate) {
            meta->rate.value = *start.kitRate;
        }
        progress.id = plan.id;
        progress.name = plan.host.empty() ? std::string() : ModuleName(plan);
        progress.channels = plan.channels;
        Publish();
    }

    void Publish() {
        auto snapshot = std::make_shared<const ModuleMetadata>(*meta);
        std::lock_guard<std::mutex> lock(shared);
        published = std::move(snapshot);
    }

    std::shared_ptr<const ModuleMetadata> Published() const {
        std::lock_guard<std::mutex> lock(shared);
        return published;
    }

    void Fail(const SourceFault& fault) {
        if (!failed) {
            failed = true;
            outcome.errorCode = fault.code;
            outcome.unplugged = fault.unplugged;
            meta->stop = StopReason::Failed;
            meta->error = fault.text;
        }
    }

    ModuleOutcome Run(const std::atomic<bool>& stop) {
        lastArrival = start.steady;
        Loop(stop);
        if (!failed) {
            Look(); // the last look at the loss flags while the module still acquires
        }
        const std::optional<SourceFault> stopFault = source.Stop();
        if (stopFault) {
            Fail(*stopFault);
        }
        // After a successful stop the module's samples are all where the source reads
        // them; after a failed one they go on coming, so only what waits now is taken.
        while (ReadRound() > 0 && !stopFault) {
            HandOn(SteadyClock::now());
        }
        HandOn(SteadyClock::now());
        for (auto& e : source.Final()) {
            e.lastFrame = std::max(e.lastFrame, e.frame);
            if (e.frame >= handedOn) {
                ahead.push_back(e);
            } else {
                AddLoss(e);
            }
        }
        for (int c = 0; c < plan.channels; ++c) {
            outcome.trimmed[c] = source.Unpaired(c);
        }
        // A gap that can only lie past the last frame of a recording that had all it asked
        // for is none of its loss; one that ended otherwise lost what followed.
        if (meta->stop != StopReason::Frames && meta->stop != StopReason::Duration) {
            for (const auto& e : ahead) {
                AddLoss(e);
            }
        }
        ahead.clear();
        if (failed && (state == ModuleState::Acquiring || handedOn > 0)) {
            // What the module held when it failed (or was unplugged) is gone: a loss of
            // unknown size after the last frame handed on.
            meta->losses.push_back(LossEvent::At(-1, handedOn, "failed"));
        }
        if (meta->stop == StopReason::Running) {
            meta->stop = StopReason::Interrupted;
        }
        if (meta->stop == StopReason::ModuleEnded && plan.moduleCount &&
            handedOn < *plan.moduleCount) {
            for (int c = 0; c < plan.channels; ++c) {
                LossEvent e = LossEvent::At(c, handedOn, "short_of_count");
                e.samples = *plan.moduleCount - handedOn;
                meta->losses.push_back(e);
            }
        }
        outcome.startConditionSeen =
            !(handedOn == 0 && stateSeen && state == ModuleState::Waiting);
        if (!outcome.startConditionSeen &&
            (meta->stop == StopReason::Interrupted || meta->stop == StopReason::Duration ||
             meta->stop == StopReason::Frames)) {
            meta->stop = StopReason::NeverStarted;
        }
        UpdateRate();
        meta->frames = handedOn;
        meta->overrun = overrun;
        if (firstArrival) {
            outcome.seconds = Seconds(lastArrival - *firstArrival);
        }
        outcome.effectiveRate = effectiveRate;
        Publish();
        outcome.metadata = Published();
        ShowProgress(SteadyClock::now(), true);
        return outcome;
    }

    void Loop(const std::atomic<bool>& stop) {
        const std::optional<double> startTimeout =
            plan.startTimeout ? plan.startTimeout : plan.duration;
        while (!failed) {
            const auto now = SteadyClock::now();
            if (stop.load()) {
                meta->stop = StopReason::Interrupted;
                return;
            }
            if (handedOn >= limit) {
                meta->stop = plan.frames || !plan.duration ? StopReason::Frames
                                                           : StopReason::Duration;
                return;
            }
            if (firstArrival && plan.duration && limit == UINT64_MAX &&
                Seconds(lastArrival - *firstArrival) >= *plan.duration) {
                meta->stop = StopReason::Duration;
                return;
            }
            if (!firstArrival && startTimeout &&
                Seconds(now - start.steady) >= *startTimeout) {
                meta->stop = StopReason::NeverStarted;
                return;
            }
            if (plan.throttleMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(plan.throttleMs));
            }
            if (now - lastStatus >= STATUS_INTERVAL) {
                Look();
            }
            const std::size_t got = ReadRound();
            const auto after = SteadyClock::now();
            if (got > 0) {
                lastArrival = after;
            }
            HandOn(after);
            if (failed) {
                return;
            }
            FixLength();
            if (idleSince && after - *idleSince >= ENDED_AFTER &&
                after - lastArrival >= ENDED_AFTER) {
                meta->stop = StopReason::ModuleEnded;
                return;
            }
            if (after - lastProgress >= PROGRESS_INTERVAL) {
                ShowProgress(after, false);
            }
            if (got < SMALL_ROUND * static_cast<std::size_t>(plan.channels)) {
                std::this_thread::sleep_for(IDLE_PAUSE);
            }
        }
    }

    // A duration at a rate the source carries from its kit or a declaration (a remote
    // module's, known with its first block) is an exact number of frames, as it is when the
    // rate is known before the start.
    void FixLength() {
        if (plan.frames || !plan.duration || limit != UINT64_MAX || handedOn == 0) {
            return;
        }
        const std::optional<RateInfo> carried = source.Rate();
        if (!carried || !(carried->declared || carried->kit) || !(carried->value > 0)) {
            return;
        }
        limit = static_cast<uint64_t>(std::max(1.0, std::round(*plan.duration * carried->value)));
        if (plan.moduleCount) {
            limit = std::min(limit, *plan.moduleCount);
        }
        meta->plan.frames = limit;
        Publish();
    }

    void Look() {
        SourceLook look = source.Look(handedOn);
        lastStatus = SteadyClock::now();
        if (look.fault) {
            Fail(*look.fault);
            return;
        }
        state = look.state;
        stateSeen = true;
        bool added = false;
        for (auto& e : look.losses) {
            e.lastFrame = std::max(e.lastFrame, e.frame); // a source that placed it exactly
            if (e.frame >= handedOn) {
                ahead.push_back(e); // every frame handed on so far is whole
            } else {
                AddLoss(e);
                added = true;
            }
        }
        if (added) {
            Publish();
        }
        if (state != ModuleState::Idle) {
            idleSince.reset();
        } else if (!idleSince) {
            idleSince = lastStatus;
        }
    }

    void AddLoss(const LossEvent& e) {
        if (e.kind == "overrun" && e.channel >= 0) {
            overrun |= static_cast<uint8_t>(1u << e.channel);
        }
        meta->losses.push_back(e);
        meta->overrun = overrun;
    }

    // Adds the losses seen ahead that the frames handed on now reach; returns whether any.
    bool Reached() {
        bool added = false;
        for (auto it = ahead.begin(); it != ahead.end();) {
            if (it->frame < handedOn) {
                AddLoss(*it);
                it = ahead.erase(it);
                added = true;
            } else {
                ++it;
            }
        }
        return added;
    }

    // One read round into `read`; returns how many samples it took over all channels.
    std::size_t ReadRound() {
        read.taken = 0;
        source.Read(limit, read);
        if (read.fault) {
            Fail(*read.fault);
            read.fault.reset();
        }
        return read.taken;
    }

    void UpdateRate() {
        if (meta->remote) {
            meta->remote = source.Remote();
        }
        if (const auto carried = source.Rate()) {
            meta->rate = *carried;
        }
        if (!firstArrival) {
            return;
        }
        const double span = Seconds(lastArrival - *firstArrival);
        if (span <= 0 || handedOn <= firstFrames) {
            return;
        }
        const double raw = static_cast<double>(handedOn - firstFrames) / span;
        effectiveRate = raw;
        if (source.Rate()) {
            return;
        }
        const double uncertainty = 2 * ARRIVAL_UNCERTAINTY / span;
        auto& rate = meta->rate;
        rate.measured = RoundToUncertainty(raw, uncertainty);
        rate.uncertainty = uncertainty;
        if (rate.declared) {
            // The kit's own figure is exact; arrival times only bound the rate, so they are
            // the judge only where the kit cannot tell.
            const double actual = rate.kit ? *rate.kit : raw;
            const double slack = rate.kit ? 0.0 : uncertainty;
            rate.deviates = std::fabs(actual - rate.value) / rate.value > RATE_TOLERANCE + slack;
        } else if (!rate.kit) {
            rate.value = *rate.measured;
        }
    }

    // Hands the whole frames the last rounds brought to the sinks' queues.
    void HandOn(SteadyClock::time_point arrival) {
        const std::size_t frames = read.frames[0].size();
        if (frames == 0) {
            return;
        }
        bool changed = false;
        if (!firstArrival) {
            firstArrival = arrival;
            firstFrames = frames;
            meta->startUtc = SystemClock::now() -
                             std::chrono::duration_cast<SystemClock::duration>(
                                 SteadyClock::now() - arrival);
            meta->startMonotonic = Seconds(arrival.time_since_epoch());
            changed = true;
        }
        auto block = std::make_shared<FrameBlock>();
        block->module = plan.id;
        block->channels = plan.channels;
        block->first = handedOn;
        block->arrival = arrival;
        for (int c = 0; c < plan.channels; ++c) {
            block->samples[c].swap(read.frames[c]);
            read.frames[c].clear();
        }
        handedOn += frames;
        meta->frames = handedOn;
        changed = Reached() || changed;
        if (arrival - lastRateUpdate >= std::chrono::seconds(1)) {
            UpdateRate();
            lastRateUpdate = arrival;
            changed = true;
        }
        if (changed) {
            Publish();
        }
        // Frame counts change every block; the snapshot keeps the rest, which is what
        // the sinks read from it.
        block->metadata = Published();
        std::shared_ptr<const FrameBlock> shared = block;
        for (const auto& lane : lanes.Current()) {
            lane->Offer(plan.id, block->first);
            if (!lane->queue->Push(shared) && lane->dropsAreLoss) {
                lane->dropped.fetch_add(frames);
                LossEvent e = LossEvent::At(-1, block->first, "backlog");
                e.samples = frames;
                e.sink = lane->name;
                AddBacklogLoss(e);
            }
        }
    }

    // Consecutive refusals by one sink make one event.
    void AddBacklogLoss(const LossEvent& e) {
        for (auto it = meta->losses.rbegin(); it != meta->losses.rend(); ++it) {
            if (it->kind == "backlog" && it->sink == e.sink) {
                if (it->frame + it->samples == e.frame) {
                    it->samples += e.samples;
                    Publish();
                    return;
                }
                break;
            }
        }
        meta->losses.push_back(e);
        Publish();
    }

    void ShowProgress(SteadyClock::time_point now, bool final) {
        lastProgress = now;
        ModuleProgress p;
        p.id = plan.id;
        p.name = plan.host.empty() ? std::string() : ModuleName(plan);
        p.channels = plan.channels;
        p.frames = handedOn;
        p.seconds = firstArrival ? Seconds(now - *firstArrival) : 0.0;
        p.rate = effectiveRate;
        if (!final) {
            source.Levels(p.waiting, p.fill);
        }
        p.state = static_cast<uint8_t>(state);
        p.overrun = overrun;
        const double rate = meta->rate.value;
        if (limit != UINT64_MAX && rate > 0) {
            p.remaining = static_cast<double>(limit - std::min(limit, handedOn)) / rate;
        } else if (plan.duration) {
            p.remaining = std::max(0.0, *plan.duration - p.seconds);
        }
        std::lock_guard<std::mutex> lock(shared);
        progress = p;
    }
};

ModuleDrain::ModuleDrain(ModulePlan plan, Source& source, const SinkLanes& lanes,
                         DrainStart start)
    : impl_(std::make_unique<Impl>(std::move(plan), source, lanes, std::move(start))) {}

ModuleDrain::~ModuleDrain() = default;

ModuleOutcome ModuleDrain::Run(const std::atomic<bool>& stop) { return impl_->Run(stop); }

ModuleProgress ModuleDrain::Progress() const {
    std::lock_guard<std::mutex> lock(impl_->shared);
    return impl_->progress;
}

std::shared_ptr<const ModuleMetadata> ModuleDrain::Metadata() const {
    return impl_->Published();
}

} // namespace quelbrin_tool
