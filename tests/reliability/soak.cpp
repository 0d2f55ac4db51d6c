// Soak: sixteen simulated modules acquire both channels in real time while the
// application drains every ring from two threads at once, for a bounded time. Every
// sample taken is checked: none lost, duplicated or reordered, unless the module or the
// library raised that channel's overrun flag.
//
// How two readers of one ring are checked. Each Quelbrin_Data_Get takes one contiguous
// run of the ring under the ring's lock, so the runs of both readers, in the order the
// lock handed them out, must tile the counter sequence 0, 1, 2, ... (values mod 65536).
// Each reader checks that its run is contiguous, then hands (first value, length, time
// before and after the call) to the ring's checker, which merges the two readers' queues
// in ring order:
//  - a reader's own runs are in ring order, so the next run is the head of one queue, or
//    the one run a reader has taken but not yet handed over;
//  - the head whose first value is the next expected value goes next. Both heads can
//    match only when one of them lies a multiple of 65536 further on, with the other
//    reader's later runs in between; its call then ended after the other head's call, so
//    the head whose call ended first goes next;
//  - with one queue empty, a matching head of the other still goes next: the run in
//    flight is shorter than 65536 samples and cannot stand between them;
//  - with both queues holding runs and neither head matching, the ring broke the
//    sequence: a loss, a duplicate or a reordering.
// At the end the totals must equal what each module handed out (its delivered count), so
// a sample lost between the module and the ring cannot hide either.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quelbrin.h"
#include "quelbrin_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MODULES_MAX = 16;
constexpr int READERS_PER_RING = 2;
constexpr int32_t MAX_CHUNK = 20000;  // well below 65536, which the merge relies on
constexpr int STATUS_PERIOD_MS = 20;
constexpr int REPORT_LIMIT = 20;

struct Options {
    double seconds = 5.0;
    int modules = MODULES_MAX;
    double rate = QSIM_DEFAULT_RATE;
    uint32_t seed = 1;
};

struct Run {
    uint16_t first;
    int32_t length;
    Clock::time_point before;
    Clock::time_point after;
};

// One ring's merge of its readers' runs; every call holds the checker's lock.
class RingChecker {
public:
    RingChecker() = default;
    RingChecker(const RingChecker&) = delete;
    RingChecker& operator=(const RingChecker&) = delete;

    void Submit(int reader, const Run& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_[reader].push_back(run);
        Merge(false);
    }

    // A break inside one run, found by the reader that took it.
    void BreakInsideRun(int32_t at, int32_t expected, int32_t got) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++breaks_;
        Note("inside a run at offset " + std::to_string(at) + ": expected " +
             std::to_string(expected) + ", got " + std::to_string(got));
    }

    // Once every reader has stopped: nothing is in flight, whatever is left must tile.
    void Finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        Merge(true);
    }

    uint64_t Taken() const { return taken_; }
    uint64_t Runs() const { return runs_; }
    int Breaks() const { return breaks_; }
    const std::vector<std::string>& Notes() const { return notes_; }

private:
    void Merge(bool final) {
        for (;;) {
            const bool have0 = !queue_[0].empty();
            const bool have1 = !queue_[1].empty();
            if (!have0 && !have1) {
                return;
            }
            const uint16_t expected = static_cast<uint16_t>(next_);
            const bool match0 = have0 && queue_[0].front().first == expected;
            const bool match1 = have1 && queue_[1].front().first == expected;
            int pick;
            if (match0 && match1) {
                pick = queue_[0].front().after <= queue_[1].front().after ? 0 : 1;
            } else if (match0 || match1) {
                pick = match0 ? 0 : 1;
            } else if (!final && (!have0 || !have1)) {
                return;  // the run in flight may be the next one
            } else {
                pick = !have1 || (have0 && queue_[0].front().after <= queue_[1].front().after)
                           ? 0
                           : 1;
                const Run& run = queue_[pick].front();
                ++breaks_;
                Note("at sample " + std::to_string(next_) + ": expected " +
                     std::to_string(expected) + ", next runs start with " +
                     (have0 ? std::to_string(queue_[0].front().first) : "-") + " and " +
                     (have1 ? std::to_string(queue_[1].front().first) : "-"));
                // Carry on from the run taken first, as if samples were skipped.
                next_ += static_cast<uint16_t>(run.first - expected);
            }
            const Run run = queue_[pick].front();
            queue_[pick].pop_front();
            next_ += static_cast<uint64_t>(run.length);
            taken_ += static_cast<uint64_t>(run.length);
            ++runs_;
        }
    }

    void Note(const std::string& text) {
        if (notes_.size() < REPORT_LIMIT) {
            notes_.push_back(text);
        }
    }

    std::mutex mutex_;
    std::deque<Run> queue_[READERS_PER_RING];
    uint64_t next_ = 0;
    uint64_t taken_ = 0;
    uint64_t runs_ = 0;
    int breaks_ = 0;
    std::vector<std::string> notes_;
};

struct Shared {
    Options options;
    std::atomic<bool> stopped{false};    // every module stopped, its worker joined
    std::atomic<bool> monitorEnd{false};
    std::atomic<int> failures{0};
    RingChecker checker[MODULES_MAX][2];
    std::atomic<uint8_t> overrunSeen[MODULES_MAX];
    std::atomic<uint64_t> statusCalls{0};
    std::atomic<uint64_t> dataCalls{0};
};

void Fail(Shared& shared, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(Shared& shared, const char* format, ...) {
    if (shared.failures.fetch_add(1) < REPORT_LIMIT) {
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
}

// Chunk sizes spread over every order of magnitude from 1 to MAX_CHUNK.
int32_t ChunkSize(std::mt19937& random) {
    const int bits = static_cast<int>(random() % 15);
    const int32_t n = 1 + static_cast<int32_t>(random() % (1u << bits));
    return std::min(n, MAX_CHUNK);
}

void Reader(Shared& shared, int16_t id, int channel, int reader) {
    std::mt19937 random(shared.options.seed * 7919u + static_cast<uint32_t>(id * 4 + channel * 2 + reader));
    std::vector<int32_t> data(MAX_CHUNK);
    RingChecker& checker = shared.checker[id][channel];
    for (;;) {
        // Read before the call: an empty ring after the stop is empty for good.
        const bool stopped = shared.stopped.load();
        int32_t n = ChunkSize(random);
        const Clock::time_point before = Clock::now();
        const uint16_t result =
            Quelbrin_Data_Get(id, static_cast<uint8_t>(channel), data.data(), &n);
        const Clock::time_point after = Clock::now();
        shared.dataCalls.fetch_add(1, std::memory_order_relaxed);
        if (result != QUELBRIN_ERR_NONE || n < 0 || n > MAX_CHUNK) {
            Fail(shared, "module %d channel %d: Data_Get gave %u with length %d", id, channel,
                 result, n);
            return;
        }
        if (n == 0) {
            if (stopped) {
                return;
            }
#ifdef _WIN32
            // Windows sleeps in whole milliseconds; a shorter pause would only spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
#else
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
#endif
            continue;
        }
        for (int32_t i = 0; i < n; ++i) {
            if (data[i] < 0 || data[i] > 0xFFFF) {
                Fail(shared, "module %d channel %d: sample value %d", id, channel, data[i]);
                return;
            }
            if (i > 0 && data[i] != ((data[i - 1] + 1) & 0xFFFF)) {
                checker.BreakInsideRun(i, (data[i - 1] + 1) & 0xFFFF, data[i]);
            }
        }
        checker.Submit(reader, Run{static_cast<uint16_t>(data[0]), n, before, after});
    }
}

// Polls every module's state and overrun flags while the acquisitions run.
void Monitor(Shared& shared) {
    while (!shared.monitorEnd.load()) {
        for (int16_t id = 0; id < shared.options.modules; ++id) {
            uint8_t state = 0xEE;
            uint8_t overrun = 0;
            const uint16_t result = Quelbrin_Status_Get(id, &state, &overrun);
            shared.statusCalls.fetch_add(1, std::memory_order_relaxed);
            if (result != QUELBRIN_ERR_NONE || state != 2) {
                Fail(shared, "module %d: Status_Get gave %u, state %u", id, result, state);
                continue;
            }
            shared.overrunSeen[id].fetch_or(overrun);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(STATUS_PERIOD_MS));
    }
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (std::strcmp(name, "--seconds") == 0) {
            options->seconds = std::atof(value);
        } else if (std::strcmp(name, "--modules") == 0) {
            options->modules = std::atoi(value);
        } else if (std::strcmp(name, "--rate") == 0) {
            options->rate = std::atof(value);
        } else if (std::strcmp(name, "--seed") == 0) {
            options->seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        } else {
            return false;
        }
    }
    return options->seconds > 0 && options->modules >= 1 && options->modules <= MODULES_MAX &&
           options->rate > 0;
}

}  // namespace

int main(int argc, char** argv) {
    static Shared shared;
    if (!ParseOptions(argc, argv, &shared.options)) {
        std::fprintf(stderr,
                     "usage: quelbrin_soak [--seconds S] [--modules 1..16] [--rate S/s] "
                     "[--seed N]\n");
        return 2;
    }
    const Options& options = shared.options;
    qsim_reset();
    int32_t handle[MODULES_MAX] = {};
    for (int id = 0; id < options.modules; ++id) {
        QsimModuleConfig config;
        qsim_default_config(&config);
        config.reportedId = static_cast<uint32_t>(id);
        config.sampleRate = options.rate;
        config.signal[0].source = QSIM_SOURCE_COUNTER;
        config.signal[1].source = QSIM_SOURCE_COUNTER;
        handle[id] = qsim_plug(&config);
        // The request log of a module running for minutes is no use to anyone here.
        qsim_log_enable(handle[id], 0);
    }
    if (Quelbrin_Load() != 0 || qsim_wait_idle(10000) != 0) {
        std::fprintf(stderr, "the library did not open\n");
        return 1;
    }
    for (int16_t id = 0; id < options.modules; ++id) {
        if (Quelbrin_Chk(id) != QUELBRIN_ERR_NONE ||
            Quelbrin_Adc_Start(id, 0, 0, 0, 0, 0) != QUELBRIN_ERR_NONE) {
            std::fprintf(stderr, "module %d did not start\n", id);
            return 1;
        }
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> readers;
    for (int16_t id = 0; id < options.modules; ++id) {
        for (int channel = 0; channel < 2; ++channel) {
            for (int reader = 0; reader < READERS_PER_RING; ++reader) {
                readers.emplace_back(Reader, std::ref(shared), id, channel, reader);
            }
        }
    }
    std::thread monitor(Monitor, std::ref(shared));
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    shared.monitorEnd.store(true);
    monitor.join();

    // The last look at the flags, while the modules still acquire (state 2).
    for (int16_t id = 0; id < options.modules; ++id) {
        uint8_t state = 0xEE;
        uint8_t overrun = 0;
        if (Quelbrin_Status_Get(id, &state, &overrun) != QUELBRIN_ERR_NONE || state != 2) {
            Fail(shared, "module %d: final Status_Get failed, state %u", id, state);
        }
        shared.overrunSeen[id].fetch_or(overrun);
        if (Quelbrin_Adc_Stop(id) != QUELBRIN_ERR_NONE) {
            Fail(shared, "module %d: Adc_Stop failed", id);
        }
    }
    const double acquired = std::chrono::duration<double>(Clock::now() - start).count();
    shared.stopped.store(true);
    for (std::thread& t : readers) {
        t.join();
    }

    uint64_t total = 0;
    uint64_t runs = 0;
    int breaks = 0;
    int excused = 0;
    for (int16_t id = 0; id < options.modules; ++id) {
        QsimModuleState state;
        qsim_state(handle[id], &state);
        for (int channel = 0; channel < 2; ++channel) {
            RingChecker& checker = shared.checker[id][channel];
            checker.Finish();
            const bool flagged = (shared.overrunSeen[id].load() & (1u << channel)) != 0;
            total += checker.Taken();
            runs += checker.Runs();
            if (checker.Breaks() > 0 && flagged) {
                excused += checker.Breaks();
            } else if (checker.Breaks() > 0) {
                breaks += checker.Breaks();
                for (const std::string& note : checker.Notes()) {
                    Fail(shared, "module %d channel %d: sequence broken %s", id, channel,
                         note.c_str());
                }
            }
            if (!flagged && checker.Taken() != state.delivered[channel]) {
                Fail(shared,
                     "module %d channel %d: the module handed out %" PRIu64
                     " samples, the application took %" PRIu64,
                     id, channel, state.delivered[channel], checker.Taken());
            }
            if (flagged) {
                std::printf("module %d channel %d: overrun flagged, %d break(s) after it\n", id,
                            channel, checker.Breaks());
            }
        }
    }
    Quelbrin_Unload();
    if (qsim_live_threads() != 0) {
        Fail(shared, "%d kit thread(s) left after Unload", qsim_live_threads());
    }
    qsim_reset();

    std::printf(
        "soak: %d modules x 2 channels x %d readers, %.0f S/s each, %.1f s\n"
        "soak: %" PRIu64 " samples checked in %" PRIu64 " runs (%.2f MS/s), %" PRIu64
        " Data_Get calls, %" PRIu64 " Status_Get calls\n"
        "soak: %d sequence break(s) unexcused, %d excused by an overrun flag, %d failure(s)\n",
        options.modules, READERS_PER_RING, options.rate, acquired, total, runs,
        static_cast<double>(total) / acquired / 1e6, shared.dataCalls.load(),
        shared.statusCalls.load(), breaks, excused, shared.failures.load());
    return shared.failures.load() == 0 && breaks == 0 && total > 0 ? 0 : 1;
}
