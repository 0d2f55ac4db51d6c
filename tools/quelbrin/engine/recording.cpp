#include "recording.h"

#include <algorithm>
#include <thread>

#include "block_queue.h"
#include "errors.h"
#include "interrupt.h"
#include "module_session.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(250);
constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(20);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(250);

} // namespace

// One sink with its queue and thread.
struct SinkRunner {
    std::unique_ptr<Sink> sink;
    std::unique_ptr<BlockQueue> queue;
    std::thread thread;
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> failed{false};
    // Written by the sink's thread before `failed` is set, read after the join.
    ExitCode errorCode = EXIT_OK;
    std::string error;
    bool readerGone = false;

    void Run(std::atomic<bool>& stop) {
        auto lastFlush = SteadyClock::now();
        bool ended = false;
        while (!ended) {
            auto block = queue->Pop(FLUSH_INTERVAL, ended);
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
                errorCode = e.Code();
                error = e.what();
                readerGone = dynamic_cast<const ReaderGone*>(&e) != nullptr;
                queue->Discard();
                failed.store(true);
                if (sink->EndsOnFailure()) {
                    stop.store(true);
                }
                return;
            }
        }
    }
};

struct Recording::State {
    std::vector<ModulePlan> plans;
    RecordingOptions options;
    std::vector<std::unique_ptr<SinkRunner>> sinks;
    std::vector<std::unique_ptr<ModuleSession>> sessions;
    std::atomic<bool> stop{false};
    std::shared_ptr<const GroupStart> group;
};

Recording::Recording(std::vector<ModulePlan> modules, RecordingOptions options)
    : state_(std::make_unique<State>()) {
    state_->plans = std::move(modules);
    state_->options = options;
}

Recording::~Recording() = default;

void Recording::AddSink(std::unique_ptr<Sink> sink) {
    auto runner = std::make_unique<SinkRunner>();
    runner->sink = std::move(sink);
    runner->queue = std::make_unique<BlockQueue>(state_->options.backlogBytes);
    state_->sinks.push_back(std::move(runner));
}

RecordingOutcome Recording::Run() {
    auto none = [](const RecordingProgress&) {};
    return Run(none);
}

RecordingOutcome Recording::RunWith(ProgressHookBase& hook) {
    State& st = *state_;
    for (const auto& plan : st.plans) {
        std::vector<SinkLane> lanes;
        for (auto& runner : st.sinks) {
            if (runner->sink->Takes(plan.id)) {
                lanes.push_back(SinkLane{runner->queue.get(), runner->sink->Name(),
                                         runner->sink->DropsAreLoss(), &runner->dropped});
            }
        }
        st.sessions.push_back(std::make_unique<ModuleSession>(plan, std::move(lanes)));
    }
    // Every module is set up before any starts, then all start back to back.
    std::size_t started = 0;
    try {
        for (auto& session : st.sessions) {
            session->ApplySettings();
        }
        // From here on Ctrl-C ends the recording cleanly; before, it simply ends the
        // program, which has nothing to undo yet.
        InstallInterruptHandler();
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
            starts.push_back(session->Started().monotonic);
            if (session->Triggered()) {
                triggers.push_back(session->Triggered()->monotonic);
            }
        }
        const auto spread = [](const std::vector<double>& v) {
            return v.empty() ? 0.0
                             : *std::max_element(v.begin(), v.end()) -
                                   *std::min_element(v.begin(), v.end());
        };
        group->startSpread = spread(starts);
        if (triggering) {
            group->triggerSpread = spread(triggers);
        }
        st.group = group;
        for (auto& session : st.sessions) {
            session->SetGroup(group);
            session->LookUpKitRate();
        }
    } catch (const ToolError&) {
        for (std::size_t i = 0; i < started; ++i) {
            Quelbrin_Adc_Stop(static_cast<int16_t>(st.sessions[i]->Id()));
        }
        for (auto& runner : st.sinks) {
            runner->sink->Abandon();
        }
        throw;
    }

    for (auto& runner : st.sinks) {
        SinkRunner* r = runner.get();
        r->thread = std::thread([r, &st] { r->Run(st.stop); });
    }
    std::vector<std::thread> drains;
    std::atomic<std::size_t> running{st.sessions.size()};
    for (auto& session : st.sessions) {
        ModuleSession* s = session.get();
        drains.emplace_back([s, &st, &running] {
            s->Drain(st.stop);
            running.fetch_sub(1);
        });
    }

    bool interrupted = false;
    auto lastProgress = SteadyClock::now();
    while (running.load() != 0) {
        std::this_thread::sleep_for(WATCH_INTERVAL);
        if (Interrupted() && !interrupted) {
            interrupted = true;
            st.stop.store(true);
        }
        const auto now = SteadyClock::now();
        if (now - lastProgress >= PROGRESS_INTERVAL) {
            lastProgress = now;
            RecordingProgress progress;
            std::vector<std::size_t> waiting;
            for (const auto& runner : st.sinks) {
                waiting.push_back(runner->queue->Bytes());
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
            hook.Call(progress);
        }
    }
    for (auto& drain : drains) {
        drain.join();
    }
    for (auto& runner : st.sinks) {
        runner->queue->Close();
    }
    for (auto& runner : st.sinks) {
        runner->thread.join();
    }

    RecordingOutcome outcome;
    outcome.interrupted = interrupted;
    outcome.group = st.group;
    const SinkRunner* ended = nullptr; // the failed sink that ended the recording
    for (auto& runner : st.sinks) {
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
        }
        outcome.modules.push_back(std::move(m));
    }
    for (auto& runner : st.sinks) {
        SinkOutcome so;
        so.name = runner->sink->Name();
        so.droppedFrames = runner->dropped.load();
        if (!runner->failed.load()) {
            try {
                runner->sink->Finish(outcome);
            } catch (const ToolError& e) {
                runner->failed.store(true);
                runner->errorCode = e.Code();
                runner->error = e.what();
            }
        } else {
            // A failed sink still completes what it can (a header, the metadata).
            try {
                runner->sink->Finish(outcome);
            } catch (const ToolError&) {
            }
        }
        so.failed = runner->failed.load();
        so.errorCode = runner->errorCode;
        so.error = runner->error;
        so.framesWritten = runner->sink->FramesWritten();
        for (const auto& session : st.sessions) {
            if (const auto frames = runner->sink->FramesWrittenOf(session->Id())) {
                so.moduleFrames.emplace_back(session->Id(), *frames);
            }
        }
        so.notes = runner->sink->Notes();
        outcome.sinks.push_back(std::move(so));
    }
    return outcome;
}

} // namespace quelbrin_tool
