#include "hdf5_sink.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include "errors.h"
#include "metadata.h"
#include "output_file.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

// The engine asks for a flush four times a second; each flush writes every channel's
// chunk in progress once more, so the file is brought up to date at most this often:
// a reader still sees every sample within a second.
constexpr auto FLUSH_EVERY = std::chrono::milliseconds(600);

std::string HostName() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// What a module's group says about it; `frames` are the ones in its datasets.
Attributes Describe(const ModuleMetadata& meta, const std::string& file, uint64_t frames,
                    bool complete) {
    const ModulePlan& plan = meta.plan;
    PartDescription part;
    part.format = "hdf5";
    part.encoding = "u16le";
    part.data = file;
    part.frames = frames;
    part.complete = complete;
    if (complete) {
        part.recordingFrames = frames;
    }
    Attributes a = {
        {"module", int64_t{DeviceId(plan)}},
        {"channels", int64_t{plan.channels}},
        {"encoding", std::string("u16")},
        {"rate", meta.rate.value},
        {"rate_source", std::string(RateSourceKey(meta.rate))},
        {"samples_per_channel", static_cast<int64_t>(frames)},
        {"stop_reason", std::string(StopReasonKey(meta.stop))},
        {"data_lost", !meta.losses.empty()},
        {"complete", complete},
        {"metadata", CaptureMetadataJson(meta, part)},
    };
    if (!meta.error.empty()) {
        a.push_back({"error", meta.error}); // why the samples end where they do
    }
    if (meta.event) {
        // A triggered recording's event: where the trigger is in these datasets and in the
        // module's acquisition.
        a.push_back({"event", int64_t{meta.event->number}});
        a.push_back({"trigger_sample", static_cast<int64_t>(meta.event->pre)});
        a.push_back({"trigger_frame", static_cast<int64_t>(meta.event->triggerFrame)});
        a.push_back({"pre_samples", static_cast<int64_t>(meta.event->pre)});
        a.push_back({"cut_short", meta.event->cutShort});
    }
    if (!plan.host.empty()) {
        a.push_back({"host", plan.host});
    }
    if (!plan.notes.notes.empty()) {
        a.push_back({"notes", plan.notes.notes}); // HDF5 has no list of no texts
    }
    if (plan.notes.operatorName) {
        a.push_back({"operator", *plan.notes.operatorName});
    }
    if (meta.startUtc && meta.startMonotonic) {
        a.push_back({"start_utc", UtcText(*meta.startUtc)});
        a.push_back({"start_monotonic", *meta.startMonotonic});
    }
    if (meta.group) {
        a.push_back({"start_call_utc", UtcText(meta.started.utc)});
        a.push_back({"start_call_monotonic", meta.started.monotonic});
        a.push_back({"start_spread", meta.group->startSpread});
        if (meta.triggered && meta.group->triggerSpread) {
            a.push_back({"trigger_call_utc", UtcText(meta.triggered->utc)});
            a.push_back({"trigger_call_monotonic", meta.triggered->monotonic});
            a.push_back({"trigger_spread", *meta.group->triggerSpread});
        }
    }
    return a;
}

// What a channel's dataset says of it: its name, and how its counts become values (for a
// channel without a scale: units "counts", gain 1, offset 0, calibrated false).
std::vector<Attributes> DescribeChannels(const ModulePlan& plan) {
    std::vector<Attributes> channels;
    for (int c = 0; c < plan.channels; ++c) {
        const ChannelCalibration& channel = plan.calibration.channels[c];
        Attributes a;
        if (channel.name) {
            a.push_back({"name", *channel.name});
        }
        const ChannelScale counts{1, 0, "counts", {}, std::nullopt};
        const ChannelScale& scale = channel.scale ? *channel.scale : counts;
        a.push_back({"units", scale.unit});
        a.push_back({"gain", scale.gain});
        a.push_back({"offset", scale.offset});
        a.push_back({"calibrated", channel.scale.has_value()});
        if (!scale.table.empty()) {
            NumberRows table{2, {}};
            for (const auto& p : scale.table) {
                table.values.push_back(p.from);
                table.values.push_back(p.to);
            }
            a.push_back({"table", table});
        }
        if (scale.inputType) {
            a.push_back({"input_type", int64_t{*scale.inputType}});
        }
        channels.push_back(std::move(a));
    }
    return channels;
}

} // namespace

Hdf5Sink::Hdf5Sink(const std::vector<ModulePlan>& plans, Hdf5SinkOptions options)
    : options_(std::move(options)), plans_(plans) {
    for (const auto& plan : plans) {
        Module m;
        m.id = plan.id;
        m.channels = plan.channels;
        modules_.push_back(std::move(m));
    }
    // A file already there is replaced by the first sample, not before: a recording that
    // never starts leaves it as it was.
    if (KeepUntilFirstSample(options_.path)) {
        waiting_ = true;
        return;
    }
    Create();
}

void Hdf5Sink::Create() {
    waiting_ = false;
    Hdf5Layout layout;
    layout.compress = options_.compress;
    capture_ = std::make_unique<Hdf5Capture>(
        options_.path, layout,
        Attributes{{"tool", std::string("quelbrin ") + QUELBRIN_TOOL_VERSION},
                   {"library", std::string(QUELBRIN_VERSION)},
                   {"host", HostName()},
                   {"created", UtcText(SystemClock::now())}});
    for (std::size_t i = 0; i < plans_.size(); ++i) {
        const ModulePlan& plan = plans_[i];
        ModuleMetadata initial;
        initial.plan = plan;
        if (plan.declaredRate) {
            initial.rate.value = *plan.declaredRate;
            initial.rate.declared = true;
        }
        modules_[i].index = capture_->AddModule(
            ModuleTag(plan), plan.channels, Describe(initial, FileNameText(options_.path), 0, false),
            DescribeChannels(plan));
    }
    capture_->Begin();
    lastFlush_ = std::chrono::steady_clock::now();
}

Hdf5Sink::~Hdf5Sink() = default;

Hdf5Sink::Module& Hdf5Sink::Find(int module) {
    for (auto& m : modules_) {
        if (m.id == module) {
            return m;
        }
    }
    throw OutputError("module " + std::to_string(module) + " has no group in " +
                      options_.path);
}

uint64_t Hdf5Sink::DatasetIndex(const Module& m, uint64_t frame) const {
    uint64_t dropped = 0;
    for (const auto& gap : m.gaps) {
        if (gap.first > frame) {
            break;
        }
        dropped = gap.second;
    }
    return frame - std::min(frame, dropped);
}

void Hdf5Sink::TakeLosses(Module& m, const ModuleMetadata& meta) {
    // The gaps of this sink are written where they are found (Write); the losses of the
    // module itself come with its metadata.
    for (; m.lossesSeen < meta.losses.size(); ++m.lossesSeen) {
        const LossEvent& e = meta.losses[m.lossesSeen];
        if (e.kind == "backlog") {
            continue;
        }
        const uint64_t at = DatasetIndex(m, e.frame);
        const uint64_t last = DatasetIndex(m, e.lastFrame);
        for (int c = 0; c < m.channels; ++c) {
            if (e.channel < 0 || e.channel == c) {
                capture_->AddLoss(m.index, c, at, last, e.laterUndetectable);
            }
        }
    }
}

void Hdf5Sink::Write(const FrameBlock& block) {
    if (failed_) {
        return;
    }
    try {
        if (waiting_) {
            if (block.Frames() == 0) {
                return;
            }
            Create();
        }
        Module& m = Find(block.module);
        if (block.first > m.next) {
            // This sink fell behind and the blocks between were dropped: the dataset goes
            // on with the next sample it has, and the gap is a loss event at that place.
            m.dropped += block.first - m.next;
            m.gaps.emplace_back(block.first, m.dropped);
            const uint64_t at = capture_->Frames(m.index);
            for (int c = 0; c < m.channels; ++c) {
                capture_->AddLoss(m.index, c, at, at, false);
            }
        }
        capture_->Append(m.index, block.samples[0].data(),
                         m.channels == 2 ? block.samples[1].data() : nullptr, block.Frames());
        m.next = block.first + block.Frames();
        if (block.metadata) {
            TakeLosses(m, *block.metadata);
        }
    } catch (const ToolError&) {
        failed_ = true;
        throw;
    }
}

void Hdf5Sink::Flush() {
    const auto now = std::chrono::steady_clock::now();
    if (failed_ || now - lastFlush_ < FLUSH_EVERY) {
        return;
    }
    lastFlush_ = now;
    try {
        capture_->Flush();
    } catch (const ToolError&) {
        failed_ = true;
        throw;
    }
}

void Hdf5Sink::Finish(const RecordingOutcome& outcome) {
    if (!capture_) {
        return;
    }
    for (const auto& o : outcome.modules) {
        if (!o.metadata) {
            continue;
        }
        for (auto& m : modules_) {
            if (m.id != o.metadata->plan.id) {
                continue;
            }
            if (!failed_) {
                try {
                    TakeLosses(m, *o.metadata);
                } catch (const ToolError&) {
                    failed_ = true;
                }
            }
            // A file that failed on the way is not called complete.
            capture_->SetModuleAttributes(
                m.index, Describe(*o.metadata, FileNameText(options_.path),
                                  capture_->Frames(m.index), !failed_));
        }
    }
    capture_->Close();
}

void Hdf5Sink::Abandon() {
    if (waiting_) {
        return; // the file there was never touched
    }
    // Nothing was acquired: no file is left behind.
    try {
        capture_->Close();
    } catch (const ToolError&) {
    }
    capture_.reset();
    std::remove(options_.path.c_str());
}

uint64_t Hdf5Sink::FramesWritten() const {
    uint64_t total = 0;
    for (const auto& m : modules_) {
        total += capture_ ? capture_->Frames(m.index) : 0;
    }
    return total;
}

bool Hdf5Sink::Takes(int module) const {
    return std::any_of(modules_.begin(), modules_.end(),
                       [module](const Module& m) { return m.id == module; });
}

std::optional<uint64_t> Hdf5Sink::FramesWrittenOf(int module) const {
    for (const auto& m : modules_) {
        if (m.id == module) {
            return capture_ ? capture_->Frames(m.index) : 0;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Hdf5Sink::Notes() const {
    if (waiting_) {
        return {"no sample arrived: " + options_.path + " is left as it was"};
    }
    if (modules_.size() == 1) {
        return {"samples in " + Hdf5ModuleGroup(ModuleTag(plans_.front())) + " of " + options_.path};
    }
    return {"samples of " + std::to_string(modules_.size()) + " modules in /modules of " +
            options_.path};
}

} // namespace quelbrin_tool
