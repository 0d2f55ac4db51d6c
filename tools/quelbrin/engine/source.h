// Where a drain's samples come from: one module's acquisition, as a source of whole frames.
//
// A source hands the drain aligned frames (sample i of every channel belongs to one frame),
// in order and without repeats, numbered from 0 at the start of the acquisition; losses it
// sees come as LossEvents placed between the first and last frame before which the missing
// samples can lie (capture_model.h), as narrowly as the source can know it. The
// drain (module_drain.h) does everything else once for every source: end conditions, rate
// measurement, metadata snapshots, the sinks' queues and their backlog losses, progress.
//
// Today's source is a module through the public API (local_source.h). A source that is not
// local (blocks arriving from another process) implements the same calls: Prepare and Begin
// subscribe, Read hands on the frames that have come in, Look reports the remote module's
// state and the losses its publisher placed (their frames are already the module's own
// indices), Rate passes on the publisher's account of the rate, and Stop ends the
// subscription. A Recording takes its sources from its caller (recording.h), and neither
// it nor the drain knows which kind it reads.
//
// Threads: Prepare, KitRate, Ask, Begin, Trigger and Abandon are called on the recording's
// thread before the drain starts (Abandon instead of the drain); the rest on the drain's
// thread only.
#ifndef QUELBRIN_TOOL_SOURCE_H
#define QUELBRIN_TOOL_SOURCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_model.h"

namespace quelbrin_tool {

// A module's acquisition state, as the library reports it.
enum class ModuleState : uint8_t { Idle = 0, Waiting = 1, Acquiring = 2 };

// A failure of the source; the drain ends with StopReason::Failed and this text.
struct SourceFault {
    ExitCode code = EXIT_DEVICE;
    std::string text;
    bool unplugged = false; // the module went away, maybe to come back at once
};

// What one read round brought.
struct SourceRead {
    // Whole frames, appended channel by channel; [1] stays empty with one channel. The
    // first of them is the frame after the last one handed on before.
    std::vector<uint16_t> frames[2];
    // Samples taken over all channels, whole frames or not: 0 means nothing arrived.
    std::size_t taken = 0;
    std::optional<SourceFault> fault; // the read failed; nothing more will come from it
};

// What a look at the module's condition found.
struct SourceLook {
    ModuleState state = ModuleState::Idle;
    std::vector<LossEvent> losses; // seen since the last look, each at its frames
    std::optional<SourceFault> fault;
};

class Source {
public:
    virtual ~Source() = default;

    virtual int Module() const = 0;
    virtual int Channels() const = 0;

    // Setting up: every module of a recording is prepared before any begins, then all
    // begin back to back, then those whose plan says so are triggered. Each throws
    // ToolError when it cannot; the recording then abandons the sources already begun.
    virtual void Prepare() {}
    // Before the first Begin: a source whose start is a request to another process sends it
    // here, for every module at once, and Begin takes its reply; true when it did. A source
    // asked is abandoned like one begun, should the recording not start.
    virtual bool Ask() { return false; }
    // Starts the acquisition; returns when the start call returned.
    virtual Moment Begin() = 0;
    // The trigger command; returns when it returned.
    virtual Moment Trigger() { return Moment::Now(); }
    // After Prepare (the clock is set), before any module begins: the rate the kit tells
    // this one runs at, if it can.
    virtual std::optional<double> KitRate() { return std::nullopt; }
    // The kit that serves this module, as the kit says; a source that cannot ask says so.
    virtual KitIdentity Kit() const { return KitIdentity{"unknown", std::nullopt, std::nullopt}; }
    // Another module could not begin: this one, begun already, stops without a drain.
    virtual void Abandon() {}

    // Takes what has arrived without waiting, but no sample of a channel past frame
    // `limit` (the recording's length; UINT64_MAX when open-ended). Frames beyond what
    // pairs up stay in the source until their partners come.
    virtual void Read(uint64_t limit, SourceRead& read) = 0;

    // The module's state and the losses seen since the last look. `framesGiven` is how
    // many frames the drain has taken so far.
    virtual SourceLook Look(uint64_t framesGiven) = 0;

    // Ends the acquisition. After a successful stop, Read gives what is left until it
    // gives nothing; after a failed one, only what waits at that moment.
    virtual std::optional<SourceFault> Stop() = 0;

    // After the last Read: losses only the end can tell (frames of a remote module that
    // never came), each at its frame.
    virtual std::vector<LossEvent> Final() { return {}; }

    // Samples of `channel` that never found their partners to make a whole frame.
    virtual uint64_t Unpaired(int channel) const = 0;

    // For progress lines: samples waiting before the drain, and the module's fill, percent.
    virtual void Levels(int32_t waiting[2], int32_t fill[2]) {
        waiting[0] = waiting[1] = fill[0] = fill[1] = 0;
    }

    // A source that carries its own account of the rate (a remote one passes on its
    // publisher's) gives it here, and the drain records it instead of measuring one.
    virtual std::optional<RateInfo> Rate() const { return std::nullopt; }

    // A module of another host: where it comes from and how that host's clock stands to
    // ours, as far as known now; the drain puts it into the module's metadata.
    virtual std::optional<RemoteOrigin> Remote() const { return std::nullopt; }
};

} // namespace quelbrin_tool

#endif
