// The drain: one module's acquisition from its source to its sinks' queues, on a thread of
// its own, until the plan or a stop ends it. The one loop every command that moves samples
// runs (acquire, the live view):
//   - read rounds from the source, a short pause when little came;
//   - a look at the module's state and loss flags every 50 ms, losses placed at their frame;
//   - whole frames handed to every sink's queue as one immutable block; a queue that cannot
//     take it drops it, which is a "backlog" loss at its frame when the sink says so;
//   - the rate measured from the arrivals (unless declared, told by the kit or carried by
//     the source), and the metadata snapshot renewed whenever something in it changes;
//   - end conditions: the asked frames or duration, a start condition that never came, the
//     module ending by itself, a failure, or `stop`; then the source is stopped and what it
//     still holds is taken.
#ifndef QUELBRIN_TOOL_MODULE_DRAIN_H
#define QUELBRIN_TOOL_MODULE_DRAIN_H

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "recording.h"
#include "sink_lanes.h"
#include "source.h"

namespace quelbrin_tool {

// A rate further than this, relatively, from the declared one contradicts it: refused
// before the start when the kit tells it, a warning when measured.
constexpr double RATE_TOLERANCE = 0.005;

// How the module was started, for its metadata and its rate.
struct DrainStart {
    SteadyClock::time_point steady{}; // when the start call returned
    Moment started;
    std::optional<Moment> triggered;
    std::shared_ptr<const GroupStart> group;
    std::optional<double> kitRate;    // what the kit says the module runs at
    std::optional<KitIdentity> kit;   // the kit serving the module, as it says
};

class ModuleDrain {
public:
    ModuleDrain(ModulePlan plan, Source& source, const SinkLanes& lanes, DrainStart start);
    ~ModuleDrain();
    ModuleDrain(const ModuleDrain&) = delete;
    ModuleDrain& operator=(const ModuleDrain&) = delete;

    // Runs until the plan or `stop` ends it; stops the source. Never throws.
    ModuleOutcome Run(const std::atomic<bool>& stop);

    // From any thread while it runs.
    ModuleProgress Progress() const;
    // The metadata as it stands (the last snapshot handed on); from any thread.
    std::shared_ptr<const ModuleMetadata> Metadata() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quelbrin_tool

#endif
