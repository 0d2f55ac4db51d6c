/*
 * Runs a module's acquisitions on one follow thread while other threads start, stop, record and
 * read status. Acquire publishes the running recording in current_, and the callers act on it and
 * wait on runChanged_ for the follow thread to confirm. run_ guards the acquisition and its
 * capture, status_ the page's status; where both are held, run_ is taken first. Begin must come
 * before a Start can succeed, and End must run before the object is destroyed.
 */
#include "engine_feed.h"

#include <algorithm>

#include "errors.h"
#include "file_sink.h"
#include "metadata.h"
#ifdef QUELBRIN_TOOL_HDF5
#include "hdf5_sink.h"
#endif

namespace quelbrin_scope {

using Clock = std::chrono::steady_clock;

namespace {

// What a capture may hold in memory while its file catches up: four seconds of two
// channels at 1 MS/s. The history needs little: it only keeps the latest frames.
constexpr std::size_t BACKLOG_BYTES = std::size_t{16} << 20;

// The Record button's file sink for one module: every format the command line writes, with
// the same metadata. Throws ToolError when the file cannot be made.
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
    // Channels and rate come from the plan, so the file declares the same rate as the recording's
    // plan.
    quelbrin_tool::FileSinkOptions options;
    options.path = path;
    options.format = format;
    options.shape.channels = plan.channels;
    options.shape.rate = plan.declaredRate;
    return std::make_unique<quelbrin_tool::FileSink>(plan, options);
}

} // namespace

// The history is made once and shared with each acquisition's HistorySink, so the display can go
// on reading it after a recording is gone.
EngineFeed::EngineFeed(const quelbrin_tool::ModulePlan& module, std::size_t historyFrames,
                       std::chrono::milliseconds startWait, std::vector<std::string> moduleLosses)
    : history_(std::make_shared<quelbrin_tool::FrameHistory>(historyFrames)), module_(module),
      name_("module " + quelbrin_tool::ModuleName(module)), startWait_(startWait),
      moduleLosses_(std::move(moduleLosses)) {
    status_copy_.id = module.id;
}

// Does not join the follow thread: destroying a std::thread that is still joinable terminates the
// program, hence the need for End beforehand.
EngineFeed::~EngineFeed() = default;

void EngineFeed::Begin(bool run) {
    // The thread must exist before Start, which waits for an acquisition that only Follow can
    // begin. A failed first start does not stop the thread; its reason is kept for the page.
    thread_ = std::thread([this] { Follow(); });
    if (run) {
        const Outcome o = Start();
        if (!o.ok) {
            std::lock_guard<std::mutex> s(status_);
            status_copy_.lastError = o.error;
        }
    }
}

void EngineFeed::End() {
    // Done while the follow thread still lives, because an acquisition that is already ending
    // needs that thread to complete the capture.
    StopRecording();
    if (thread_.joinable()) {
        {
            // Setting quit_ under run_ closes two gaps: a waiter cannot test its condition and
            // then miss the notification, and Acquire either sees quit_ or has already published
            // current_ to be stopped here. The lock is released before the join, since Acquire
            // needs it to finish.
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

// A rate of 0 means none was set, and the module's own declared rate stays. The calibration is
// copied as it is now, so a later change reaches only plans made after it.
quelbrin_tool::ModulePlan EngineFeed::Plan() const {
    quelbrin_tool::ModulePlan plan = module_;
    if (rate_.load() > 0) {
        plan.declaredRate = rate_.load();
    }
    std::lock_guard<std::mutex> s(status_);
    plan.calibration = status_copy_.calibration;
    return plan;
}

Outcome EngineFeed::Start() {
    if (const Outcome o = Available(); !o.ok) {
        return o;
    }
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(run_);
        // Remembering the count tells the new acquisition from the old one: with runs_ at 4, the
        // wait below needs 5 or more, so the old run, still marked started, cannot satisfy it.
        before = runs_;
        wantRunning_ = true;
        // A start while it acquires starts it afresh, as the module's own start does.
        if (current_ != nullptr) {
            current_->Stop();
        }
    }
    runChanged_.notify_all();
    // Waits until an acquisition begun after this request has started or failed to.
    std::unique_lock<std::mutex> lock(run_);
    // A later run counts as decided once it has started, or once it has ended and current_ is null
    // again. In the second case lastStart_ holds the reason if it never started.
    const bool decided = runChanged_.wait_for(lock, startWait_, [&] {
        return quit_ || (runs_ > before && (started_ || current_ == nullptr));
    });
    if (!decided || quit_) {
        return Outcome::Fail(name_ + " did not start");
    }
    return lastStart_;
}

Outcome EngineFeed::Stop() {
    std::unique_lock<std::mutex> lock(run_);
    // Cleared before the stop, so the follow thread does not take the end of this acquisition as a
    // reason to begin another.
    wantRunning_ = false;
    if (current_ != nullptr) {
        current_->Stop();
    }
    runChanged_.notify_all();
    // The wait releases run_, which Acquire needs to finish. Acquire completes any capture before
    // it clears current_, so the capture's summary is ready when this returns. With nothing
    // running it returns at once.
    runChanged_.wait(lock, [this] { return current_ == nullptr; });
    std::lock_guard<std::mutex> s(status_);
    status_copy_.running = false;
    return {};
}

void EngineFeed::Idle(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(run_);
    runChanged_.wait_for(lock, wait, [this] { return wantRunning_ || quit_; });
}

Outcome EngineFeed::SetCalibration(const quelbrin_tool::ModuleCalibration& calibration) {
    std::lock_guard<std::mutex> s(status_);
    // Changes only the status copy; a capture already running keeps the calibration its plan was
    // made with.
    status_copy_.calibration = calibration;
    return {};
}

Outcome EngineFeed::StartRecording(const std::string& path, quelbrin_tool::Format format,
                                   const quelbrin_tool::CaptureNotes& notes) {
    // Taken before run_: the status lock is never held while waiting for run_.
    quelbrin_tool::ModulePlan plan = Plan();
    plan.notes = notes;
    // Held to the end, so Acquire cannot clear current_ and destroy the recording between the
    // checks and Attach.
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        return Outcome::Fail(name_ + " is already recording");
    }
    if (const Outcome o = Available(); !o.ok) {
        return o;
    }
    if (current_ == nullptr || !started_) {
        return Outcome::Fail(name_ + " is not acquiring: start it, then record");
    }
    try {
        // If making the sink throws, record_ is not assigned and stays null, so another attempt is
        // possible. The pointer is borrowed: it is dropped after Detach or at the end of the
        // acquisition.
        record_ = current_->Attach(CaptureSink(plan, path, format),
                                   quelbrin_tool::JoinedLabels{plan.calibration, notes});
    } catch (const quelbrin_tool::ToolError& e) {
        return Outcome::Fail(e.what());
    }
    if (record_ == nullptr) {
        return Outcome::Fail(name_ + " stopped acquiring");
    }
    // Kept apart from record_, because the summary is built after the sink has been detached.
    recordPath_ = path;
    recordName_ = record_->Name();
    recordSince_ = Clock::now();
    return {};
}

// Call with run_ held, which guards the capture's path, name and start time. It handles both ends
// of a capture: a Detach on request and the end of the acquisition.
RecordingSummary EngineFeed::Summarise(
    const quelbrin_tool::SinkOutcome& sink,
    const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta, uint64_t joinedAt) {
    RecordingSummary r;
    r.path = recordPath_;
    r.active = false;
    r.frames = sink.framesWritten;
    r.lostFrames = sink.droppedFrames;
    // Losses are taken relative to the point where the capture joined the acquisition. Without
    // rebased metadata the loss flags stay false.
    if (const auto rebased = quelbrin_tool::RebaseMetadata(meta, joinedAt, recordName_)) {
        for (const auto& e : rebased->losses) {
            // The tests are independent: the kind's own list decides the overrun flag, while
            // places are kept only for "overrun" itself, so one entry can do both.
            if (std::find(moduleLosses_.begin(), moduleLosses_.end(), e.kind) !=
                moduleLosses_.end()) {
                r.overrun = true;
            }
            if (e.kind == "overrun") {
                r.overruns.push_back({e.channel, e.frame, e.lastFrame});
            }
            if (e.kind == "failed") {
                r.unplugged = true;
            }
        }
    }
    // Elapsed time on the steady clock since recording began, not frames divided by rate.
    r.seconds = std::chrono::duration<double>(Clock::now() - recordSince_).count();
    r.error = sink.error;
    r.notes = sink.notes;
    return r;
}

std::optional<RecordingSummary> EngineFeed::StopRecording() {
    std::unique_lock<std::mutex> lock(run_);
    if (record_ == nullptr) {
        return std::nullopt;
    }
    if (current_ != nullptr) {
        // Read while the sink is still attached; after Detach, record_ is only cleared.
        const uint64_t joinedAt = record_->JoinedAt(module_.id);
        // No outcome means the acquisition is already ending and will complete the capture itself,
        // so control falls through to the wait.
        if (const auto sink = current_->Detach(record_)) {
            const RecordingSummary summary =
                Summarise(*sink, current_->Metadata(module_.id), joinedAt);
            record_ = nullptr;
            std::lock_guard<std::mutex> s(status_);
            lastRecording_ = summary;
            return summary;
        }
    }
    // The acquisition is ending on its own: its end completes the capture.
    runChanged_.wait(lock, [this] { return record_ == nullptr; });
    // Acquire clears record_ and stores the summary under one hold of run_, so the waiter finds
    // this capture's summary here and not an earlier one.
    std::lock_guard<std::mutex> s(status_);
    return lastRecording_;
}

uint64_t EngineFeed::Latest(std::size_t frames, std::vector<uint16_t>& ch0,
                            std::vector<uint16_t>& ch1) const {
    return history_->Latest(frames, ch0, ch1);
}

// Takes the two locks one after the other, not nested, so the capture's counts and the rest may be
// from slightly different moments.
FeedStatus EngineFeed::Status() const {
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
        // A running capture hides the last finished one, which shows again until another begins.
        copy.recording = active ? active : lastRecording_;
        Shown(copy);
    }
    // Shown has just filled in the presence, so a module that has gone reads as not running even
    // before its acquisition has ended.
    copy.running = copy.running && copy.present;
    copy.frames = history_->Frames();
    copy.measuredRate = history_->Rate();
    return copy;
}

// On the acquisition's thread, a few times a second.
void EngineFeed::ShowProgress(const quelbrin_tool::RecordingProgress& progress,
                              const std::shared_ptr<const quelbrin_tool::ModuleMetadata>& meta) {
    // Called before status_ is taken, since the mutex is not recursive and a kind's override may
    // need it.
    Progressed();
    std::lock_guard<std::mutex> s(status_);
    // Until a positive rate is known, the last one shown stays.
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

void EngineFeed::Failed(const quelbrin_tool::RecordingOutcome&, const std::string& why) {
    {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.lastError = why;
    }
    // Not started again and again: the page's Start tries once more.
    wantRunning_ = false;
}

// Blocks the follow thread for a whole acquisition: it builds the recording, publishes it, runs
// it, then settles status, capture and start result before withdrawing it. The recording is owned
// here; current_ only borrows it.
void EngineFeed::Acquire() {
    quelbrin_tool::RecordingOptions options;
    options.backlogBytes = BACKLOG_BYTES;
    options.endsOnInterrupt = false;
    const std::unique_ptr<quelbrin_tool::Recording> recording = MakeRecording(Plan(), options);
    recording->AddSink(std::make_unique<quelbrin_tool::HistorySink>(module_.id, history_));
    {
        std::lock_guard<std::mutex> lock(run_);
        // Checked again under run_, because a Stop during MakeRecording finds current_ null and
        // returns at once; without this the module would start after that Stop had been answered.
        if (!wantRunning_ || quit_) {
            return; // stopped before it began
        }
        // These three change together, so a waiting Start cannot pair the new count with the old
        // run's started_.
        current_ = recording.get();
        started_ = false;
        ++runs_;
    }
    // Marks the start once the drain runs; the first progress comes a little later.
    std::atomic<bool> watching{true};
    // Run occupies this thread until the acquisition ends, so a second thread polls every 2 ms for
    // the start and wakes the waiting Start.
    std::thread watcher([&] {
        while (watching.load() && !recording->Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The loop also ends when Run returns without the drain having been seen; started_ then
        // stays false and the end of Acquire reports a failed start.
        if (recording->Running()) {
            {
                std::lock_guard<std::mutex> lock(run_);
                started_ = true;
                lastStart_ = {};
            }
            {
                // Overrun bits count from the start, so the previous run's are cleared. run_ is
                // already released here, and waiters are notified once the status is up to date.
                std::lock_guard<std::mutex> s(status_);
                status_copy_.overrun = 0;
                status_copy_.running = true;
                Started(status_copy_);
            }
            runChanged_.notify_all();
        }
    });
    quelbrin_tool::RecordingOutcome outcome;
    Outcome failure;
    try {
        outcome = recording->Run([this, &recording](const quelbrin_tool::RecordingProgress& p) {
            ShowProgress(p, recording->Metadata(module_.id));
        });
    } catch (const quelbrin_tool::ToolError& e) {
        // Kept as a value so that the steps below still run: the watcher is joined, the capture
        // settled and the waiters woken.
        failure = Outcome::Fail(e.what());
    }
    watching = false;
    // Joined before its captured locals go and before run_ is taken below: the watcher locks run_
    // itself, so joining while holding it could deadlock.
    watcher.join();
    {
        std::lock_guard<std::mutex> s(status_);
        status_copy_.running = false;
    }
    std::shared_ptr<const quelbrin_tool::ModuleMetadata> meta;
    if (!outcome.modules.empty()) {
        meta = outcome.modules.front().metadata;
    }
    // A failure arrives in one of two ways, as the stop reason in the metadata or as an exception
    // from Run; the metadata's text is preferred.
    const bool failed = meta && meta->stop == quelbrin_tool::StopReason::Failed;
    if (failed || !failure.ok) {
        Failed(outcome, failed ? meta->error : failure.error);
    }
    // Held until return, so waiters see the finished capture, the start result and the cleared
    // current_ as one change.
    std::lock_guard<std::mutex> lock(run_);
    if (record_ != nullptr) {
        quelbrin_tool::SinkOutcome sink;
        // The outcome lists every sink, the history's too, so the capture's own is found by name.
        for (const auto& s : outcome.sinks) {
            if (s.name == record_->Name()) {
                sink = s;
            }
        }
        const RecordingSummary summary = Summarise(sink, meta, record_->JoinedAt(module_.id));
        record_ = nullptr;
        std::lock_guard<std::mutex> s(status_);
        lastRecording_ = summary;
    }
    // Gives the waiting Start its reason: the text of the exception if there was one, otherwise a
    // general message.
    if (!started_) {
        lastStart_ = failure.ok ? Outcome::Fail(name_ + " did not start") : failure;
    }
    // Cleared before `recording` is destroyed on return, so no other thread can reach it through a
    // dangling pointer. One notification serves Start, Stop and StopRecording, each testing its
    // own condition.
    current_ = nullptr;
    runChanged_.notify_all();
}

} // namespace quelbrin_scope
