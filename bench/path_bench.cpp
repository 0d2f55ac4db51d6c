// path: the whole road of a sample through the public API, with modules in always-full
// mode (every status query finds a full FIFO, every read is served from a prepared
// counter), so that what is measured is the library's cost.
#include "path_rig.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace pathbench {

void Path(benchmark::State& state, int modules, int consumers) {
    Rig rig(modules, QSIM_DEFAULT_RATE);
    if (!rig.Ok()) {
        return Fail(state, "the simulated modules did not appear");
    }
    for (int id = 0; id < modules; ++id) {
        qsim_set_full(rig.Handle(id), QSIM_FIFO_SAMPLES);
    }
    // Two pinned threads on two CPUs: how long a cache line takes between them, before and
    // after the run (the path hands every sample across; a virtual machine's host may move
    // its CPUs meanwhile).
    const bool pair = options.workerCpu >= 0 && options.readerCpu >= 0 &&
                      options.workerCpu != options.readerCpu;
    const double tripBefore = pair ? bench::RoundTripNs(options.workerCpu, options.readerCpu) : 0;
    double rate = 0, cpuPerMillion = 0, gaps = 0;
    for (auto _ : state) {
        // A worker runs where the thread that starts it may run.
        const std::vector<int> cpus = bench::AllowedCpus();
        if (options.workerCpu >= 0 && !bench::PinThread(options.workerCpu)) {
            state.SkipWithError("--worker-cpu names a CPU this process may not use");
            return;
        }
        const bool started = rig.StartAll();
        bench::AllowThread(cpus);
        if (!started) {
            return Fail(state, "an acquisition did not start");
        }
        {
            Consumers take(modules, consumers, options.readerCpu);
            Sleep(0.2);  // past the first cycles
            const double t0 = Seconds(), cpu0 = ProcessCpuSeconds(), n0 = take.Delivered();
            Sleep(options.pathSeconds);
            const double t1 = Seconds(), cpu1 = ProcessCpuSeconds(), n1 = take.Delivered();
            rate = (n1 - n0) / (t1 - t0);
            cpuPerMillion = (cpu1 - cpu0) / (n1 - n0) * 1e6;
            gaps = double(take.Gaps());
            state.SetIterationTime(t1 - t0);
            if (take.PinFailed()) {
                state.SkipWithError("--reader-cpu names a CPU this process may not use");
                break;
            }
        }
        rig.StopAll();
    }
    if (pair) {
        state.counters["trip_ns_before"] = tripBefore;
        state.counters["trip_ns_after"] = bench::RoundTripNs(options.workerCpu, options.readerCpu);
    }
    state.counters[bench::RATE] = rate;
    state.counters["cpu_ms_per_Msample"] = cpuPerMillion * 1e3;
    state.counters["cores_busy"] = cpuPerMillion * rate / 1e6;
    // In always-full mode the worker may outrun the application; refused blocks show here.
    state.counters["gaps"] = gaps;
}

// The reference of the whole path: one thread copying the bytes the application takes per
// call (BUFFER_SAMPLES samples) into its buffer, over and over, with plain memcpy. Source and
// destination stay in the core's caches, as the ring's first blocks and the application's
// buffer do when it keeps up, so this is the copy's best case.
void PathMemcpy(benchmark::State& state) {
    std::vector<int32_t> source(BUFFER_SAMPLES), buffer(BUFFER_SAMPLES);
    for (int32_t i = 0; i < BUFFER_SAMPLES; ++i) {
        source[size_t(i)] = i & 0xFFFF;
    }
    double rate = 0;
    for (auto _ : state) {
        const double t0 = Seconds();
        double copied = 0, t1 = t0;
        while (t1 - t0 < options.pathSeconds) {
            for (int k = 0; k < 100; ++k) {
                std::memcpy(buffer.data(), source.data(), sizeof(int32_t) * BUFFER_SAMPLES);
                benchmark::DoNotOptimize(buffer.data());
                benchmark::ClobberMemory();
            }
            copied += 100.0 * BUFFER_SAMPLES;
            t1 = Seconds();
        }
        rate = copied / (t1 - t0);
        state.SetIterationTime(t1 - t0);
    }
    state.counters[bench::RATE] = rate;
}

}  // namespace pathbench
