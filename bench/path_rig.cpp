// The rig's options.
#include "path_rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pathbench {

Options options;

// Compacts argv in place: recognised options are consumed and the rest keep their order behind the
// program name. With {prog, --path-seconds=5, --benchmark_filter=x} the filter moves to argv[1]
// and *argc becomes 2.
void ParseOptions(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        // The integer options pass through doubles, as bench::Flag is given doubles for every
        // option here. They are reloaded from options on each pass, so a later flag overrides an
        // earlier one.
        double consumers = options.consumers16;
        double workerCpu = options.workerCpu;
        double readerCpu = options.readerCpu;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "path_bench [options] [Google Benchmark flags]\n"
                "  --path-seconds=S     measured time of each whole-path run (3)\n"
                "  --idle-seconds=S     measured time of each idle run (5)\n"
                "  --search-seconds=S   each probe of the bus rate search (3)\n"
                "  --confirm-seconds=S  the run that confirms the rate found (30)\n"
                "  --latency-us=L       the bus model's latency per transfer (125)\n"
                "  --bus-bytes=B        the bus model's bandwidth, bytes/s (53248000)\n"
                "  --consumers=N        application threads for 16 modules (16)\n"
                "  --worker-cpu=C       whole path: every worker on CPU C (by the scheduler)\n"
                "  --reader-cpu=C       whole path: every application thread on CPU C\n");
            std::exit(0);
        }
        // These fields are doubles already, so bench::Flag gets their addresses directly, and the
        // chain stops at the first match.
        if (bench::Flag(argv[i], "--path-seconds", &options.pathSeconds) ||
            bench::Flag(argv[i], "--idle-seconds", &options.idleSeconds) ||
            bench::Flag(argv[i], "--search-seconds", &options.searchSeconds) ||
            bench::Flag(argv[i], "--confirm-seconds", &options.confirmSeconds) ||
            bench::Flag(argv[i], "--latency-us", &options.latencyUs) ||
            bench::Flag(argv[i], "--bus-bytes", &options.busBytesPerSecond)) {
            continue;
        }
        if (bench::Flag(argv[i], "--consumers", &consumers)) {
            // Values below 1 become 1 and fractions are cut off: 0.5 gives 1, 2.9 gives 2.
            options.consumers16 = consumers < 1 ? 1 : int(consumers);
            continue;
        }
        if (bench::Flag(argv[i], "--worker-cpu", &workerCpu)) {
            options.workerCpu = int(workerCpu);
            continue;
        }
        if (bench::Flag(argv[i], "--reader-cpu", &readerCpu)) {
            options.readerCpu = int(readerCpu);
            continue;
        }
        // kept cannot pass i, so this write does not overwrite an argument still to be read.
        argv[kept++] = argv[i];
    }
    *argc = kept;
}

}  // namespace pathbench
