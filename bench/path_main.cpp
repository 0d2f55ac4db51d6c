// The whole road of a sample, through the public API against the simulated kit:
//  - path: modules in always-full mode (every status query finds a full FIFO, every read
//    is served from a prepared counter), so that what is measured is the library's cost;
//  - idle: started acquisitions with no samples arriving, the CPU time they cost;
//  - bus: sixteen modules behind one simulated USB 2.0 high-speed bus, the highest
//    sample rate at which none of them loses a sample.
// The durations come from the command line (--help); the last lines set each figure
// against the USB limit, and one module's whole path against a memcpy of the bytes it
// delivers (path/memcpy).
#include <vector>

#include "path_rig.h"

using namespace pathbench;

int main(int argc, char** argv) {
    ParseOptions(&argc, argv);
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("path/modules:1", Path, 1, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("path/modules:16", Path, 16, options.consumers16)
        ->Iterations(1)
        ->UseManualTime();
    RegisterBenchmark("path/memcpy", PathMemcpy)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/modules:1", Idle, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/modules:16", Idle, 16)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/sleep-loop:1", SleepLoop, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/sleep-loop:16", SleepLoop, 16)->Iterations(1)->UseManualTime();
    RegisterBenchmark("bus/modules:16", Bus)->Iterations(1)->UseManualTime();

    const std::vector<bench::Ratio> ratios = {
        {"path/modules:1", "", USB_SAMPLES_PER_SECOND, 30, "USB 2.0 limit, 1 module"},
        {"path/modules:1", "path/memcpy", 0, 0.4, "memcpy of the bytes delivered"},
        {"path/modules:16", "", 16 * USB_SAMPLES_PER_SECOND, 10, "USB 2.0 limit, 16 modules"},
        {"bus/modules:16", "", options.busBytesPerSecond / 2, 0, "the shared bus' limit"},
        {"idle/modules:1", "", 0.01, 1, "1% of a core per module", "core_share_per_module", true},
        {"idle/modules:16", "", 0.01, 1, "1% of a core per module", "core_share_per_module", true},
        {"idle/sleep-loop:1", "", 0.01, 0, "1% of a core per thread", "core_share_per_module"},
        {"idle/sleep-loop:16", "", 0.01, 0, "1% of a core per thread", "core_share_per_module"},
        {"idle/modules:1", "idle/sleep-loop:1", 0, 0, "", "core_share_per_module"},
        {"idle/modules:16", "idle/sleep-loop:16", 0, 0, "", "core_share_per_module"},
    };
    return bench::RunWithSummary(argc, argv, ratios);
}
