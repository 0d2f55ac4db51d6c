// The recorder side of bench/serve_run.sh: starts modules of one host served by
// `quelbrin serve`, takes every sample message until each module has given its samples,
// and says whether every frame came, each once and in order, with no loss reported, how
// late the blocks came (from the block's arrival at serve to its arrival here: both run on
// one computer, so one monotonic clock serves both), and the CPU this process used.
//
//   quelbrin_bench_serve_consumer URL HOST MODULES SAMPLES
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "clock_estimate.h"
#include "nats_client.h"
#include "sample_message.h"
#include "subjects.h"

using namespace quelbrin_net;

namespace {

// Running tally of one module, changed under main's mutex. next starts at 0, so a first block that
// does not begin at frame 0 already counts as a gap.
struct Module {
    uint64_t next = 0;
    uint64_t frames = 0;
    uint64_t gaps = 0;
    uint64_t lossMessages = 0;
};

// User plus system time of the whole process, so the work of every thread in it is included, not
// just main's.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

// Returns 2 for wrong usage, 1 when a module does not start or the recording is incomplete or
// shows loss, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL HOST MODULES SAMPLES\n", argv[0]);
        return 2;
    }
    NatsSettings settings;
    settings.url = argv[1];
    const std::string host = argv[2];
    const int modules = std::atoi(argv[3]);
    const uint64_t samples = std::strtoull(argv[4], nullptr, 10);
    NatsClient client(settings);
    // Guards state and latencies, which the message handlers fill while main polls them.
    std::mutex mutex;
    std::vector<Module> state(static_cast<std::size_t>(modules));
    std::vector<int64_t> latencies;
    latencies.reserve(1 << 20);
    std::vector<std::unique_ptr<Subscription>> subs;
    // All subscriptions exist before any start request goes out; otherwise a module's first blocks
    // could be published with nobody listening. id is captured by value because the handler
    // outlives the loop pass.
    for (int id = 0; id < modules; ++id) {
        subs.push_back(client.Subscribe(SamplesSubject(host, id), [&, id](const Message& m) {
            // Read before decoding, so that decoding time and waiting for the mutex stay out of
            // the latency.
            const int64_t now = MonotonicNowNs();
            SampleMessage s;
            std::string error;
            if (!DecodeSampleMessage(m.Data(), m.Size(), s, error)) {
                // A message that does not decode is not counted itself; its frames show up as a
                // gap at the next good block, or as a shortfall if none follows.
                return;
            }
            const SampleHeader& h = s.header;
            // The header's time is moved from the block's first frame to its last: 1001 frames at
            // 1e6 per second add 1000 / 1e6 * 1e9 = 1,000,000 ns. Without this, the latency would
            // include the time the block took to record.
            int64_t arrival = h.monotonicNs;
            if (h.rate > 0 && s.Frames() > 1) {
                arrival += static_cast<int64_t>(double(s.Frames() - 1) / h.rate * 1e9);
            }
            std::lock_guard<std::mutex> lock(mutex);
            Module& mod = state[static_cast<std::size_t>(id)];
            // Any mismatch counts once, whether blocks were lost, repeated or out of order. Since
            // next is then set from this block, one lost block gives one gap and not one for every
            // block after it.
            mod.gaps += h.firstFrame != mod.next ? 1 : 0;
            mod.lossMessages += h.loss.Any() ? 1 : 0;
            mod.next = h.firstFrame + s.Frames();
            mod.frames += s.Frames();
            latencies.push_back(now - arrival);
        }));
        subs.back()->SetPendingLimits(1 << 20, 1 << 30);
    }
    // Waits until the server has processed the subscriptions, so that they are in force before the
    // first start request.
    client.Flush(5000);
    // CPU time and wall clock start together, after the connection is set up, so their quotient
    // covers the same span.
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const std::string request = "{\"op\":\"start\",\"samples\":" + std::to_string(samples) + "}";
    for (int id = 0; id < modules; ++id) {
        auto reply = client.Request(ControlSubject(host, id), request.data(), request.size(),
                                    15000);
        if (!reply || reply->Text().find("\"ok\":true") == std::string::npos) {
            std::fprintf(stderr, "module %d did not start: %s\n", id,
                         reply ? reply->Text().c_str() : "no reply");
            return 1;
        }
    }
    bool complete = false;
    // Counted from before the start requests: 1,000,000 samples give 30 s + 10,000 ms = 40 s.
    const auto deadline = start + std::chrono::seconds(30) +
                          std::chrono::milliseconds(samples / 100); // well past the recording
    while (!complete && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Taken after the sleep and released at the end of each pass, so handlers can run in
        // between.
        std::lock_guard<std::mutex> lock(mutex);
        // Checked module by module, so a surplus from one cannot hide a shortfall in another.
        complete = std::all_of(state.begin(), state.end(),
                               [&](const Module& m) { return m.frames >= samples; });
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    // Held to the end of main, so late messages cannot alter the figures while they are summed,
    // sorted and printed. Being declared after subs, it is released before the subscriptions are
    // destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t frames = 0, gaps = 0, lossMessages = 0;
    for (const Module& m : state) {
        frames += m.frames;
        gaps += m.gaps;
        lossMessages += m.lossMessages;
    }
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted vector. The index is rounded down: with 4 latencies, q = 0.5 gives 1.5 and
    // picks element 1. The result is in milliseconds, or 0 when no message came.
    auto at = [&](double q) {
        return latencies.empty()
                   ? 0.0
                   : double(latencies[static_cast<std::size_t>(q * double(latencies.size() - 1))]) /
                         1e6;
    };
    std::printf("consumer: %s, %llu of %llu frames, %llu gaps, %llu messages with loss, "
                "%zu messages, latency median %.2f ms p99 %.2f ms max %.2f ms, "
                "CPU %.1f%% of a core over %.1f s\n",
                complete && gaps == 0 && lossMessages == 0 ? "ok" : "LOSS",
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(samples * static_cast<uint64_t>(modules)),
                static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(lossMessages), latencies.size(), at(0.5),
                at(0.99), at(1.0), 100 * cpu / seconds, seconds);
    return complete && gaps == 0 && lossMessages == 0 ? 0 : 1;
}
