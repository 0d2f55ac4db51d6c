// Preloaded into a quelbrin program by a test, so that one of its simulated modules is
// unplugged and plugged back in the middle of an acquisition, within microseconds, as a
// quick hand at the cable would: QUELBRIN_TEST_REPLUG="ID:SAMPLES" names the module by
// its ID and how many samples per channel it produces first. The copy plugged back is the
// module as it was configured (the same ID, rate and signals), fresh and idle. The calls
// are the simulated kit's control API, looked up in the program at run time.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quelbrin_sim.h"

namespace {

using ModulesFn = int32_t (*)(int32_t*, int32_t);
using StateFn = int32_t (*)(int32_t, QsimModuleState*);
using ReportedIdFn = int32_t (*)(int32_t);
using UnplugFn = int32_t (*)(int32_t);
using PlugFn = int32_t (*)(const QsimModuleConfig*);
using DefaultFn = void (*)(QsimModuleConfig*);

template <typename Fn>
Fn Find(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

void Replug(int id, unsigned long long after) {
    const auto modules = Find<ModulesFn>("qsim_modules");
    const auto state = Find<StateFn>("qsim_state");
    const auto reportedId = Find<ReportedIdFn>("qsim_reported_id");
    const auto unplug = Find<UnplugFn>("qsim_unplug");
    const auto plug = Find<PlugFn>("qsim_plug");
    const auto defaults = Find<DefaultFn>("qsim_default_config");
    if (!modules || !state || !reportedId || !unplug || !plug || !defaults) {
        std::fprintf(stderr, "replug shim: the simulated kit's control API is not loaded\n");
        return;
    }
    // The program may take a while to open the library and start: wait for as long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        int32_t handles[64];
        const int32_t n = modules(handles, 64);
        for (int32_t i = 0; i < n && i < 64; ++i) {
            QsimModuleState s{};
            if (reportedId(handles[i]) != id || state(handles[i], &s) != 0 || !s.plugged ||
                s.produced[0] < after) {
                continue;
            }
            QsimModuleConfig config;
            defaults(&config);
            config.reportedId = static_cast<uint32_t>(id);
            config.sampleRate = s.sampleRate;
            unplug(handles[i]);
            plug(&config);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::fprintf(stderr, "replug shim: module %d never produced %llu samples\n", id, after);
}

__attribute__((constructor)) void Start() {
    const char* what = std::getenv("QUELBRIN_TEST_REPLUG");
    int id = 0;
    unsigned long long after = 0;
    if (what == nullptr || std::sscanf(what, "%d:%llu", &id, &after) != 2) {
        return;
    }
    std::thread(Replug, id, after).detach();
}

} // namespace
