// bus: sixteen modules behind one simulated USB 2.0 high-speed bus, the highest sample
// rate at which none of them loses a sample.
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

}  // namespace pathbench
