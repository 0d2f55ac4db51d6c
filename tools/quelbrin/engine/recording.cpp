/*
 * Runs the module sessions and their sinks as one recording: a thread per module, a thread per
 * sink, and the calling thread watching over them. RunWith sets up every module, starts them back
 * to back, gives each sink's lane to the sessions it takes, and waits for the drains to end.
 * Blocks go from a drain through a sink's lane and queue to SinkRunner::Run, which writes them.
 * One stop flag, shared by all drains, is set by Stop, Ctrl-C, satisfied sinks or a sink whose
 * failure ends the recording. Finish completes a sink only after its thread is joined.
 */
#include "recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "block_queue.h"
#include "joined_sink.h"
#include "sink_lanes.h"
#include "errors.h"
#include "interrupt.h"
#include "local_source.h"
#include "module_drain.h"
#include "module_session.h"

namespace quelbrin_tool {

namespace {

// Both the wait for a block and the least time between two flushes, so that a sink receiving
// nothing still gets its flush.
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(250);
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(20);
// Checked only when the watch loop wakes, every 20 ms or a little more: 12 wakes make 240 ms, too
// few, so a report comes at the 13th, after about 260 ms.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

// Ten significant digits at most and no trailing zeros: 51200.0 gives "51200".
std::string RateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", rate);
    return text;
}

void CheckDeclaredRate(const ModulePlan& plan, const std::optional<double>& kitRate) {
    if (!plan.declaredRate || !kitRate ||
        std::fabs(*kitRate - *plan.declaredRate) / *plan.declaredRate <= RATE_TOLERANCE) {
        return;
    }
    throw UsageError("module " + ModuleName(plan) + " is declared to run at " +
                     RateText(*plan.declaredRate) + " samples per second, but the kit runs " +
                     "it at " + RateText(*kitRate) + " with its clock setting: give the " +
                     "rate the clock makes, or a clock that makes the declared rate");
}

} // namespace

// One sink with its queue and thread.
struct SinkRunner {
    std::unique_ptr<Sink> sink;
    std::shared_ptr<SinkLane> lane;
    std::thread thread;
    std::atomic<bool> failed{false};
    // Written by the sink's thread before `failed` is set, read after the join.
    ExitCode errorCode = EXIT_OK;
    std::string error;
    bool readerGone = false;

    // The lane takes its name and its drop rule from the sink as first given, before Attach wraps
    // it in a JoinedSink.
    SinkRunner(std::unique_ptr<Sink> s, std::size_t backlogBytes) : sink(std::move(s)) {
        lane = std::make_shared<SinkLane>();
        lane->queue = std::make_shared<BlockQueue>(backlogBytes);
        lane->name = sink->Name();
        lane->dropsAreLoss = sink->DropsAreLoss();
    }

    // The sink thread's loop. It ends when Pop sets `ended` or when the sink throws; no exception
    // leaves it, as one escaping a thread would terminate the program.
    void Run(std::atomic<bool>& stop) {
        BlockQueue& queue = *lane->queue;
        auto lastFlush = SteadyClock::now();
        bool ended = false;
        while (!ended) {
            // `ended` is looked at only after this round, so a block that comes together with it
            // is still written.
            auto block = queue.Pop(FLUSH_INTERVAL, ended);
            try {
                if (block) {
                    sink->Write(*block);
                }
                const auto now = SteadyClock::now();
                if (now - lastFlush >= FLUSH_INTERVAL) {
                    sink->Flush();
                    lastFlush = now;
                }
            } catch (const ToolError& e) {
                Fail(e.Code(), e.what(), dynamic_cast<const ReaderGone*>(&e) != nullptr, stop);
                return;
            } catch (const std::exception& e) {
                // Out of memory or a library's own exception: the sink ends, the program
                // and the other sinks go on.
                Fail(EXIT_INTERNAL, std::string("internal error: ") + e.what(), false, stop);
                return;
            }
        }
    }

    // Used by Finish, after the thread. It keeps an earlier failure instead of replacing it, so
    // that a write error is not hidden by the trouble it causes when the files are completed.
    void Failed(ExitCode code, std::string text) {
        if (!failed.load()) {
            failed.store(true);
            errorCode = code;
            error = std::move(text);
        }
    }

    // Ends this sink's writing for good. The queued blocks are discarded, as nobody will take them
    // any more, and the other sinks go on unless this one ends the recording on failure. `gone` is
    // kept apart because RunWith turns it into a stop reason of its own.
    void Fail(ExitCode code, std::string text, bool gone, std::atomic<bool>& stop) {
        errorCode = code;
        error = std::move(text);
        readerGone = gone;
        lane->queue->Discard();
        failed.store(true);
        if (sink->EndsOnFailure()) {
            stop.store(true);
        }
    }

    // After the thread has ended: the sink completes its files with `outcome`.
    SinkOutcome Finish(const RecordingOutcome& outcome,
                       const std::vector<std::unique_ptr<ModuleSession>>& sessions) {
        SinkOutcome so;
        so.name = sink->Name();
        so.droppedFrames = lane->dropped.load();
        try {
            sink->Finish(outcome);
        } catch (const ToolError& e) {
            // A failed sink still completes what it can (a header, the metadata); its
            // first failure is the one it reports.
            Failed(e.Code(), e.what());
        } catch (const std::exception& e) {
            Failed(EXIT_INTERNAL, std::string("internal error: ") + e.what());
        }
        so.failed = failed.load();
        so.errorCode = errorCode;
        so.error = error;
        so.framesWritten = sink->FramesWritten();
        for (const auto& session : sessions) {
            // A module for which the sink gives no count is left out, not listed with zero frames.
            if (const auto frames = sink->FramesWrittenOf(session->Id())) {
                so.moduleFrames.emplace_back(session->Id(), *frames);
            }
        }
        so.notes = sink->Notes();
        return so;
    }
};

struct Recording::State {
    RecordingOptions options;
    mutable std::mutex sinksMutex; // guards `sinks` and `running` against Attach and Detach
    std::vector<std::unique_ptr<SinkRunner>> sinks;
    bool running = false;
    bool ended = false; // Run has ended: no sink joins any more
    // Filled by the constructors and not changed afterwards, which is why Detach and Metadata walk
    // it without the lock.
    std::vector<std::unique_ptr<ModuleSession>> sessions;
    std::atomic<bool> stop{false};
    // Set before `running` becomes true under the lock; Detach reads it only after seeing
    // `running` true under that same lock.
    std::shared_ptr<const GroupStart> group;

    // The raw pointer stays valid when `sinks` grows or gives the runner away, since the vector
    // holds runners by unique_ptr. Whoever destroys a runner must have joined its thread first.
    void StartRunner(SinkRunner* r) {
        r->thread = std::thread([this, r] { r->Run(stop); });
    }
};

Recording::Recording(std::vector<ModulePlan> modules, RecordingOptions options)
    : state_(std::make_unique<State>()) {
    state_->options = options;
    for (auto& plan : modules) {
        // The plan is copied, not moved: the source and the session both need it.
        auto source = std::make_unique<LocalSource>(plan, options.calls);
        state_->sessions.push_back(std::make_unique<ModuleSession>(plan, std::move(source)));
    }
}

Recording::Recording(std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> modules,
                     RecordingOptions options)
    : state_(std::make_unique<State>()) {
    state_->options = options;
    for (auto& [plan, source] : modules) {
        state_->sessions.push_back(std::make_unique<ModuleSession>(plan, std::move(source)));
    }
}

Recording::~Recording() = default;

void Recording::AddSink(std::unique_ptr<Sink> sink) {
    std::lock_guard<std::mutex> lock(state_->sinksMutex);
    state_->sinks.push_back(
        std::make_unique<SinkRunner>(std::move(sink), state_->options.backlogBytes));
}

// Joins a sink before or during the run. The pointer returned is the JoinedSink wrapper, and it is
// this one, not the sink passed in, that Detach matches. After the run has ended the result is
// null and the sink is destroyed.
const JoinedSink* Recording::Attach(std::unique_ptr<Sink> sink,
                                    std::optional<JoinedLabels> labels) {
    State& st = *state_;
    auto runner = std::make_unique<SinkRunner>(std::move(sink), st.options.backlogBytes);
    auto joined = std::make_unique<JoinedSink>(std::move(runner->sink), runner->lane,
                                               std::move(labels));
    const JoinedSink* view = joined.get();
    runner->sink = std::move(joined);
    SinkRunner* r = runner.get();
    std::lock_guard<std::mutex> lock(st.sinksMutex);
    if (st.ended) {
        return nullptr;
    }
    // While running, the thread and the lanes are set up here; before that, RunWith does both for
    // every listed sink. Doing this under the lock keeps a sink from being started twice or
    // missed.
    if (st.running) {
        st.StartRunner(r);
        for (auto& session : st.sessions) {
            if (r->sink->Takes(session->Id())) {
                session->Lanes().Add(r->lane);
            }
        }
    }
    st.sinks.push_back(std::move(runner));
    return view;
}

// Takes one sink out while the modules keep running. Outside a run, or for a sink not in the list,
// it gives nullopt and changes nothing. Once erased, the sink no longer counts for progress, for
// Done or for the recording's outcome.
std::optional<SinkOutcome> Recording::Detach(const Sink* sink) {
    State& st = *state_;
    std::unique_ptr<SinkRunner> runner;
    {
        std::lock_guard<std::mutex> lock(st.sinksMutex);
        if (!st.running) {
            return std::nullopt;
        }
        for (auto it = st.sinks.begin(); it != st.sinks.end(); ++it) {
            if ((*it)->sink.get() == sink) {
                runner = std::move(*it);
                st.sinks.erase(it);
                break;
            }
        }
    }
    if (!runner) {
        return std::nullopt;
    }
    // The order matters: first no drain feeds the lane, then the queue is closed, then the thread
    // is joined. Without the Close the join would wait on a loop with no other normal end. The
    // lock is already released, so a slow sink does not hold up the watch loop.
    for (auto& session : st.sessions) {
        session->Lanes().Remove(runner->lane.get());
    }
    runner->lane->queue->Close();
    runner->thread.join();
    // The modules' recordings as they stand, with what they hold so far; for the sink
    // they end here, by its user's choice.
    RecordingOutcome outcome;
    outcome.group = st.group;
    for (const auto& session : st.sessions) {
        ModuleOutcome m;
        // A module whose drain has not begun has no metadata yet and is left out. The snapshot is
        // shared, so the stop reason is changed on a copy; a module that has already ended keeps
        // its own reason.
        if (const auto meta = session->Metadata()) {
            auto ended = std::make_shared<ModuleMetadata>(*meta);
            if (ended->stop == StopReason::Running) {
                ended->stop = StopReason::Interrupted;
            }
            m.metadata = std::move(ended);
            outcome.modules.push_back(std::move(m));
        }
    }
    return runner->Finish(outcome, st.sessions);
}

// Only raises the flag and returns; the drains end by themselves afterwards, and Run returns once
// they and the sinks are through.
void Recording::Stop() { state_->stop.store(true); }

bool Recording::Running() const {
    std::lock_guard<std::mutex> lock(state_->sinksMutex);
    return state_->running;
}

// Null for an unknown module as well as for one whose drain has not begun.
std::shared_ptr<const ModuleMetadata> Recording::Metadata(int module) const {
    for (const auto& session : state_->sessions) {
        if (session->Id() == module) {
            return session->Metadata();
        }
    }
    return nullptr;
}

RecordingOutcome Recording::Run() {
    auto none = [](const RecordingProgress&) {};
    return Run(none);
}

RecordingOutcome Recording::RunWith(ProgressHookBase& hook) {
    State& st = *state_;
    // Every module is set up before any starts, then all start back to back.
    std::size_t started = 0;
    // Together with `started`, tells which sources must be abandoned if a later step throws.
    std::vector<bool> asked(st.sessions.size(), false);
    try {
        for (auto& session : st.sessions) {
            session->ApplySettings();
        }
        // A declared rate the kit contradicts would make every figure of the recording
        // wrong (its length, its time axis, the rate its files record): refused before
        // any module starts.
        for (auto& session : st.sessions) {
            session->LookUpKitRate();
            CheckDeclaredRate(session->Plan(), session->KitRate());
        }
        {
            std::lock_guard<std::mutex> lock(st.sinksMutex);
            for (auto& runner : st.sinks) {
                for (auto& session : st.sessions) {
                    if (runner->sink->Takes(session->Id())) {
                        runner->sink->BeforeStart(session->Plan(), session->KitRate());
                    }
                }
            }
        }
        // From here on Ctrl-C ends the recording cleanly; before, it simply ends the
        // program, which has nothing to undo yet.
        if (st.options.endsOnInterrupt) {
            InstallInterruptHandler();
        }
        // Starts sent to other hosts go out together, so that those hosts start their
        // modules at once rather than each after the one before has answered.
        for (std::size_t i = 0; i < st.sessions.size(); ++i) {
            asked[i] = st.sessions[i]->Ask();
        }
        // Back to back: nothing but the start calls between the first and the last.
        for (auto& session : st.sessions) {
            session->Start();
            ++started;
        }
        bool triggering = false;
        for (auto& session : st.sessions) {
            if (session->Plan().trigger) {
                session->Trigger();
                triggering = true;
            }
        }
        auto group = std::make_shared<GroupStart>();
        std::vector<double> starts;
        std::vector<double> triggers;
        for (const auto& session : st.sessions) {
            group->modules.push_back(session->Id());
            if (!session->Plan().host.empty()) {
                // Names are given only when some module has a host, and then for all modules.
                // Clearing first keeps a second such module from listing them twice.
                group->names.clear();
                for (const auto& each : st.sessions) {
                    group->names.push_back(ModuleName(each->Plan()));
                }
            }
            starts.push_back(session->Started().monotonic);
            if (session->Triggered()) {
                triggers.push_back(session->Triggered()->monotonic);
            }
        }
        // Latest minus earliest: moments 10.000, 10.002 and 10.005 give 0.005, a single module
        // gives 0.
        const auto spread = [](const std::vector<double>& v) {
            return v.empty() ? 0.0
                             : *std::max_element(v.begin(), v.end()) -
                                   *std::min_element(v.begin(), v.end());
        };
        group->startSpread = spread(starts);
        // Left unset without a trigger, so that it is not mistaken for triggers that came at the
        // same moment.
        if (triggering) {
            group->triggerSpread = spread(triggers);
        }
        st.group = group;
        for (auto& session : st.sessions) {
            session->SetGroup(group);
        }
    } catch (const ToolError&) {
        // With three modules and the second one's Start throwing, `started` is 1: the first is
        // abandoned, the second and third only if their Ask returned true. Every sink is
        // abandoned, then the error goes on to the caller.
        for (std::size_t i = 0; i < st.sessions.size(); ++i) {
            if (i < started || asked[i]) {
                st.sessions[i]->Abandon();
            }
        }
        std::lock_guard<std::mutex> lock(st.sinksMutex);
        for (auto& runner : st.sinks) {
            runner->sink->Abandon();
        }
        throw;
    }

    {
        // Lanes are added before any drain starts, so these sinks get the blocks from the first
        // one on. `running` is set under the same lock: a sink attached earlier is started here, a
        // later one by Attach.
        std::lock_guard<std::mutex> lock(st.sinksMutex);
        for (auto& runner : st.sinks) {
            for (auto& session : st.sessions) {
                if (runner->sink->Takes(session->Id())) {
                    session->Lanes().Add(runner->lane);
                }
            }
            st.StartRunner(runner.get());
        }
        st.running = true;
    }
    std::vector<std::thread> drains;
    // Captured by reference in the drain threads, which is sound because they are joined before
    // this function returns.
    std::atomic<std::size_t> running{st.sessions.size()};
    for (auto& session : st.sessions) {
        ModuleSession* s = session.get();
        drains.emplace_back([s, &st, &running] {
            s->Drain(st.stop);
            running.fetch_sub(1);
        });
    }

    bool interrupted = false;
    bool done = false;  // every sink that asks for something has it
    auto lastProgress = SteadyClock::now();
    while (running.load() != 0) {
        std::this_thread::sleep_for(WATCH_INTERVAL);
        if (st.options.endsOnInterrupt && Interrupted() && !interrupted) {
            interrupted = true;
            st.stop.store(true);
        }
        // Skipped once a stop is under way, so that `done` stays false when something else ended
        // the recording; the stop reason below depends on it. Sinks without an answer are passed
        // over, and if none answers the recording goes on.
        if (!done && !st.stop.load()) {
            std::lock_guard<std::mutex> lock(st.sinksMutex);
            bool asked = false;
            bool all = true;
            for (const auto& runner : st.sinks) {
                if (const auto d = runner->sink->Done()) {
                    asked = true;
                    all = all && *d;
                }
            }
            if (asked && all) {
                done = true;
                st.stop.store(true);
            }
        }
        const auto now = SteadyClock::now();
        if (now - lastProgress >= PROGRESS_INTERVAL) {
            lastProgress = now;
            RecordingProgress progress;
            {
                std::lock_guard<std::mutex> lock(st.sinksMutex);
                // A module shows the fullest queue among the sinks that take it, the recording the
                // fullest of all. With 100 and 300 bytes waiting and a module taken only by the
                // first sink, that sink adds 100 to the comparison for the module, while the
                // recording shows 300.
                std::vector<std::size_t> waiting;
                for (const auto& runner : st.sinks) {
                    waiting.push_back(runner->lane->queue->Bytes());
                    progress.backlogBytes = std::max(progress.backlogBytes, waiting.back());
                }
                for (const auto& session : st.sessions) {
                    ModuleProgress p = session->Progress();
                    for (std::size_t i = 0; i < st.sinks.size(); ++i) {
                        if (st.sinks[i]->sink->Takes(p.id)) {
                            p.backlogBytes = std::max(p.backlogBytes, waiting[i]);
                        }
                    }
                    progress.modules.push_back(p);
                }
            }
            // Called without the lock, so a hook may use Running or Attach without deadlock.
            hook.Call(progress);
        }
    }
    for (auto& drain : drains) {
        drain.join();
    }
    {
        // No sink joins or leaves from here on.
        std::lock_guard<std::mutex> lock(st.sinksMutex);
        st.running = false;
        st.ended = true;
    }
    // Closed only now that no drain is left to feed them, and all before the first join, so that
    // the sinks empty their queues side by side.
    for (auto& runner : st.sinks) {
        runner->lane->queue->Close();
    }
    for (auto& runner : st.sinks) {
        runner->thread.join();
    }

    RecordingOutcome outcome;
    outcome.interrupted = interrupted;
    outcome.group = st.group;
    const SinkRunner* ended = nullptr; // the failed sink that ended the recording
    for (auto& runner : st.sinks) {
        // The first in the sinks' order, not necessarily the first to fail in time.
        if (runner->failed.load() && runner->sink->EndsOnFailure() && ended == nullptr) {
            ended = runner.get();
        }
    }
    outcome.readerGone = ended != nullptr && ended->readerGone;
    for (const auto& session : st.sessions) {
        ModuleOutcome m = session->Outcome();
        // A module stopped because a sink failed ended for that reason, not by Ctrl-C.
        if (ended != nullptr && !interrupted && m.metadata &&
            m.metadata->stop == StopReason::Interrupted) {
            auto changed = std::make_shared<ModuleMetadata>(*m.metadata);
            changed->stop = ended->readerGone ? StopReason::ReaderGone : StopReason::OutputFailed;
            changed->error = ended->readerGone ? std::string() : ended->error;
            m.metadata = changed;
        } else if (done && !interrupted && m.metadata &&
                   m.metadata->stop == StopReason::Interrupted) {
            // Stopped because the sinks had all they asked for.
            auto changed = std::make_shared<ModuleMetadata>(*m.metadata);
            changed->stop = StopReason::Events;
            m.metadata = changed;
        }
        outcome.modules.push_back(std::move(m));
    }
    for (auto& runner : st.sinks) {
        // Needs the modules' final stop reasons, settled above. Each sink also sees the outcomes
        // of the sinks finished before it.
        outcome.sinks.push_back(runner->Finish(outcome, st.sessions));
    }
    return outcome;
}

} // namespace quelbrin_tool
