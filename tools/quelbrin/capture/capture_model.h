// The capture floor's data model: what a recording is made of, as every floor above sees it.
// A module's plan (what is sent to it, when its recording ends), its rate and where that
// came from, positioned loss events, the metadata snapshot that travels with every block,
// the frame block itself, the outcomes, and the Sink interface through which blocks leave
// the engine. The writers, the HDF5 captures and the output files of this folder build on
// it; nothing here knows of sources, drains or queues (engine/), nor of the command line.
#ifndef QUELBRIN_TOOL_CAPTURE_MODEL_H
#define QUELBRIN_TOOL_CAPTURE_MODEL_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calibration.h"
#include "exit_codes.h"
#include "settings.h"

namespace quelbrin_tool {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Why a module's recording ended.
enum class StopReason {
    Running,       // not yet ended (in snapshots taken while it runs)
    Frames,        // the asked number of samples, or round(duration x rate), arrived
    Duration,      // the asked time passed (rate not known beforehand)
    Interrupted,   // Ctrl-C or SIGTERM, or the reader of standard output went away
    ModuleEnded,   // the module went idle by itself (its count was reached)
    NeverStarted,  // the start condition (trigger, level) never came
    OutputFailed,  // a sink could not write (full disk, failing write)
    ReaderGone,    // the reader of standard output went away
    Failed,        // a device failure; see ModuleMetadata.error
    Events         // a triggered recording kept the asked number of events
};

const char* StopReasonText(StopReason reason);
// The stable name used in JSON: "samples", "duration", "interrupted", "module",
// "never_started", "output_failed", "reader_gone", "failed", "events" ("running" while it
// runs).
const char* StopReasonKey(StopReason reason);

// What the tool sends to one module, and when it ends that module's recording.
struct ModulePlan {
    // The module's device ID on this host. A module of another host (`host` given) keeps
    // its device ID there in `remoteId`, and `id` is the recording's own key for it, unique
    // over every host of the recording.
    int id = 0;
    std::string host;                     // "" for a module of this host
    int remoteId = 0;
    int channels = 2;                     // 1: channel 0 only
    ModuleSettings settings;              // applied before the start, in their order
    int32_t count1 = 0;
    int32_t count2 = 0;
    uint8_t countSel = 0;
    uint8_t option = 0;                   // start option 0 to 3
    bool trigger = false;                 // a trigger command right after the start
    std::optional<uint64_t> moduleCount;  // the module ends by itself after this many
    std::optional<double> declaredRate;   // --rate: recorded as given
    std::optional<uint64_t> frames;       // write exactly this many frames, then stop
    std::optional<double> duration;       // seconds from the first sample (unknown rate)
    std::optional<double> startTimeout;   // seconds to wait for the first sample
    int throttleMs = 0;                   // testing aid: pause before each read
    ModuleCalibration calibration;        // the channels' names and scales
    CaptureNotes notes;                   // --note, --operator
};

// The module's device ID on its own host.
inline int DeviceId(const ModulePlan& plan) { return plan.host.empty() ? plan.id : plan.remoteId; }
// How texts name the module: "3", or "a:3" for module 3 of host a.
std::string ModuleName(const ModulePlan& plan);
// What a file name or an HDF5 group carries for it: "03", or "a-03".
std::string ModuleTag(const ModulePlan& plan);

// The rate a capture records: declared with --rate, or measured from the arrivals.
struct RateInfo {
    double value = 0;                 // what files record; 0 while not known
    bool declared = false;            // from --rate; else the kit's or measured
    std::optional<double> kit;        // what the kit says the module runs at, if it can
    std::optional<double> measured;   // rounded to what the measurement supports
    double uncertainty = 0;           // relative, of the measurement
    bool deviates = false;            // declared, and measured more than 0.5% away
};

// One loss, as first seen. The missing samples lie just before a frame from `frame` to
// `lastFrame`, both included: every frame before `frame` is whole. Where the place is
// known exactly (a backlog, a failure, a module short of its count) the two are equal.
struct LossEvent {
    int channel = 0;
    uint64_t frame = 0;
    uint64_t lastFrame = 0;
    // "overrun": the module's overrun or the library's ring overflow (the library reports
    // them as one flag, set from the first refused sample until the next start); "backlog":
    // a sink fell behind by its whole backlog and `samples` frames were not written;
    // "short_of_count": the module ended with fewer samples than it counted (`samples`
    // missing); "failed": the module failed or was unplugged while it acquired, and what
    // it held then never arrived (`samples` not known).
    std::string kind;
    uint64_t samples = 0; // how many, where known (0: not known)
    bool ringFull = false; // overrun: the library's ring was (nearly) full when it was seen
    // Further losses of this kind on this channel cannot be seen until the next start:
    // an overrun's flag stays set, so only the first gap is placed.
    bool laterUndetectable = false;
    std::string sink;      // backlog: the sink that dropped them

    // A loss at one known place.
    static LossEvent At(int channel, uint64_t frame, std::string kind) {
        LossEvent e;
        e.channel = channel;
        e.frame = e.lastFrame = frame;
        e.kind = std::move(kind);
        return e;
    }
};

// One moment on both of the host's clocks.
struct Moment {
    SystemClock::time_point utc{};
    double monotonic = 0; // seconds on the host's steady clock

    static Moment Now();
};

// How the modules of one recording were started: every module is set up first, then all
// are started back to back, and (with --trigger) all are triggered in one loop after
// the last start. The spread is the time from the first call's return to the last one's.
struct GroupStart {
    std::vector<int> modules;               // in the order they were started
    // With modules of other hosts: each one's name ("a:3", "5"), in the same order.
    std::vector<std::string> names;
    double startSpread = 0;                 // seconds
    std::optional<double> triggerSpread;    // seconds, when the tool sent triggers
};

// The metadata of one module's recording as it stands: immutable once made, shared with
// every sink. The drain thread makes a new one whenever something in it changes.
// The kit that served a module, as the kit itself says. A kit that does not say (the
// vendor's) is named "vendor", with neither version nor whether it simulates.
struct KitIdentity {
    std::string name;
    std::optional<std::string> version;
    std::optional<bool> simulated; // nullopt: not said by the kit
};

// One event of a triggered recording, as its own file holds it: the trigger that opened it,
// where it lies in the module's acquisition, and how much of its window it holds.
struct EventInfo {
    int number = 1;   // 1, 2, ... per module
    int channel = 0;  // the trigger's channel, edge and level (counts)
    bool rising = true;
    uint16_t level = 0;
    uint64_t triggerFrame = 0;   // the edge's frame in the module's acquisition
    uint64_t firstFrame = 0;     // the file's first frame in the module's acquisition
    uint64_t preAsked = 0;       // frames before the trigger asked for
    uint64_t pre = 0;            // ... and held: fewer only as preShort says
    std::string preShort;        // "": all of them; "start": the acquisition began
                                 // later; "loss": samples were lost before them
    uint64_t postAsked = 0;      // frames from the trigger's on, after its last edge
    uint64_t edges = 1;          // edges in the window: each later one extends it
    uint64_t lastEdgeFrame = 0;  // the last of them, in the module's acquisition
    bool cutShort = false;       // the recording ended before the window did
};

// A module taken from another host over the network: where it came from and how its
// host's clock stands to ours, so that modules of several hosts can be aligned afterwards.
struct ClockExchangeRecord {
    int64_t sentNs = 0;       // our UTC when the request left, ns since 1970
    int64_t receivedNs = 0;   // our UTC when the reply came
    int64_t remoteNs = 0;     // the host's UTC in its reply
    int64_t remoteMonotonicNs = 0;
};

struct HostClock {
    int64_t offsetNs = 0;      // the host's UTC minus ours
    int64_t uncertaintyNs = 0; // the offset lies within offsetNs +- uncertaintyNs
    bool consistent = true;
    std::vector<ClockExchangeRecord> exchanges; // the exchanges used
};

// One frame on the host's clocks, as its sample messages carry them.
struct HostClockPair {
    uint64_t frame = 0;        // in this recording
    uint64_t hostFrame = 0;    // in the host's numbering
    int64_t utcNs = 0;         // the host's UTC of that frame
    int64_t monotonicNs = 0;   // the host's monotonic clock of that frame
};

struct RemoteOrigin {
    std::string host;
    int id = 0;                // the module's device ID on its host
    std::string broker;        // the broker's URL, secrets masked
    bool joined = false;       // joined a recording already running, else started by us
    std::optional<uint64_t> firstHostFrame; // the host's index of this recording's frame 0
    std::optional<HostClock> clock;          // absent when the host answered no request
    std::vector<HostClockPair> pairs;        // the first and then about one a second
    // How the host said its recording ended, when it ended there rather than at our stop
    // (its serve was stopped, another client stopped the module): the host's own words.
    std::optional<std::string> hostEnd;
};

struct ModuleMetadata {
    ModulePlan plan;
    std::optional<RemoteOrigin> remote;
    RateInfo rate;
    // The kit that served the module, as its source says; absent until the drain begins.
    std::optional<KitIdentity> kit;
    // Of the first sample's arrival; absent until it arrives.
    std::optional<SystemClock::time_point> startUtc;
    std::optional<double> startMonotonic; // seconds on the host's steady clock
    Moment started;                       // when the start call returned
    std::optional<Moment> triggered;      // when the trigger call returned
    std::shared_ptr<const GroupStart> group;
    uint64_t frames = 0;                  // frames handed on so far
    StopReason stop = StopReason::Running;
    std::string error;                    // with StopReason::Failed
    std::vector<LossEvent> losses;
    uint8_t overrun = 0;                  // bit 0 channel 0, bit 1 channel 1
    std::optional<EventInfo> event;       // a triggered recording's file: its event
};

// Whole frames of one module: sample i of every channel belongs to frame first + i.
struct FrameBlock {
    int module = 0;                     // device ID
    int channels = 2;
    uint64_t first = 0;                 // index of its first frame in the module's recording
    std::vector<uint16_t> samples[2];   // module values 0 to 65535; [1] empty with one channel
    SteadyClock::time_point arrival{};  // when the last of them was taken from the library
    std::shared_ptr<const ModuleMetadata> metadata; // as it stood when the block was made

    std::size_t Frames() const { return samples[0].size(); }
    std::size_t Bytes() const { return 2 * Frames() * static_cast<std::size_t>(channels); }
};

// The end of one module's recording.
struct ModuleOutcome {
    std::shared_ptr<const ModuleMetadata> metadata; // final
    ExitCode errorCode = EXIT_OK;                   // of the failure, with StopReason::Failed
    bool unplugged = false;                         // the failure was the module's unplug
    uint64_t trimmed[2] = {0, 0}; // samples past the last whole frame after the stop
    bool startConditionSeen = true; // false: the module was still waiting for it
    double seconds = 0;           // from the first sample to the last one's arrival
    // Frames per second after the first arrival (the start-up before it does not count);
    // 0 when too few arrivals came to tell.
    double effectiveRate = 0;
};

struct SinkOutcome {
    std::string name;
    bool failed = false;
    ExitCode errorCode = EXIT_OK;
    std::string error;
    uint64_t droppedFrames = 0;   // backlog losses
    uint64_t framesWritten = 0;   // over all modules
    std::vector<std::pair<int, uint64_t>> moduleFrames; // (module, frames) it holds
    std::vector<std::string> notes;
};

struct RecordingOutcome {
    std::vector<ModuleOutcome> modules;
    std::shared_ptr<const GroupStart> group;
    std::vector<SinkOutcome> sinks;
    bool interrupted = false;
    bool readerGone = false; // standard output's reader went away: a quiet, clean end

    bool DataLost() const;
};

// Where the samples go. Write, Flush and Progress run on the sink's own thread; the
// constructor, Finish and Abandon on the command's thread. Each may throw ToolError: the
// sink then receives nothing more, its failure ends the recording when EndsOnFailure(),
// and its outcome carries the message.
class Sink {
public:
    virtual ~Sink() = default;
    // For messages: the file's name, "statistics", ...
    virtual std::string Name() const = 0;
    // Blocks arrive in order per module; frame indices of one module never repeat, and a
    // gap between them is a loss already recorded (backlog or overrun).
    virtual void Write(const FrameBlock& block) = 0;
    // Called when no block has come for a while and at least once a second while blocks
    // come, so that a reader of the file sees the samples soon.
    virtual void Flush() {}
    // After the last block: complete headers and metadata with the final outcome.
    virtual void Finish(const RecordingOutcome& outcome) = 0;
    // The recording never started (the start itself failed): undo what the sink made.
    virtual void Abandon() {}
    // The frames this sink has written, and what the user should know about its files.
    virtual uint64_t FramesWritten() const = 0;
    // The frames of one module this sink has written; nullopt when it takes none of it.
    virtual std::optional<uint64_t> FramesWrittenOf(int module) const {
        (void)module;
        return std::nullopt;
    }
    virtual std::vector<std::string> Notes() const { return {}; }
    // Whether this sink takes the blocks of a module at all: one that does not is given
    // none, and its backlog holds only its own modules' samples. Called on any thread, so
    // it reads only what the constructor set.
    virtual bool Takes(int module) const {
        (void)module;
        return true;
    }
    // A block this sink had to drop loses data (files); false for a display.
    virtual bool DropsAreLoss() const { return true; }
    virtual bool EndsOnFailure() const { return true; }
    // Before any module starts, once its settings are applied, for every module it takes:
    // what the sink needs to know first (the rate the kit tells, when it can). It may
    // refuse with ToolError; nothing has started then.
    virtual void BeforeStart(const ModulePlan& plan, const std::optional<double>& kitRate) {
        (void)plan;
        (void)kitRate;
    }
    // From any thread: nullopt for a sink that sets no end of the recording; otherwise
    // whether it has all it asked for (a triggered recording's events). The recording ends
    // once every sink that asks for something has it.
    virtual std::optional<bool> Done() const { return std::nullopt; }
};

} // namespace quelbrin_tool

#endif
