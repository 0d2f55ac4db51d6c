#include "module_session.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "errors.h"
#include "kit_control.h"
#include "session.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

constexpr int32_t READ_CHUNK = 65536;        // samples per Quelbrin_Data_Get
constexpr int READS_PER_ROUND = 8;           // per channel, so that a round stays short
constexpr int32_t SMALL_ROUND = 4096;        // below this per channel, pause before the next
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(5);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);
// A module seen idle this long with nothing arriving has ended its acquisition; the
// library's worker fetches what the module still holds within a few of its 1 ms cycles.
constexpr auto ENDED_AFTER = std::chrono::milliseconds(150);
// How late an arrival may be seen after the samples reached the library: one pause of the
// drain and a few cycles of the library's worker. Bounds the rate's measurement.
constexpr double ARRIVAL_UNCERTAINTY = 0.012;
// A measured rate further than this from the declared one is worth a warning.
constexpr double RATE_TOLERANCE = 0.005;
// Samples waiting in a ring this close to its capacity: the ring was full.
constexpr int32_t RING_CAPACITY = 2097152;
constexpr int32_t RING_NEARLY_FULL = RING_CAPACITY - 2 * READ_CHUNK;
constexpr uint8_t STATE_WAITING = 1;
constexpr uint8_t STATE_ACQUIRING = 2;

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

struct ModuleSession::Impl {
    ModuleSession& s;
    const ModulePlan& plan;
    const int16_t id;
    std::vector<int32_t> scratch;
    std::vector<uint16_t> pending[2];
    uint64_t received[2] = {0, 0};
    uint64_t limit;
    uint64_t handedOn = 0;
    uint8_t state = 0;
    bool stateSeen = false;
    uint8_t overrun = 0;
    bool failed = false;
    bool readFailed = false;
    SteadyClock::time_point lastStatus{};
    SteadyClock::time_point lastArrival{};
    SteadyClock::time_point lastProgress{};
    std::optional<SteadyClock::time_point> idleSince;
    // The first arrival and the frames it brought: the rate is measured from there.
    std::optional<SteadyClock::time_point> firstArrival;
    uint64_t firstFrames = 0;
    std::shared_ptr<ModuleMetadata> meta;   // the next snapshot, changed by this thread only
    std::shared_ptr<const ModuleMetadata> published;
    SteadyClock::time_point lastRateUpdate{};

    Impl(ModuleSession& session)
        : s(session), plan(session.plan_), id(static_cast<int16_t>(session.plan_.id)),
          scratch(READ_CHUNK) {
        limit = plan.frames.value_or(UINT64_MAX);
        // A duration at a rate known before the first sample is an exact number of frames.
        const std::optional<double> known = plan.declaredRate ? plan.declaredRate
                                                              : session.kitRate_;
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
        meta->started = session.startMoment_;
        meta->triggered = session.triggerMoment_;
        meta->group = session.group_;
        meta->rate.kit = session.kitRate_;
        if (plan.declaredRate) {
            meta->rate.value = *plan.declaredRate;
            meta->rate.declared = true;
        } else if (session.kitRate_) {
            meta->rate.value = *session.kitRate_;
        }
        Publish();
    }

    void Publish() { published = std::make_shared<const ModuleMetadata>(*meta); }

    void Fail(ExitCode code, const std::string& message) {
        if (!failed) {
            failed = true;
            s.outcome_.errorCode = code;
            meta->stop = StopReason::Failed;
            meta->error = message;
        }
    }

    void Run(const std::atomic<bool>& stop) {
        lastArrival = s.started_;
        Loop(stop);
        if (!failed) {
            PollStatus(); // the last look at the loss flags while the module still acquires
        }
        const uint16_t stopped = Quelbrin_Adc_Stop(id);
        if (stopped != QUELBRIN_ERR_NONE && !failed) {
            Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Adc_Stop", plan.id, stopped));
        }
        if (!readFailed) {
            // After a successful stop the worker has ended and the rings hold all there is;
            // after a failed one they go on filling, so only what waits now is taken.
            while (ReadRound() > 0 && stopped == QUELBRIN_ERR_NONE) {
                HandOn(SteadyClock::now());
            }
            HandOn(SteadyClock::now());
        }
        const std::size_t whole = WholeFrames();
        for (int c = 0; c < plan.channels; ++c) {
            s.outcome_.trimmed[c] = pending[c].size() - whole;
        }
        if (failed && (state == STATE_ACQUIRING || handedOn > 0)) {
            // What the module held when it failed (or was unplugged) is gone: a loss of
            // unknown size after the last frame handed on.
            LossEvent e;
            e.channel = -1;
            e.frame = handedOn;
            e.kind = "failed";
            meta->losses.push_back(e);
        }
        if (meta->stop == StopReason::Running) {
            meta->stop = StopReason::Interrupted;
        }
        if (meta->stop == StopReason::ModuleEnded && plan.moduleCount &&
            handedOn < *plan.moduleCount) {
            for (int c = 0; c < plan.channels; ++c) {
                LossEvent e;
                e.channel = c;
                e.frame = handedOn;
                e.kind = "short_of_count";
                e.samples = *plan.moduleCount - handedOn;
                meta->losses.push_back(e);
            }
        }
        s.outcome_.startConditionSeen = !(handedOn == 0 && stateSeen && state == STATE_WAITING);
        if (!s.outcome_.startConditionSeen &&
            (meta->stop == StopReason::Interrupted || meta->stop == StopReason::Duration ||
             meta->stop == StopReason::Frames)) {
            meta->stop = StopReason::NeverStarted;
        }
        UpdateRate();
        meta->frames = handedOn;
        meta->overrun = overrun;
        if (firstArrival) {
            s.outcome_.seconds = Seconds(lastArrival - *firstArrival);
        }
        s.outcome_.effectiveRate = effectiveRate;
        Publish();
        s.outcome_.metadata = published;
        ShowProgress(SteadyClock::now(), true);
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
            if (!firstArrival && startTimeout && Seconds(now - s.started_) >= *startTimeout) {
                meta->stop = StopReason::NeverStarted;
                return;
            }
            if (plan.throttleMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(plan.throttleMs));
            }
            if (now - lastStatus >= STATUS_INTERVAL) {
                PollStatus();
            }
            const int64_t got = ReadRound();
            const auto after = SteadyClock::now();
            if (got > 0) {
                lastArrival = after;
            }
            HandOn(after);
            if (failed) {
                return;
            }
            if (idleSince && after - *idleSince >= ENDED_AFTER &&
                after - lastArrival >= ENDED_AFTER) {
                meta->stop = StopReason::ModuleEnded;
                return;
            }
            if (after - lastProgress >= PROGRESS_INTERVAL) {
                ShowProgress(after, false);
            }
            if (got < SMALL_ROUND * plan.channels) {
                std::this_thread::sleep_for(IDLE_PAUSE);
            }
        }
    }

    void PollStatus() {
        uint8_t st = 0;
        uint8_t flags = 0;
        const uint16_t rc = Quelbrin_Status_Get(id, &st, &flags);
        lastStatus = SteadyClock::now();
        if (rc != QUELBRIN_ERR_NONE) {
            Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Status_Get", plan.id, rc));
            return;
        }
        state = st;
        stateSeen = true;
        // The module reports overrun only while it acquires; the flags are kept once seen.
        if (st == STATE_ACQUIRING) {
            const uint8_t fresh = static_cast<uint8_t>(flags & 3 & ~overrun);
            if (fresh != 0) {
                int32_t waiting[2] = {0, 0}, fill0 = 0, fill1 = 0;
                Quelbrin_Length(id, &waiting[0], &waiting[1], &fill0, &fill1);
                for (int c = 0; c < plan.channels; ++c) {
                    if ((fresh >> c) & 1) {
                        LossEvent e;
                        e.channel = c;
                        e.frame = handedOn;
                        e.kind = "overrun";
                        e.ringFull = waiting[c] >= RING_NEARLY_FULL;
                        meta->losses.push_back(e);
                    }
                }
                overrun |= fresh;
                meta->overrun = overrun;
                Publish();
            }
        }
        if (st != 0) {
            idleSince.reset();
        } else if (!idleSince) {
            idleSince = lastStatus;
        }
    }

    // Takes what waits in the library's rings, up to what is still wanted; returns how
    // many samples it took over all channels.
    int64_t ReadRound() {
        int64_t total = 0;
        for (int c = 0; c < plan.channels && !readFailed; ++c) {
            for (int k = 0; k < READS_PER_ROUND; ++k) {
                const uint64_t wanted = limit - std::min(limit, received[c]);
                const auto room = static_cast<int32_t>(std::min<uint64_t>(READ_CHUNK, wanted));
                if (room == 0) {
                    break;
                }
                int32_t length = room;
                const uint16_t rc =
                    Quelbrin_Data_Get(id, static_cast<uint8_t>(c), scratch.data(), &length);
                if (rc != QUELBRIN_ERR_NONE) {
                    readFailed = true;
                    Fail(EXIT_DEVICE, DeviceErrorText("Quelbrin_Data_Get", plan.id, rc));
                    break;
                }
                auto& p = pending[c];
                const std::size_t old = p.size();
                p.resize(old + static_cast<std::size_t>(length));
                // Samples are 0 to 65535 by the library's contract.
                std::transform(scratch.begin(), scratch.begin() + length,
                               p.begin() + static_cast<std::ptrdiff_t>(old),
                               [](int32_t v) { return static_cast<uint16_t>(v); });
                received[c] += static_cast<uint64_t>(length);
                total += length;
                if (length < room) {
                    break;
                }
            }
        }
        return total;
    }

    std::size_t WholeFrames() const {
        return plan.channels == 2 ? std::min(pending[0].size(), pending[1].size())
                                  : pending[0].size();
    }

    void UpdateRate() {
        if (!firstArrival) {
            return;
        }
        const double span = Seconds(lastArrival - *firstArrival);
        if (span <= 0 || handedOn <= firstFrames) {
            return;
        }
        const double raw = static_cast<double>(handedOn - firstFrames) / span;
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
        effectiveRate = raw;
    }

    // Hands every whole frame taken so far to the sinks' queues.
    void HandOn(SteadyClock::time_point arrival) {
        const std::size_t frames = WholeFrames();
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
            auto& p = pending[c];
            block->samples[c].assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(frames));
            p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(frames));
        }
        handedOn += frames;
        meta->frames = handedOn;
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
        block->metadata = published;
        std::shared_ptr<const FrameBlock> shared = block;
        for (auto& lane : s.lanes_) {
            if (!lane.queue->Push(shared) && lane.dropsAreLoss) {
                lane.dropped->fetch_add(frames);
                LossEvent e;
                e.channel = -1;
                e.frame = block->first;
                e.kind = "backlog";
                e.samples = frames;
                e.sink = lane.name;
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
        p.channels = plan.channels;
        p.frames = handedOn;
        p.seconds = firstArrival ? Seconds(now - *firstArrival) : 0.0;
        p.rate = effectiveRate;
        if (!final) {
            int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
            if (Quelbrin_Length(id, &w0, &w1, &f0, &f1) == QUELBRIN_ERR_NONE) {
                p.waiting[0] = w0;
                p.waiting[1] = w1;
                p.fill[0] = f0;
                p.fill[1] = f1;
            }
        }
        p.state = state;
        p.overrun = overrun;
        const double rate = meta->rate.value;
        if (limit != UINT64_MAX && rate > 0) {
            p.remaining = static_cast<double>(limit - std::min(limit, handedOn)) /
                          rate;
        } else if (plan.duration) {
            p.remaining = std::max(0.0, *plan.duration - p.seconds);
        }
        std::lock_guard<std::mutex> lock(s.progressMutex_);
        s.progress_ = p;
    }

    double effectiveRate = 0;
};

ModuleSession::ModuleSession(ModulePlan plan, std::vector<SinkLane> lanes)
    : plan_(std::move(plan)), lanes_(std::move(lanes)) {
    progress_.id = plan_.id;
    progress_.channels = plan_.channels;
}

void ModuleSession::ApplySettings() { quelbrin_tool::ApplySettings(plan_.id, plan_.settings); }

void ModuleSession::Start() {
    const auto module = static_cast<int16_t>(plan_.id);
    const uint8_t channelMode = plan_.channels == 1 ? 1 : 0;
    Check("Quelbrin_Adc_Start", plan_.id,
          Quelbrin_Adc_Start(module, plan_.count1, plan_.count2, plan_.option, plan_.countSel,
                             channelMode));
    startMoment_ = Moment::Now();
    started_ = SteadyClock::now();
}

void ModuleSession::Trigger() {
    Check("Quelbrin_Trigger", plan_.id, Quelbrin_Trigger(static_cast<int16_t>(plan_.id)));
    triggerMoment_ = Moment::Now();
}

void ModuleSession::LookUpKitRate() {
    kitRate_ = KitRate(static_cast<uint32_t>(plan_.count1), static_cast<uint32_t>(plan_.count2),
                       plan_.option, plan_.countSel);
}

void ModuleSession::Drain(const std::atomic<bool>& stop) {
    Impl impl(*this);
    impl.Run(stop);
}

ModuleProgress ModuleSession::Progress() const {
    std::lock_guard<std::mutex> lock(progressMutex_);
    return progress_;
}

} // namespace quelbrin_tool
