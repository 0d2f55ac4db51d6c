// idle: started acquisitions with no samples arriving, the CPU time they cost, against
// threads that only sleep.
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

void Idle(benchmark::State& state, int modules) {
    Rig rig(modules, 0.0);  // the manual clock: no sample ever arrives
    if (!rig.Ok()) {
        return Fail(state, "the simulated modules did not appear");
    }
    double share = 0;
    for (auto _ : state) {
        if (!rig.StartAll()) {
            return Fail(state, "an acquisition did not start");
        }
        Sleep(0.2);
        const double t0 = Seconds(), cpu0 = ProcessCpuSeconds();
        Sleep(options.idleSeconds);
        const double t1 = Seconds(), cpu1 = ProcessCpuSeconds();
        share = (cpu1 - cpu0) / (t1 - t0) / modules;
        state.SetIterationTime(t1 - t0);
        rig.StopAll();
    }
    state.counters["core_share_per_module"] = share;
    state.counters["percent_of_a_core"] = share * 100;
}

// The floor under the idle cost: threads that do nothing but pause 1 ms in a loop, as an
// idle worker does between its status queries. Waking a thread 1000 times a second has a
// price of its own, which depends on the machine (more so in a virtual one).
void SleepLoop(benchmark::State& state, int threads) {
    double share = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < threads; ++i) {
            sleepers.emplace_back([&stop] {
                while (!stop.load(std::memory_order_relaxed)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        Sleep(0.2);
        const double t0 = Seconds(), cpu0 = ProcessCpuSeconds();
        Sleep(options.idleSeconds);
        const double t1 = Seconds(), cpu1 = ProcessCpuSeconds();
        share = (cpu1 - cpu0) / (t1 - t0) / threads;
        state.SetIterationTime(t1 - t0);
        stop.store(true);
        for (std::thread& t : sleepers) {
            t.join();
        }
    }
    state.counters["core_share_per_module"] = share;
    state.counters["percent_of_a_core"] = share * 100;
}

}  // namespace pathbench
