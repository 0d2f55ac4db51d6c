// The C++ wrapper (quelbrin.hpp) against the plain C API, in the same run:
//  - deliver: one module in always-full mode (the library's cost only, no USB rate holding
//    it back); what a plain Quelbrin_Data_Get loop takes per second, and what the wrapper's
//    frame callback hands over per second;
//  - wake: a read_frames blocked on a module whose manual clock then steps; how long after
//    the samples reached the library's rings the read returns;
//  - idle: a read_frames blocked on a module that brings nothing; the CPU time it costs.
// The durations come from the command line (--help).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bench_helpers.h"
#include "quelbrin.hpp"
#include "quelbrin_sim.h"
#include "summary.h"

namespace {

constexpr int32_t BUFFER_SAMPLES = 100000;  // what the plain loop takes per call
constexpr std::size_t EVERY = 100000;       // frames per callback
constexpr uint32_t WAKE_FRAMES = 1000;      // what one wake trial steps the clock by
// The simulated module's fastest clock, per channel: both channels together 75% of what
// USB 2.0 high speed carries (26.6 million samples a second).
constexpr double FAST_RATE = 10e6;

struct Options {
    double deliverSeconds = 3;
    double idleSeconds = 5;
    int wakeTrials = 300;
} options;

using bench::Accept;
using bench::Fail;
using bench::Flag;
using bench::ProcessCpuSeconds;
using bench::Seconds;
using bench::Sleep;
using bench::ThreadCpuSeconds;

// Module 0 alone on a bare bus, the request log off (it is for tests, not throughput).
int32_t PlugOne(double rate) {
    qsim_reset();
    QsimModuleConfig config;
    qsim_default_config(&config);
    config.reportedId = 0;
    config.sampleRate = rate;
    const int32_t handle = qsim_plug(&config);
    qsim_log_enable(handle, 0);
    return handle;
}

// --- deliver ---------------------------------------------------------------------------

// Samples per second (both channels) handed to the application, and the CPU time of the
// thread that takes them per million, measured over the same window.
struct Delivery {
    std::atomic<uint64_t> samples{0};
    std::atomic<double> readerCpu{0};  // the taking thread's CPU time, as it last said

    void Took(uint64_t n) {
        samples.fetch_add(n, std::memory_order_relaxed);
        readerCpu.store(ThreadCpuSeconds(), std::memory_order_relaxed);
    }
};

struct Window {
    double rate = 0, cpuPerMillion = 0;
};

Window Measure(const Delivery& d) {
    Sleep(0.2);  // past the first cycles
    const double t0 = Seconds(), n0 = double(d.samples.load()), c0 = d.readerCpu.load();
    Sleep(options.deliverSeconds);
    const double t1 = Seconds(), n1 = double(d.samples.load()), c1 = d.readerCpu.load();
    return {(n1 - n0) / (t1 - t0), n1 > n0 ? (c1 - c0) / (n1 - n0) * 1e6 : 0};
}

// Did the module or a ring lose samples? Asked while the acquisition still runs.
bool Overran() {
    uint8_t state = 0, overrun = 0;
    return Quelbrin_Status_Get(0, &state, &overrun) != QUELBRIN_ERR_NONE || state != 2 ||
           overrun != 0;
}

void Report(benchmark::State& state, const Window& w, bool lost) {
    state.counters[bench::RATE] = w.rate;
    state.counters["reader_cpu_ms_per_Msample"] = w.cpuPerMillion * 1e3;
    // Always full, the worker outruns any reader and its rings refuse blocks: expected
    // there; at a module's rate, a loss means the reader fell behind.
    state.counters["lost"] = lost ? 1 : 0;
}

// Once the library sees the module: `rate` samples per second per channel, or always full
// for 0.
void Produce(int32_t handle, double rate) {
    if (rate > 0) {
        qsim_set_rate(handle, rate);
    } else {
        qsim_set_full(handle, QSIM_FIFO_SAMPLES);
    }
}

// The reference: an application thread taking both channels in turn, up to 100,000
// samples a call, pausing 100 us when a pass finds nothing.
void PlainLoop(benchmark::State& state, double rate) {
    const int32_t handle = PlugOne(QSIM_DEFAULT_RATE);
    if (Quelbrin_Load() != 0 || qsim_wait_idle(10000) != 0 || Quelbrin_Chk(0) != 0) {
        Quelbrin_Unload();
        return Fail(state, "the simulated module did not appear");
    }
    Produce(handle, rate);
    Window w;
    bool lost = false;
    for (auto _ : state) {
        if (Quelbrin_Adc_Start(0, 0, 0, 0, 0, 0) != QUELBRIN_ERR_NONE) {
            Quelbrin_Unload();
            return Fail(state, "the acquisition did not start");
        }
        std::atomic<bool> stop{false};
        Delivery d;
        std::thread app([&] {
            std::vector<int32_t> buffer(BUFFER_SAMPLES);
            while (!stop.load(std::memory_order_relaxed)) {
                int32_t pass = 0;
                for (uint8_t ch = 0; ch < 2; ++ch) {
                    int32_t n = BUFFER_SAMPLES;
                    if (Quelbrin_Data_Get(0, ch, buffer.data(), &n) == QUELBRIN_ERR_NONE) {
                        pass += n;
                    }
                }
                if (pass == 0) {
                    Sleep(100e-6);
                } else {
                    d.Took(uint64_t(pass));
                }
            }
        });
        w = Measure(d);
        lost = Overran();
        stop = true;
        app.join();
        Quelbrin_Adc_Stop(0);
        state.SetIterationTime(options.deliverSeconds);
    }
    Quelbrin_Unload();
    qsim_reset();
    Report(state, w, lost);
}

// The wrapper: on_frames with batches of 100,000 frames (the plain loop's 100,000 samples
// of each channel), counting both channels' samples.
void Callback(benchmark::State& state, double rate) {
    const int32_t handle = PlugOne(QSIM_DEFAULT_RATE);
    std::error_code ec;
    quelbrin::Library lib(ec);
    if (ec) return Fail(state, "the library did not open");
    quelbrin::Module m = lib.wait_for_module(0, std::chrono::seconds(10), ec);
    if (ec) return Fail(state, "the simulated module did not appear");
    Produce(handle, rate);
    Window w;
    bool lost = false;
    for (auto _ : state) {
        quelbrin::Acquisition acq = m.start(quelbrin::StartOptions{}, ec);
        if (ec) return Fail(state, "the acquisition did not start");
        Delivery d;
        std::atomic<bool> told{false};
        acq.on_frames(EVERY, [&](const quelbrin::FrameBlock& frames, quelbrin::Loss loss) {
            d.Took(2 * frames.size);
            if (loss.any()) told = true;
        });
        w = Measure(d);
        lost = Overran() || told.load();
        acq.stop(ec);
        state.SetIterationTime(options.deliverSeconds);
    }
    qsim_reset();
    Report(state, w, lost);
}

// --- wake ------------------------------------------------------------------------------

// The moment both channels hold `n` samples in the library, seen by a thread that asks
// Quelbrin_Length without pause (this measurement's own cost, not the wrapper's).
double ArrivalOf(int32_t n, const std::atomic<bool>& returned) {
    for (;;) {
        int32_t s0 = 0, s1 = 0, f0 = 0, f1 = 0;
        Quelbrin_Length(0, &s0, &s1, &f0, &f1);
        if (s0 >= n && s1 >= n) return Seconds();
        if (returned.load()) return -1;  // taken before it was seen: the trial does not count
    }
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

void Wake(benchmark::State& state) {
    const int32_t handle = PlugOne(0);  // manual clock: samples appear at qsim_advance
    std::error_code ec;
    quelbrin::Library lib(ec);
    if (ec) return Fail(state, "the library did not open");
    quelbrin::Module m = lib.wait_for_module(0, std::chrono::seconds(10), ec);
    if (ec) return Fail(state, "the simulated module did not appear");
    std::vector<double> afterArrival, afterStep;
    int uncounted = 0;
    for (auto _ : state) {
        quelbrin::Acquisition acq = m.start(quelbrin::StartOptions{}, ec);
        if (ec) return Fail(state, "the acquisition did not start");
        std::vector<quelbrin::Frame> frames(WAKE_FRAMES);
        for (int trial = 0; trial < options.wakeTrials; ++trial) {
            std::atomic<bool> returned{false};
            double back = 0;
            std::size_t got = 0;
            std::thread reader([&] {
                got = acq.read_frames(frames.data(), frames.size(), std::chrono::seconds(5));
                back = Seconds();
                returned = true;
            });
            // Long enough for the reader to poll at its idle pace (the short pause lasts
            // 10 ms after the last samples), at a different phase of it each time.
            Sleep(0.012 + 0.001 * double(trial % 7) / 7);
            const double stepped = Seconds();
            qsim_advance(handle, WAKE_FRAMES);
            const double arrived = ArrivalOf(int32_t(WAKE_FRAMES), returned);
            reader.join();
            if (got != WAKE_FRAMES) return Fail(state, "a read did not get its frames");
            if (arrived < 0) {
                ++uncounted;
                continue;
            }
            afterArrival.push_back((back - arrived) * 1e3);
            afterStep.push_back((back - stepped) * 1e3);
        }
        acq.stop(ec);
        state.SetIterationTime(1);
    }
    qsim_reset();
    state.counters["wake_median_ms"] = Percentile(afterArrival, 0.5);
    state.counters["wake_p99_ms"] = Percentile(afterArrival, 0.99);
    state.counters["wake_max_ms"] = Percentile(afterArrival, 1.0);
    // From the clock's step: the worker's own pause (1 ms) and its read come first.
    state.counters["from_step_median_ms"] = Percentile(afterStep, 0.5);
    state.counters["from_step_max_ms"] = Percentile(afterStep, 1.0);
    state.counters["trials"] = double(afterArrival.size());
    state.counters["uncounted"] = double(uncounted);
}

// --- idle ------------------------------------------------------------------------------

// A read_frames waiting for samples that never come: the reading thread's CPU time per
// second, and the whole process's (the library's idle worker and the kit included).
void IdleRead(benchmark::State& state) {
    PlugOne(0);
    std::error_code ec;
    quelbrin::Library lib(ec);
    if (ec) return Fail(state, "the library did not open");
    quelbrin::Module m = lib.wait_for_module(0, std::chrono::seconds(10), ec);
    if (ec) return Fail(state, "the simulated module did not appear");
    double reader = 0, process = 0;
    for (auto _ : state) {
        quelbrin::Acquisition acq = m.start(quelbrin::StartOptions{}, ec);
        if (ec) return Fail(state, "the acquisition did not start");
        std::vector<quelbrin::Frame> frames(1000);
        double cpu = 0, wall = 0;
        const double p0 = ProcessCpuSeconds();
        std::thread t([&] {
            const double w0 = Seconds(), c0 = ThreadCpuSeconds();
            acq.read_frames(frames.data(), frames.size(),
                            std::chrono::duration<double>(options.idleSeconds));
            cpu = ThreadCpuSeconds() - c0;
            wall = Seconds() - w0;
        });
        t.join();
        process = (ProcessCpuSeconds() - p0) / wall;
        reader = cpu / wall;
        acq.stop(ec);
        state.SetIterationTime(wall);
    }
    qsim_reset();
    state.counters["reader_core_share"] = reader;
    state.counters["process_core_share"] = process;
}

// The floor under that: a thread doing nothing but pausing 1 ms in a loop.
void SleepLoop(benchmark::State& state) {
    double share = 0;
    for (auto _ : state) {
        const double w0 = Seconds(), c0 = ThreadCpuSeconds();
        while (Seconds() - w0 < options.idleSeconds) Sleep(0.001);
        const double wall = Seconds() - w0;
        share = (ThreadCpuSeconds() - c0) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["reader_core_share"] = share;
}

// Takes this program's own flags out of argv; the rest go to Google Benchmark.
void ParseOptions(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("quelbrin_bench_wrapper [--deliver-seconds=S] [--idle-seconds=S] "
                        "[--wake-trials=N] [benchmark flags]\n");
            std::exit(0);
        }
        double trials = 0;
        if (Flag(argv[i], "--deliver-seconds", &options.deliverSeconds, Accept::Positive) ||
            Flag(argv[i], "--idle-seconds", &options.idleSeconds, Accept::Positive)) {
            continue;
        }
        if (Flag(argv[i], "--wake-trials", &trials, Accept::Positive)) {
            options.wakeTrials = int(trials);
            continue;
        }
        argv[kept++] = argv[i];
    }
    *argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    ParseOptions(&argc, argv);
    using benchmark::RegisterBenchmark;
    // Always full: the most the library can hand over, where the reader's own cost shows.
    RegisterBenchmark("deliver/full/data-get-loop", PlainLoop, 0.0)
        ->Iterations(1)
        ->UseManualTime();
    RegisterBenchmark("deliver/full/callback", Callback, 0.0)->Iterations(1)->UseManualTime();
    // A module at 10 million samples a second per channel, near the USB 2.0 limit.
    RegisterBenchmark("deliver/fast/data-get-loop", PlainLoop, FAST_RATE)
        ->Iterations(1)
        ->UseManualTime();
    RegisterBenchmark("deliver/fast/callback", Callback, FAST_RATE)->Iterations(1)->UseManualTime();
    RegisterBenchmark("wake/read_frames", Wake)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/read_frames", IdleRead)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/sleep-loop", SleepLoop)->Iterations(1)->UseManualTime();

    const std::vector<bench::Ratio> ratios = {
        {"deliver/full/callback", "deliver/full/data-get-loop", 0, 0.9, "the plain Data_Get loop"},
        {"deliver/fast/callback", "deliver/fast/data-get-loop", 0, 0.9, "the plain Data_Get loop"},
        {"deliver/full/callback", "deliver/full/data-get-loop", 0, 0, "reader CPU per sample",
         "reader_cpu_ms_per_Msample"},
        {"deliver/fast/callback", "deliver/fast/data-get-loop", 0, 0, "reader CPU per sample",
         "reader_cpu_ms_per_Msample"},
        {"wake/read_frames", "", 2, 1, "2 ms after arrival (p99)", "wake_p99_ms", true},
        {"wake/read_frames", "", 2, 0, "2 ms after arrival (max)", "wake_max_ms", true},
        {"idle/read_frames", "", 0.01, 0, "1% of a core", "reader_core_share"},
        {"idle/read_frames", "idle/sleep-loop", 0, 0, "", "reader_core_share"},
    };
    return bench::RunWithSummary(argc, argv, ratios);
}
