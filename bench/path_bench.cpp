// The whole road of a sample, through the public API against the simulated kit:
//  - path: modules in always-full mode (every status query finds a full FIFO, every read
//    is served from a prepared counter), so that what is measured is the library's cost;
//  - idle: started acquisitions with no samples arriving, the CPU time they cost;
//  - bus: sixteen modules behind one simulated USB 2.0 high-speed bus, the highest
//    sample rate at which none of them loses a sample.
// The durations come from the command line (--help); the last lines set each figure
// against the USB limit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "summary.h"

namespace {

// USB 2.0 high speed, bulk: 13 packets of 512 bytes per 125 us microframe.
constexpr double USB_BYTES_PER_SECOND = 13 * 512 / 125e-6;  // 53,248,000
constexpr double USB_SAMPLES_PER_SECOND = USB_BYTES_PER_SECOND / 2;
constexpr int32_t BUFFER_SAMPLES = 100000;  // what the application takes per call

struct Options {
    double pathSeconds = 3;
    double idleSeconds = 5;
    double searchSeconds = 3;
    double confirmSeconds = 30;
    double latencyUs = 125;
    double busBytesPerSecond = USB_BYTES_PER_SECOND;
    int consumers16 = 16;  // application threads taking samples from 16 modules
} options;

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

// --- the simulated bus and the library -------------------------------------------------

// Modules 0..n-1 on a bare bus, the library open and every module present.
class Rig {
public:
    Rig(int n, double rate) {
        qsim_reset();
        for (int id = 0; id < n; ++id) {
            QsimModuleConfig config;
            qsim_default_config(&config);
            config.reportedId = uint32_t(id);
            config.sampleRate = rate;
            const int32_t handle = qsim_plug(&config);
            qsim_log_enable(handle, 0);  // the request log is for tests, not for throughput
            handles_.push_back(handle);
        }
        ok_ = Quelbrin_Load() == 0 && qsim_wait_idle(10000) == 0;
        for (int id = 0; ok_ && id < n; ++id) {
            ok_ = Quelbrin_Chk(int16_t(id)) == QUELBRIN_ERR_NONE;
        }
    }
    ~Rig() {
        Quelbrin_Unload();
        qsim_reset();
    }
    bool Ok() const { return ok_; }
    int Size() const { return int(handles_.size()); }
    int32_t Handle(int id) const { return handles_[size_t(id)]; }
    bool StartAll() {
        for (int id = 0; id < Size(); ++id) {
            if (Quelbrin_Adc_Start(int16_t(id), 0, 0, 0, 0, 0) != QUELBRIN_ERR_NONE) {
                return false;
            }
        }
        return true;
    }
    void StopAll() {
        for (int id = 0; id < Size(); ++id) {
            Quelbrin_Adc_Stop(int16_t(id));
        }
    }
    // Did any module or ring lose a sample? Asked while the acquisitions still run.
    bool AnyOverrun() {
        for (int id = 0; id < Size(); ++id) {
            uint8_t state = 0, overrun = 0;
            if (Quelbrin_Status_Get(int16_t(id), &state, &overrun) != QUELBRIN_ERR_NONE ||
                state != 2 || overrun != 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<int32_t> handles_;
    bool ok_ = false;
};

// Application threads taking samples as they come, each from its share of the modules.
// Both sources count upwards by one per sample (mod 65536) on each channel, so a chunk
// that does not continue the one before it shows a loss. A pass that finds nothing at all
// waits 100 us, as an application would, instead of spinning on empty rings.
class Consumers {
public:
    Consumers(int modules, int threads) : channels_(size_t(modules) * 2) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, modules, threads] { Run(t, modules, threads); });
        }
    }
    ~Consumers() {
        stop_.store(true);
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    double Delivered() const {
        double sum = 0;
        for (const Channel& c : channels_) {
            sum += double(c.delivered.load(std::memory_order_relaxed));
        }
        return sum;
    }
    int64_t Gaps() const {
        int64_t sum = 0;
        for (const Channel& c : channels_) {
            sum += c.gaps.load(std::memory_order_relaxed);
        }
        return sum;
    }

private:
    struct Channel {
        std::atomic<int64_t> delivered{0};
        std::atomic<int64_t> gaps{0};
        int32_t next = -1;  // the counter value the next sample must carry
    };

    void Run(int t, int modules, int threads) {
        std::vector<int32_t> buffer(BUFFER_SAMPLES);
        while (!stop_.load(std::memory_order_relaxed)) {
            bool any = false;
            for (int id = t; id < modules; id += threads) {
                for (uint8_t ch = 0; ch < 2; ++ch) {
                    int32_t length = BUFFER_SAMPLES;
                    Quelbrin_Data_Get(int16_t(id), ch, buffer.data(), &length);
                    if (length <= 0) {
                        continue;
                    }
                    any = true;
                    Channel& c = channels_[size_t(id) * 2 + ch];
                    const int32_t first = buffer[0];
                    const int32_t last = buffer[size_t(length) - 1];
                    if ((c.next >= 0 && first != c.next) || last != ((first + length - 1) & 0xFFFF)) {
                        c.gaps.fetch_add(1, std::memory_order_relaxed);
                    }
                    c.next = (last + 1) & 0xFFFF;
                    c.delivered.fetch_add(length, std::memory_order_relaxed);
                }
            }
            if (!any) {
                Sleep(100e-6);
            }
        }
    }

    std::vector<Channel> channels_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

void Fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

// --- path ------------------------------------------------------------------------------

void Path(benchmark::State& state, int modules, int consumers) {
    Rig rig(modules, QSIM_DEFAULT_RATE);
    if (!rig.Ok()) {
        return Fail(state, "the simulated modules did not appear");
    }
    for (int id = 0; id < modules; ++id) {
        qsim_set_full(rig.Handle(id), QSIM_FIFO_SAMPLES);
    }
    double rate = 0, cpuPerMillion = 0, gaps = 0;
    for (auto _ : state) {
        if (!rig.StartAll()) {
            return Fail(state, "an acquisition did not start");
        }
        {
            Consumers take(modules, consumers);
            Sleep(0.2);  // past the first cycles
            const double t0 = Seconds(), cpu0 = ProcessCpuSeconds(), n0 = take.Delivered();
            Sleep(options.pathSeconds);
            const double t1 = Seconds(), cpu1 = ProcessCpuSeconds(), n1 = take.Delivered();
            rate = (n1 - n0) / (t1 - t0);
            cpuPerMillion = (cpu1 - cpu0) / (n1 - n0) * 1e6;
            gaps = double(take.Gaps());
            state.SetIterationTime(t1 - t0);
        }
        rig.StopAll();
    }
    state.counters[bench::RATE] = rate;
    state.counters["cpu_ms_per_Msample"] = cpuPerMillion * 1e3;
    state.counters["cores_busy"] = cpuPerMillion * rate / 1e6;
    // In always-full mode the worker may outrun the application; refused blocks show here.
    state.counters["gaps"] = gaps;
}

// --- idle ------------------------------------------------------------------------------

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

// --- bus -------------------------------------------------------------------------------

struct BusRun {
    bool lost;         // a module or a ring overran, or a channel shows a gap
    double growth;     // how fast the modules' FIFOs fill up, samples per second, all of them
    double delivered;  // samples per second the application took
    // Without loss, and with a backlog that does not grow by more than 0.1% of production.
    bool Clean(double produced) const { return !lost && growth < 0.001 * produced; }
};

// Samples waiting in all modules' FIFOs together.
double Backlog(Rig& rig) {
    double sum = 0;
    for (int id = 0; id < rig.Size(); ++id) {
        QsimModuleState st;
        if (qsim_state(rig.Handle(id), &st) == 0) {
            sum += double(st.fifoCount[0]) + double(st.fifoCount[1]);
        }
    }
    return sum;
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = double(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

// Sixteen modules at `rate` per channel for `seconds`, behind the shared bus. A FIFO of
// 1,048,576 samples hides a small shortfall for a long time, so besides the losses the
// run watches the backlog in the modules: a rate the bus cannot carry makes it grow.
BusRun RunAt(Rig& rig, double rate, double seconds) {
    for (int id = 0; id < rig.Size(); ++id) {
        qsim_set_rate(rig.Handle(id), rate);
    }
    BusRun run{true, 0, 0};
    if (!rig.StartAll()) {
        return run;
    }
    {
        Consumers take(rig.Size(), 1);
        const double t0 = Seconds();
        std::vector<double> when, backlog;
        for (double now = t0; now - t0 < seconds; now = Seconds()) {
            Sleep(0.01);
            if (now - t0 > 0.5) {  // past the start-up
                when.push_back(now - t0);
                backlog.push_back(Backlog(rig));
            }
        }
        const bool overrun = rig.AnyOverrun();
        const double t1 = Seconds();
        run.delivered = take.Delivered() / (t1 - t0);
        run.growth = Slope(when, backlog);
        rig.StopAll();
        run.lost = overrun || take.Gaps() != 0;
    }
    for (int id = 0; id < rig.Size(); ++id) {
        QsimModuleState st;
        if (qsim_state(rig.Handle(id), &st) != 0 || st.overrun[0] || st.overrun[1]) {
            run.lost = true;
        }
    }
    return run;
}

void Print(const char* what, double rate, double limit, double seconds, const BusRun& run) {
    std::printf("  bus %s: %8.0f samples/s per channel (%5.1f%% of the limit), %4.0f s: %s, "
                "FIFO backlog %+.0f samples/s\n",
                what, rate, 100 * rate / limit, seconds,
                run.lost ? "LOSS" : "no loss", run.growth);
    std::fflush(stdout);
}

void Bus(benchmark::State& state) {
    const int modules = 16;
    qsim_reset();
    Rig rig(modules, 1000.0);
    if (!rig.Ok()) {
        return Fail(state, "the simulated modules did not appear");
    }
    qsim_set_bus_timing(options.busBytesPerSecond, options.latencyUs);
    // The bus limit per channel of each module.
    const double limit = options.busBytesPerSecond / 2 / 2 / modules;
    double confirmed = 0, delivered = 0;
    for (auto _ : state) {
        const double t0 = Seconds();
        // Overloaded, the modules' FIFOs fill up and every read is a whole block: what
        // the application then gets is what the bus and the library can carry.
        const BusRun overload = RunAt(rig, 1.05 * limit, options.searchSeconds);
        Print("overload", 1.05 * limit, limit, options.searchSeconds, overload);
        const double capacity = overload.delivered / (2.0 * modules);
        std::printf("  bus carries %.0f samples/s per channel (%.1f%% of the limit)\n",
                    capacity, 100 * capacity / limit);
        // Short runs from just below that down to the first clean one.
        double rate = 0.995 * capacity;
        for (; rate > limit * 0.5; rate *= 0.995) {
            const BusRun run = RunAt(rig, rate, options.searchSeconds);
            Print("probe", rate, limit, options.searchSeconds, run);
            if (run.Clean(2.0 * modules * rate)) {
                break;
            }
        }
        // Confirm it with one long run; step down if that fails.
        for (; rate > limit * 0.5; rate *= 0.995) {
            const BusRun run = RunAt(rig, rate, options.confirmSeconds);
            Print("confirm", rate, limit, options.confirmSeconds, run);
            if (run.Clean(2.0 * modules * rate)) {
                confirmed = rate;
                delivered = run.delivered;
                break;
            }
        }
        state.SetIterationTime(Seconds() - t0);
    }
    qsim_set_bus_timing(0, 0);
    state.counters[bench::RATE] = delivered;
    state.counters["rate_per_channel"] = confirmed;
    state.counters["share_of_bus_limit"] = confirmed / limit;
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

// Takes this program's own flags out of argv; the rest go to Google Benchmark.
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

}  // namespace

int main(int argc, char** argv) {
    ParseOptions(&argc, argv);
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("path/modules:1", Path, 1, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("path/modules:16", Path, 16, options.consumers16)
        ->Iterations(1)
        ->UseManualTime();
    RegisterBenchmark("idle/modules:1", Idle, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/modules:16", Idle, 16)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/sleep-loop:1", SleepLoop, 1)->Iterations(1)->UseManualTime();
    RegisterBenchmark("idle/sleep-loop:16", SleepLoop, 16)->Iterations(1)->UseManualTime();
    RegisterBenchmark("bus/modules:16", Bus)->Iterations(1)->UseManualTime();

    const std::vector<bench::Ratio> ratios = {
        {"path/modules:1", "", USB_SAMPLES_PER_SECOND, 30, "USB 2.0 limit, 1 module"},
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
