// quelbrin_bench_cores: which of the CPUs this process may use share a cache. For every
// pair it prints the round trip of one cache line between two threads pinned there
// (bench/cpu_pairs.h), then the groups of CPUs joined by short trips. The whole path hands
// every sample from the worker's core to the application's, so its figure depends on
// whether the two threads share a cache; in a virtual machine the groups can change while
// it runs (the host moves its CPUs), so run this just before and after a figure.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "cpu_pairs.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "quelbrin_bench_cores\n"
                "  prints, for each pair of the CPUs this process may use (taskset limits\n"
                "  them), the shortest round trip of a cache line in ns, and the groups of\n"
                "  CPUs joined by trips under twice the shortest\n");
            return 0;
        }
        std::fprintf(stderr, "quelbrin_bench_cores: unknown argument %s (--help)\n", argv[i]);
        return 2;
    }
    const std::vector<int> cpus = bench::AllowedCpus();
    const size_t n = cpus.size();
    if (n < 2) {
        std::fprintf(stderr, "quelbrin_bench_cores: fewer than two CPUs to compare\n");
        return 1;
    }
    std::vector<double> trip(n * n, -1);
    std::vector<double> all;
    std::printf("round trip of a cache line, ns (shortest of 40 x 2,000)\n    ");
    for (int cpu : cpus) {
        std::printf(" %5d", cpu);
    }
    std::printf("\n");
    for (size_t i = 0; i < n; ++i) {
        std::printf("%3d:", cpus[i]);
        for (size_t j = 0; j < n; ++j) {
            if (j > i) {
                trip[i * n + j] = trip[j * n + i] = bench::RoundTripNs(cpus[i], cpus[j]);
                all.push_back(trip[i * n + j]);
            }
            if (j <= i) {
                std::printf("     -");
            } else {
                std::printf(" %5.0f", trip[i * n + j]);
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    // Within one cache trips differ by tens of nanoseconds; across caches by a factor.
    const double near = 2 * sorted.front();
    // Groups: CPUs joined by a chain of short trips.
    std::vector<size_t> group(n);
    std::iota(group.begin(), group.end(), 0);
    auto root = [&](size_t k) {
        while (group[k] != k) {
            k = group[k];
        }
        return k;
    };
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (trip[i * n + j] >= 0 && trip[i * n + j] < near) {
                group[root(j)] = root(i);
            }
        }
    }
    std::printf("median %.0f ns; CPUs sharing a cache (trips under %.0f ns):", median, near);
    for (size_t i = 0; i < n; ++i) {
        if (root(i) != i) {
            continue;
        }
        std::vector<int> members;
        for (size_t j = 0; j < n; ++j) {
            if (root(j) == i) {
                members.push_back(cpus[j]);
            }
        }
        std::printf(" {");
        for (size_t k = 0; k < members.size(); ++k) {
            std::printf(k == 0 ? "%d" : ",%d", members[k]);
        }
        std::printf("}");
    }
    size_t close = 0;
    for (double t : all) {
        close += t >= 0 && t < near ? 1 : 0;
    }
    std::printf("\n%zu of %zu pairs share a cache\n", close, all.size());
    return 0;
}
