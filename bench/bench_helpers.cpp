/*
 * Turns the steady clock and the CPU-time clocks into seconds held in a double, and gives
 * benchmarks and option parsing their early exits. Clock values have no meaning on their own:
 * callers subtract two readings of the same clock. Fail marks a single benchmark as skipped,
 * whereas a bad number in Flag ends the whole process.
 */
#include "bench_helpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace bench {
namespace {

double CpuSeconds(clockid_t which) {
    timespec t{};
    clock_gettime(which, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ProcessCpuSeconds() {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
double ThreadCpuSeconds() {
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void Fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    for (auto _ : state) {
    }
}

bool Flag(const char* arg, const char* name, double* value, Accept accept) {
    const std::size_t n = std::strlen(name);
    // Equal first n characters prove that arg has at least n, so arg[n] is readable. The '=' test
    // keeps "--rate" from matching "--rates=5".
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') {
        return false;
    }
    char* end = nullptr;
    const double v = std::strtod(arg + n + 1, &end);
    const bool inRange = accept == Accept::Positive ? v > 0 : v >= 0;  // false for NaN too
    // The first test catches "name=" with nothing after it, the second trailing text such as "3s".
    if (end == arg + n + 1 || *end != '\0' || !inRange) {
        std::fprintf(stderr, "%s needs a %s number\n", name,
                     accept == Accept::Positive ? "positive" : "non-negative");
        std::exit(2);
    }
    *value = v;
    return true;
}

}  // namespace bench
