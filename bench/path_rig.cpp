// The rig's clocks and options.
#include "path_rig.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace pathbench {

Options options;

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void Fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

bool Flag(const char* arg, const char* name, double* value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(arg + n + 1, &end);
    if (end == arg + n + 1 || *end != '\0' || !(v >= 0)) {
        std::fprintf(stderr, "bad value in %s\n", arg);
        std::exit(2);
    }
    *value = v;
    return true;
}

void ParseOptions(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        double consumers = options.consumers16;
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "path_bench [options] [Google Benchmark flags]\n"
                "  --path-seconds=S     measured time of each whole-path run (3)\n"
                "  --idle-seconds=S     measured time of each idle run (5)\n"
                "  --search-seconds=S   each probe of the bus rate search (3)\n"
                "  --confirm-seconds=S  the run that confirms the rate found (30)\n"
                "  --latency-us=L       the bus model's latency per transfer (125)\n"
                "  --bus-bytes=B        the bus model's bandwidth, bytes/s (53248000)\n"
                "  --consumers=N        application threads for 16 modules (16)\n");
            std::exit(0);
        }
        if (Flag(argv[i], "--path-seconds", &options.pathSeconds) ||
            Flag(argv[i], "--idle-seconds", &options.idleSeconds) ||
            Flag(argv[i], "--search-seconds", &options.searchSeconds) ||
            Flag(argv[i], "--confirm-seconds", &options.confirmSeconds) ||
            Flag(argv[i], "--latency-us", &options.latencyUs) ||
            Flag(argv[i], "--bus-bytes", &options.busBytesPerSecond)) {
            continue;
        }
        if (Flag(argv[i], "--consumers", &consumers)) {
            options.consumers16 = consumers < 1 ? 1 : int(consumers);
            continue;
        }
        argv[kept++] = argv[i];
    }
    *argc = kept;
}

}  // namespace pathbench
