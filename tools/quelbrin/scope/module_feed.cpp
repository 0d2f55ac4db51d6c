#include "module_feed.h"

#include <algorithm>
#include <chrono>

#include "errors.h"
#include "file_sink.h"
#include "metadata.h"
#include "quelbrin.h"
#ifdef QUELBRIN_TOOL_HDF5
#include "hdf5_sink.h"
#endif

namespace quelbrin_scope {

using quelbrin_tool::DeviceErrorText;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(50);
constexpr auto DIGITAL_INTERVAL = std::chrono::milliseconds(200);
constexpr auto REPLUG_POLL = std::chrono::milliseconds(50);
// How long a start from the page waits for the acquisition to begin.
constexpr auto START_WAIT = std::chrono::seconds(5);
// What a capture may hold in memory while its file catches up: four seconds of two
// channels at 1 MS/s. The history needs little: it only keeps the latest frames.
constexpr std::size_t BACKLOG_BYTES = std::size_t{16} << 20;

bool HasLoss(const quelbrin_tool::ModuleMetadata* meta, const char* kind) {
    if (meta == nullptr) {
        return false;
    }
    return std::any_of(meta->losses.begin(), meta->losses.end(),
                       [kind](const auto& e) { return e.kind == kind; });
}

} // namespace

std::unique_ptr<quelbrin_tool::Sink> CaptureSink(const quelbrin_tool::ModulePlan& plan,
                                                 const std::string& path,
                                                 quelbrin_tool::Format format) {
    if (format == quelbrin_tool::Format::Hdf5) {
#ifdef QUELBRIN_TOOL_HDF5
        return std::make_unique<quelbrin_tool::Hdf5Sink>(
            std::vector<quelbrin_tool::ModulePlan>{plan},
            quelbrin_tool::Hdf5SinkOptions{path, false});
#else
        throw quelbrin_tool::UsageError(std::string("this build writes no HDF5: the formats are ") +
                                        quelbrin_tool::FORMAT_NAMES);
#endif
    }
    quelbrin_tool::FileSinkOptions options;
    options.path = path;
    options.format = format;
    options.shape.channels = plan.channels;
    options.shape.rate = plan.declaredRate;
    return std::make_unique<quelbrin_tool::FileSink>(plan, options);
}

ModuleFeed::ModuleFeed(int id, std::size_t historyFrames)
    : id_(id), id16_(static_cast<int16_t>(id)),
      history_(std::make_shared<quelbrin_tool::FrameHistory>(historyFrames)) {
    status_copy_.id = id;
}

ModuleFeed::~ModuleFeed() { End(); }

void ModuleFeed::Begin(bool run) {
    thread_ = std::thread([this] { Follow(); });
    if (run) {
        const Outcome o = Start();
        if (!o.ok) {
            std::lock_guard<std::mutex> s(status_);
            status_copy_.lastError = o.error;
        }
    }
}

void ModuleFeed::End() {
    StopRecording();
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(run_);
            quit_ = true;
            if (current_ != nullptr) {
                current_->Stop();
            }
        }
        runChanged_.notify_all();
        thread_.join();
    }
    wantRunning_ = false;
}

Outcome ModuleFeed::Call(const char* name, uint16_t rc) {
    if (rc == QUELBRIN_ERR_NONE) {
        return {};
    }
    if (rc == QUELBRIN_ERR_NO_DEVICE) {
        present_ = false;
    }
    return Outcome::Fail(DeviceErrorText(name, id_, rc));
}

// Waits until an acquisition begun after `runsBefore` has started or failed to.
Outcome ModuleFeed::AwaitStart(uint64_t runsBefore) {
    std::unique_lock<std::mutex> lock(run_);
    const bool decided = runChanged_.wait_for(lock, START_WAIT, [&] {
        return quit_ || (runs_ > runsBefore && (started_ || current_ == nullptr));
    });
    if (!decided || quit_) {
        return Outcome::Fail("module " + std::to_string(id_) + " did not start");
    }
    return lastStart_;
}

Outcome ModuleFeed::Start() {
    if (!present_) {
        return Outcome::Fail("module " + std::to_string(id_) + " is absent");
    }
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(run_);
        before = runs_;
        wantRunning_ = true;
        // A start while it acquires starts it afresh, as the module's own start does.
        if (current_ != nullptr) {
            current_->Stop();
        }
    }
    runChanged_.notify_all();
    return AwaitStart(before);
}

Outcome ModuleFeed::Stop() {
    std::unique_lock<std::mutex> lock(run_);
    wantRunning_ = false;
    if (current_ != nullptr) {
        current_->Stop();
    }
    runChanged_.notify_all();
    runChanged_.wait(lock, [this] { return current_ == nullptr; });
    std::lock_guard<std::mutex> s(status_);
    status_copy_.running = false;
    return {};
}

Outcome ModuleFeed::SetClock(const quelbrin_tool::ClockSetting& c) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o =
        Call("Quelbrin_Clock_Select", Quelbrin_Clock_Select(id16_, c.type, c.value, c.param));
    if (o.ok) {
        clock_ = c;
    }
    return o;
}

Outcome ModuleFeed::SetThreshold(const quelbrin_tool::ThresholdSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_ThLevel_Set", Quelbrin_ThLevel_Set(id16_, t.level, t.band));
    if (o.ok) {
        threshold_ = t;
    }
    return o;
}

Outcome ModuleFeed::SetInputTypes(const quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_InputType", Quelbrin_InputType(id16_, t.type1, t.type2));
    if (o.ok) {
        inputTypes_ = t;
    }
    return o;
}

Outcome ModuleFeed::ReadInputTypes(quelbrin_tool::InputTypeSetting& t) {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_CheckInputType", Quelbrin_CheckInputType(id16_, &t.type1, &t.type2));
}

Outcome ModuleFeed::SendTrigger() {
    std::lock_guard<std::mutex> lock(control_);
    return Call("Quelbrin_Trigger", Quelbrin_Trigger(id16_));
}

Outcome ModuleFeed::WriteDigital(uint8_t value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Write", Quelbrin_Dio_Write(id16_, value));
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioOut = value;
    }
    return o;
}

Outcome ModuleFeed::ReadDigital(uint8_t& value) {
    std::lock_guard<std::mutex> lock(control_);
    const Outcome o = Call("Quelbrin_Dio_Read", Quelbrin_Dio_Read(id16_, &value));
    if (o.ok) {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.dioIn = value;
    }
    return o;
}

Outcome ModuleFeed::SetCalibration(const quelbrin_tool::ModuleCalibration& calibration) {
    std::lock_guard<std::mutex> s(status_);
    status_copy_.calibration = calibration;
    return {};
}

quelbrin_tool::ModuleCalibration ModuleFeed::Calibration() const {
    std::lock_guard<std::mutex> s(status_);
    return status_copy_.calibration;
}

Outcome ModuleFeed::StartRecording(const std::string& path, quelbrin_tool::Format format,
                                   const quelbrin_tool::CaptureNotes& notes) {
    // Taken before run_: the status lock is never held while waiting for run_.
    const quelbrin_tool::ModuleCalibration calibration = Calibration();
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        return Outcome::Fail("module " + std::to_string(id_) + " is already recording");
    }
    if (!present_) {
        return Outcome::Fail("module " + std::to_string(id_) + " is absent");
    }
    if (current_ == nullptr || !started_) {
        return Outcome::Fail("module " + std::to_string(id_) +
                             " is not acquiring: start it, then record");
    }
    try {
        quelbrin_tool::ModulePlan plan;
        plan.id = id_;
        plan.channels = 2;
        if (rate_.load() > 0) {
            plan.declaredRate = rate_.load();
        }
        plan.calibration = calibration;
        plan.notes = notes;
        std::unique_ptr<quelbrin_tool::Sink> sink = CaptureSink(plan, path, format);
        record_ = current_->Attach(std::move(sink),
                                   quelbrin_tool::JoinedLabels{calibration, notes});
    } catch (const quelbrin_tool::ToolError& e) {
        return Outcome::Fail(e.what());
    }
    if (record_ == nullptr) {
        return Outcome::Fail("module " + std::to_string(id_) + " stopped acquiring");
    }
    recordPath_ = path;
    recordName_ = record_->Name();
    recordSince_ = Clock::now();
    return {};
}

RecordingSummary ModuleFeed::Summarise(
    const quelbrin_tool::SinkOutcome& sink,
    const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta, uint64_t joinedAt) {
    RecordingSummary r;
    r.path = recordPath_;
    r.active = false;
    r.frames = sink.framesWritten;
    r.lostFrames = sink.droppedFrames;
    const auto rebased = quelbrin_tool::RebaseMetadata(meta, joinedAt, recordName_);
    r.overrun = HasLoss(rebased.get(), "overrun");
    if (rebased) {
        for (const auto& e : rebased->losses) {
            if (e.kind == "overrun") {
                r.overruns.push_back({e.channel, e.frame, e.lastFrame});
            }
        }
    }
    r.unplugged = HasLoss(rebased.get(), "failed");
    r.seconds = std::chrono::duration<double>(Clock::now() - recordSince_).count();
    r.error = sink.error;
    r.notes = sink.notes;
    return r;
}

std::optional<RecordingSummary> ModuleFeed::StopRecording() {
    std::unique_lock<std::mutex> lock(run_);
    if (record_ == nullptr) {
        return std::nullopt;
    }
    if (current_ != nullptr) {
        const uint64_t joinedAt = record_->JoinedAt(id_);
        if (const auto sink = current_->Detach(record_)) {
            const RecordingSummary summary =
                Summarise(*sink, current_->Metadata(id_), joinedAt);
            record_ = nullptr;
            std::lock_guard<std::mutex> s(status_);
            lastRecording_ = summary;
            return summary;
        }
    }
    // The acquisition is ending on its own: its end completes the capture.
    runChanged_.wait(lock, [this] { return record_ == nullptr; });
    std::lock_guard<std::mutex> s(status_);
    return lastRecording_;
}

uint64_t ModuleFeed::Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                            std::vector<uint16_t>& ch1) const {
    return history_->Latest(frames, ch0, ch1);
}

FeedStatus ModuleFeed::Status() const {
    FeedStatus copy;
    std::optional<RecordingSummary> active;
    {
        std::lock_guard<std::mutex> lock(run_);
        if (record_ != nullptr) {
            RecordingSummary r;
            r.path = recordPath_;
            r.active = true;
            r.frames = record_->FramesGiven();
            r.lostFrames = record_->FramesRefused();
            r.seconds = std::chrono::duration<double>(Clock::now() - recordSince_).count();
            active = r;
        }
    }
    {
        std::lock_guard<std::mutex> s(status_);
        copy = status_copy_;
        copy.recording = active ? active : lastRecording_;
    }
    copy.present = present_;
    copy.running = copy.running && present_;
    copy.frames = history_->Frames();
    copy.measuredRate = history_->Rate();
    return copy;
}

// Under control_: the module's state and fill while it does not acquire; false when it
// has gone.
bool ModuleFeed::Poll() {
    uint8_t state = 0;
    uint8_t overrun = 0;
    const uint16_t rc = Quelbrin_Status_Get(id16_, &state, &overrun);
    int32_t w0 = 0, w1 = 0, f0 = 0, f1 = 0;
    const uint16_t lrc = Quelbrin_Length(id16_, &w0, &w1, &f0, &f1);
    if (rc == QUELBRIN_ERR_NO_DEVICE || lrc == QUELBRIN_ERR_NO_DEVICE) {
        return false;
    }
    std::lock_guard<std::mutex> s(status_);
    if (rc == QUELBRIN_ERR_NONE) {
        status_copy_.state = state;
    } else {
        status_copy_.lastError = DeviceErrorText("Quelbrin_Status_Get", id_, rc);
    }
    if (lrc == QUELBRIN_ERR_NONE) {
        status_copy_.waiting[0] = w0;
        status_copy_.waiting[1] = w1;
        status_copy_.fill[0] = f0;
        status_copy_.fill[1] = f1;
    }
    return true;
}

// The module has gone.
void ModuleFeed::Lost(const std::string& why) {
    present_ = false;
    std::lock_guard<std::mutex> s(status_);
    status_copy_.lastError = why;
    status_copy_.running = false;
    status_copy_.state = 0;
}

// Under control_: the module is back with its power-on settings; it gets the page's
// settings again and, when it was acquiring, a fresh start (by the follow loop).
void ModuleFeed::Reappear() {
    present_ = true;
    if (clock_) {
        Quelbrin_Clock_Select(id16_, clock_->type, clock_->value, clock_->param);
    }
    if (threshold_) {
        Quelbrin_ThLevel_Set(id16_, threshold_->level, threshold_->band);
    }
    if (inputTypes_) {
        Quelbrin_InputType(id16_, inputTypes_->type1, inputTypes_->type2);
    }
    std::lock_guard<std::mutex> s(status_);
    if (status_copy_.dioOut) {
        Quelbrin_Dio_Write(id16_, *status_copy_.dioOut);
    }
    status_copy_.lastError.clear();
}

// On the acquisition's thread, a few times a second.
void ModuleFeed::ShowProgress(const quelbrin_tool::RecordingProgress& progress,
                              const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta) {
    uint8_t value = 0;
    bool read = false;
    {
        std::lock_guard<std::mutex> lock(control_);
        read = Quelbrin_Dio_Read(id16_, &value) == QUELBRIN_ERR_NONE;
    }
    std::lock_guard<std::mutex> s(status_);
    if (read) {
        status_copy_.dioIn = value;
    }
    if (meta && meta->rate.value > 0) {
        status_copy_.rate = meta->rate.value;
        status_copy_.rateSource = quelbrin_tool::RateSourceKey(meta->rate);
    }
    for (const auto& p : progress.modules) {
        status_copy_.state = p.state;
        status_copy_.overrun = p.overrun;
        std::copy_n(p.fill, 2, status_copy_.fill);
        std::copy_n(p.waiting, 2, status_copy_.waiting);
    }
}

// One acquisition, from its start to its end (a stop, an unplug, a failure).
void ModuleFeed::Acquire() {
    quelbrin_tool::ModulePlan plan;
    plan.id = id_;
    plan.channels = 2; // CountSel 0 with Count2 0: the module acquires until it is stopped
    if (rate_.load() > 0) {
        plan.declaredRate = rate_.load();
    }
    plan.calibration = Calibration();
    quelbrin_tool::RecordingOptions options;
    options.backlogBytes = BACKLOG_BYTES;
    options.calls = &control_;
    options.endsOnInterrupt = false;
    quelbrin_tool::Recording recording({plan}, options);
    recording.AddSink(std::make_unique<quelbrin_tool::HistorySink>(id_, history_));
    {
        std::lock_guard<std::mutex> lock(run_);
        if (!wantRunning_ || quit_) {
            return; // stopped before it began
        }
        current_ = &recording;
        started_ = false;
        ++runs_;
    }
    // Marks the start once the drain runs; the first progress comes a little later.
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load() && !recording.Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (recording.Running()) {
            {
                std::lock_guard<std::mutex> lock(run_);
                started_ = true;
                lastStart_ = {};
            }
            {
                std::lock_guard<std::mutex> s(status_);
                status_copy_.overrun = 0;
                status_copy_.running = true;
            }
            runChanged_.notify_all();
        }
    });
    quelbrin_tool::RecordingOutcome outcome;
    Outcome failure;
    try {
        outcome = recording.Run([this, &recording](const quelbrin_tool::RecordingProgress& p) {
            ShowProgress(p, recording.Metadata(id_));
        });
    } catch (const quelbrin_tool::ToolError& e) {
        failure = Outcome::Fail(e.what());
    }
    watching = false;
    watcher.join();
    {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.running = false;
    }
    std::shared_ptr<const quelbrin_tool::ModuleMetadata> meta;
    if (!outcome.modules.empty()) {
        meta = outcome.modules.front().metadata;
    }
    const bool failed = meta && meta->stop == quelbrin_tool::StopReason::Failed;
    if (failed || !failure.ok) {
        // Plugged back at once, it is present again: a fresh module all the same.
        bool gone = !outcome.modules.empty() && outcome.modules.front().unplugged;
        if (!gone) {
            std::lock_guard<std::mutex> lock(control_);
            gone = Quelbrin_Chk(id16_) != QUELBRIN_ERR_NONE;
        }
        if (gone) {
            Lost("module " + std::to_string(id_) + " was unplugged");
        } else {
            std::lock_guard<std::mutex> s(status_);
            status_copy_.lastError = failed ? meta->error : failure.error;
        }
        if (!gone) {
            // A module that refuses to acquire is not started again and again.
            wantRunning_ = false;
        }
    }
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        quelbrin_tool::SinkOutcome sink;
        for (const auto& s : outcome.sinks) {
            if (s.name == record_->Name()) {
                sink = s;
            }
        }
        const RecordingSummary summary = Summarise(sink, meta, record_->JoinedAt(id_));
        record_ = nullptr;
        std::lock_guard<std::mutex> s(status_);
        lastRecording_ = summary;
    }
    if (!started_) {
        lastStart_ = failure.ok ? Outcome::Fail("module " + std::to_string(id_) +
                                                " did not start")
                                : failure;
    }
    current_ = nullptr;
    runChanged_.notify_all();
}

void ModuleFeed::Follow() {
    auto lastStatus = Clock::now() - STATUS_INTERVAL;
    auto lastDigital = Clock::now() - DIGITAL_INTERVAL;
    while (!quit_) {
        if (!present_) {
            {
                std::lock_guard<std::mutex> lock(control_);
                if (Quelbrin_Chk(id16_) == QUELBRIN_ERR_NONE) {
                    Reappear();
                }
            }
            if (!present_) {
                std::this_thread::sleep_for(REPLUG_POLL);
            }
            continue;
        }
        if (wantRunning_) {
            Acquire();
            continue;
        }
        // Idle: the module's figures for the page, and whether it is still there.
        const auto now = Clock::now();
        if (now - lastStatus >= STATUS_INTERVAL) {
            bool here = true;
            {
                std::lock_guard<std::mutex> lock(control_);
                here = Poll();
                if (here && now - lastDigital >= DIGITAL_INTERVAL) {
                    uint8_t value = 0;
                    if (Quelbrin_Dio_Read(id16_, &value) == QUELBRIN_ERR_NONE) {
                        std::lock_guard<std::mutex> s(status_);
                        status_copy_.dioIn = value;
                    }
                    lastDigital = now;
                }
            }
            lastStatus = now;
            if (!here) {
                Lost("module " + std::to_string(id_) + " was unplugged");
                continue;
            }
        }
        std::unique_lock<std::mutex> lock(run_);
        runChanged_.wait_for(lock, STATUS_INTERVAL, [this] { return wantRunning_ || quit_; });
    }
}

} // namespace quelbrin_scope
