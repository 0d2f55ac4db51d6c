/*
 * Measures how fast two CPUs pass a cache line to each other, by pinning a thread to each and
 * letting them answer one another through a single atomic counter. RoundTripNs pins its own
 * calling thread for the measurement, so it saves the CPU set with AllowedCpus first and gives it
 * back with AllowThread at the end. Both threads spin without pausing, which is why they need two
 * different CPUs.
 */
#include "cpu_pairs.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench_helpers.h"

namespace bench {

std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

bool PinThread(int cpu) {
    if (cpu < 0 || cpu >= CPU_SETSIZE) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void AllowThread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double RoundTripNs(int a, int b) {
    constexpr int CHUNKS = 40;
    constexpr int TRIPS = 2000;
    if (a == b) {
        return -1;  // two spinning threads on one CPU only take turns
    }
    const std::vector<int> before = AllowedCpus();
    if (!PinThread(a)) {
        return -1;
    }
    // The line both threads write, alone on its own cache line.
    struct alignas(64) Line {
        std::atomic<int> value{0};
    } line;
    std::atomic<int> ready{0};  // 1: the other thread runs on b; 2: it may not
    std::thread other([&] {
        if (!PinThread(b)) {
            ready.store(2);
            return;
        }
        ready.store(1);
        for (int i = 0; i < CHUNKS * TRIPS; ++i) {
            // Odd values are the caller's turn, even ones the reply: round 0 goes 1 then 2, round
            // 1 goes 3 then 4. The value only grows, so an old reply cannot pass for a new one.
            while (line.value.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            line.value.store(2 * i + 2, std::memory_order_release);
        }
    });
    // Waiting here keeps thread creation and pinning out of the first chunk's time.
    while (ready.load() == 0) {
        std::this_thread::yield();
    }
    double shortest = -1;
    // If the other thread could not be pinned, ready is 2, no chunk runs and the result stays -1.
    for (int chunk = 0; ready.load() == 1 && chunk < CHUNKS; ++chunk) {
        const double t0 = Seconds();
        for (int j = 0; j < TRIPS; ++j) {
            const int i = chunk * TRIPS + j;
            line.value.store(2 * i + 1, std::memory_order_release);
            while (line.value.load(std::memory_order_acquire) != 2 * i + 2) {
            }
        }
        // Seconds per chunk become nanoseconds per trip: 0.0002 s for 2,000 trips is 100 ns.
        const double trip = (Seconds() - t0) / TRIPS * 1e9;
        if (shortest < 0 || trip < shortest) {
            shortest = trip;
        }
    }
    other.join();
    AllowThread(before);
    return shortest;
}

}  // namespace bench
