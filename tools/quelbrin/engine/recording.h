// engine/: the floor that moves samples. Library sessions, the settings sent to modules, one
// drain per module, a bounded queue per sink and the sink runner, statistics, verdicts and
// the loaded kit's own calls (kit_control.h). It builds on capture/ and host/ and knows
// nothing of the command line or the live view.
//
// The recording engine: every command that moves samples runs one Recording.
//
//   a Source per module (source.h: a module through the public API, or one from elsewhere)
//     -> a drain thread per module (module_drain.h) that hands on whole frames
//     -> one bounded queue per sink, in arrival order over all modules
//     -> each sink on a thread of its own (file writers with split parts, statistics, the
//        live view's history, ...); sinks may join and leave while it runs
//
// A sink that falls behind shows as backlog (BacklogBytes). A full backlog drops the block
// for that sink only and is recorded as a loss event of kind "backlog": a gap in a file is
// never silent. A sink that may drop blocks without losing data (a live view that only
// draws) says so with DropsAreLoss() false.
//
// Threads: Run() is called on the command's thread, which starts the modules, watches
// Ctrl-C, sink failures and the progress line, and stops the modules. Sink methods are
// called on the sink's own thread, except Finish, which Run calls on its own thread after
// that thread has ended. Nothing a sink receives is shared with another thread while it
// holds it: blocks and metadata snapshots are immutable.
//
// Adding a module is adding a ModulePlan; adding a format is adding a Sink. Neither
// changes the engine.
#ifndef QUELBRIN_TOOL_RECORDING_H
#define QUELBRIN_TOOL_RECORDING_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_model.h"
#include "source.h"

namespace quelbrin_tool {

// The live figures of one module for a progress line.
struct ModuleProgress {
    int id = 0;
    std::string name;            // "a:3" for a module of another host; "" for this host's
    int channels = 2;
    uint64_t frames = 0;
    double seconds = 0;          // since the first sample
    double rate = 0;             // frames per second so far
    int32_t fill[2] = {0, 0};    // the module's fill, percent
    int32_t waiting[2] = {0, 0}; // samples waiting in the library
    uint8_t state = 0;           // 0 idle, 1 waiting for its start condition, 2 acquiring
    uint8_t overrun = 0;
    std::optional<double> remaining;
    std::size_t backlogBytes = 0; // the most waiting in a queue this module's samples go to
};

struct RecordingProgress {
    std::vector<ModuleProgress> modules;
    std::size_t backlogBytes = 0; // the most any sink has waiting
};

struct RecordingOptions {
    // Per sink: blocks waiting beyond this many bytes are dropped and recorded as loss.
    std::size_t backlogBytes = std::size_t(256) << 20;
    // Held around the library calls of the modules' drains (see LocalSource), so that
    // another thread's calls for the same modules never meet a read round halfway.
    std::mutex* calls = nullptr;
    // Ctrl-C ends the recording; false where the command watches for it itself and ends
    // the recording with Stop (the live view, whose acquisitions start and stop often).
    bool endsOnInterrupt = true;
};

class JoinedSink;

// What a capture that joined a running recording says of its channels and of itself, in
// place of the recording's (a calibration set and a note given while it ran).
struct JoinedLabels {
    ModuleCalibration calibration;
    CaptureNotes notes;
};

class Recording {
public:
    // Modules on this host, each through the public API (local_source.h).
    Recording(std::vector<ModulePlan> modules, RecordingOptions options = {});
    // Modules from sources of the caller's (one not on this host, a test's own): each
    // plan's id and channels are its source's; its end conditions hold as for any module.
    Recording(std::vector<std::pair<ModulePlan, std::unique_ptr<Source>>> modules,
              RecordingOptions options = {});
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Before Run. The sinks are made (and their files created) before any module is sent
    // anything, so that an output that cannot be made changes nothing on a module.
    void AddSink(std::unique_ptr<Sink> sink);

    // From any thread, before or while Run runs: the sink joins the recording and is
    // given every block from the next one on, seen as if the recording began where it
    // joined (joined_sink.h); its failure ends only itself. Returns the sink, to name it
    // to Detach; null (and the sink is gone) once Run has ended. With `labels`, its
    // capture carries those instead of the recording's.
    const JoinedSink* Attach(std::unique_ptr<Sink> sink,
                             std::optional<JoinedLabels> labels = std::nullopt);
    // While Run runs: the sink leaves the recording. What waits in its queue is written,
    // then Finish is called with the modules' outcomes as they stand (still running);
    // returns its outcome. nullopt when the sink is not attached or Run has ended (Run
    // then finishes it with the others).
    std::optional<SinkOutcome> Detach(const Sink* sink);
    // From any thread: ends the recording as Ctrl-C does.
    void Stop();
    // From any thread: true once every module has started and the drains run, until Run
    // ends.
    bool Running() const;
    // From any thread: a module's metadata as it stands; null before its drain began.
    std::shared_ptr<const ModuleMetadata> Metadata(int module) const;

    // Applies every module's settings, starts them all, records until each has ended,
    // stops them and finishes the sinks. Returns the outcome; a failure of a module's
    // settings or start throws ToolError after abandoning the sinks. `onProgress` is
    // called a few times a second on the command's thread.
    template <typename OnProgress>
    RecordingOutcome Run(OnProgress onProgress) {
        ProgressHook hook(onProgress);
        return RunWith(hook);
    }
    RecordingOutcome Run();

private:
    struct ProgressHookBase {
        virtual ~ProgressHookBase() = default;
        virtual void Call(const RecordingProgress& progress) = 0;
    };
    template <typename F>
    struct ProgressHook : ProgressHookBase {
        explicit ProgressHook(F& f) : f_(f) {}
        void Call(const RecordingProgress& progress) override { f_(progress); }
        F& f_;
    };
    RecordingOutcome RunWith(ProgressHookBase& hook);

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quelbrin_tool

#endif
