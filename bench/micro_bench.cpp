// The sample decode and the sample ring on their own, each beside the memcpy of the same
// bytes and the per-sample code it replaces. Ratios against those references close the
// run (bench/summary.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "references.h"
#include "sample_ring.h"
#include "summary.h"

namespace {

constexpr int32_t BLOCK = 50000;  // the worker's largest block: 100,000 bytes on the wire
constexpr int32_t CAPACITY = quelbrin::SampleRing::MAX_CAPACITY;
// Streaming: 1280 blocks make 256 MiB of output, far beyond every cache.
constexpr int32_t STREAM_BLOCKS = 1280;

// --- decode ----------------------------------------------------------------------------

// Wire blocks, output blocks and a memcpy source of the output's size, `blocks` of each;
// shared by the benchmarks of one working-set size so that they touch the same memory.
struct DecodePool {
    explicit DecodePool(int32_t count)
        : blocks(count),
          wire(size_t(count) * 2 * BLOCK),
          out(size_t(count) * BLOCK),
          source(size_t(count) * BLOCK) {
        // A fixed pattern, cut to a byte: 7, 138, then 269 - 256 = 13. Each run therefore decodes
        // the same input.
        for (size_t i = 0; i < wire.size(); ++i) {
            wire[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        for (size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<int32_t>(i & 0xFFFF);
        }
    }
    int32_t blocks;
    // Two bytes for each sample, so block b starts at byte b * 100,000 here but at element b *
    // 50,000 in out and source.
    std::vector<uint8_t> wire;
    std::vector<int32_t> out;
    std::vector<int32_t> source;
};

// Built on first use and kept until the program ends. There are just two slots: 1 selects the
// first and any other count the second, whose size is fixed by the first call. A third working-set
// size would need a slot of its own, or it would get a pool of the wrong length. The check and the
// reset are not locked, so call this from one thread at a time.
DecodePool& Pool(int32_t blocks) {
    static std::unique_ptr<DecodePool> cached, streaming;
    std::unique_ptr<DecodePool>& pool = blocks == 1 ? cached : streaming;
    if (!pool) {
        pool.reset(new DecodePool(blocks));
    }
    return *pool;
}

// `samples` is the total over all iterations; kIsRate makes the library divide it by the measured
// time, which is the manual time where a benchmark sets one. Each sample counts as four bytes, so
// a block of 50,000 is 200,000 output bytes.
void Report(benchmark::State& state, double samples) {
    state.counters[bench::RATE] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(samples) * 4);  // output bytes
}

void Decode(benchmark::State& state, int32_t blocks, quelbrin::DecodeFunction decode) {
    DecodePool& pool = Pool(blocks);
    int32_t b = 0;
    for (auto _ : state) {
        decode(pool.wire.data() + size_t(b) * 2 * BLOCK, BLOCK, pool.out.data() + size_t(b) * BLOCK);
        benchmark::ClobberMemory();
        // With one block b stays 0 and the same memory is used again and again; with 1280 it walks
        // through the whole pool before it returns to the start.
        b = b + 1 == blocks ? 0 : b + 1;
    }
    Report(state, double(state.iterations()) * BLOCK);
}

// Copies as many bytes as Decode writes, 200,000 a block, not the 100,000 it reads from the wire.
// Equal sample rates in the two therefore mean equal output bytes per second.
void DecodeMemcpy(benchmark::State& state, int32_t blocks) {
    DecodePool& pool = Pool(blocks);
    int32_t b = 0;
    for (auto _ : state) {
        std::memcpy(pool.out.data() + size_t(b) * BLOCK, pool.source.data() + size_t(b) * BLOCK,
                    sizeof(int32_t) * BLOCK);
        benchmark::ClobberMemory();
        b = b + 1 == blocks ? 0 : b + 1;
    }
    Report(state, double(state.iterations()) * BLOCK);
}

// --- ring ------------------------------------------------------------------------------

// One face for the three rings: Push and Pop return how many samples moved.
struct LibraryRing {
    LibraryRing() { ring.Allocate(CAPACITY); }
    int32_t Push(const int32_t* samples, int32_t n) {
        const int32_t before = ring.Count();
        ring.PushBlock(samples, n);
        // The difference equals the samples stored only while no other thread pops. If 50,000 go
        // in and 1,000 are taken meanwhile, it gives 49,000. The callers here ignore the result;
        // code that relies on it must have the ring to itself.
        return ring.Count() - before;
    }
    // As Quelbrin_Data_Get takes samples: the unlocked count, then one PopBlock.
    int32_t Pop(int32_t* dest, int32_t n) {
        int32_t take = ring.Count();
        if (take > n) {
            take = n;
        }
        // PopBlock gets the count by address, and Pop returns whatever value it holds afterwards.
        ring.PopBlock(dest, &take);
        return take;
    }
    int32_t Count() { return ring.Count(); }
    quelbrin::SampleRing ring;
};

// Fits a ring that is built from a capacity and whose PushBlock and PopBlock return counts to the
// same calls as LibraryRing, so each benchmark template below is written once for all rings.
template <class Ring>
struct Adapter {
    Adapter() : ring(CAPACITY) {}
    int32_t Push(const int32_t* samples, int32_t n) { return ring.PushBlock(samples, n); }
    int32_t Pop(int32_t* dest, int32_t n) { return ring.PopBlock(dest, n); }
    int32_t Count() { return ring.Count(); }
    Ring ring;
};

using MemcpyRing = Adapter<bench::MemcpyRing>;
using LockedMemcpyRing = Adapter<bench::LockedMemcpyRing>;
using BaselineRing = Adapter<bench::BaselineRing>;

// The one source block for every push. The static is initialized once even if two threads arrive
// together, and it is only read afterwards, so the producer thread can use it without a lock.
const std::vector<int32_t>& Block() {
    static const std::vector<int32_t> block = [] {
        std::vector<int32_t> b(BLOCK);
        for (int32_t i = 0; i < BLOCK; ++i) {
            b[size_t(i)] = i & 0xFFFF;
        }
        return b;
    }();
    return block;
}

template <class Ring>
void Fill(Ring& ring) {
    // Pushes only while a whole block fits, so the ring ends with more than CAPACITY - BLOCK
    // samples. Pop counts on this: its n must not exceed that level, or a refilled ring could
    // still be too short.
    while (ring.Count() <= CAPACITY - BLOCK) {
        ring.Push(Block().data(), BLOCK);
    }
}

template <class Ring>
void Drain(Ring& ring) {
    static std::vector<int32_t> sink(CAPACITY);
    // Ends at the first pop that yields nothing, so it is meant for a ring no other thread is
    // filling. The sink is shared by all calls for the same ring type.
    while (ring.Pop(sink.data(), CAPACITY) > 0) {
    }
}

// Times pushes into a ring that has room. The check before each push empties the ring, off the
// clock, once less than a block is free, so neither a refused block nor the draining enters the
// figure.
template <class Ring>
void Push(benchmark::State& state) {
    auto ring = std::make_unique<Ring>();
    Drain(*ring);  // touches the storage once, as a running acquisition has
    for (auto _ : state) {
        if (ring->Count() > CAPACITY - BLOCK) {
            state.PauseTiming();
            Drain(*ring);
            state.ResumeTiming();
        }
        ring->Push(Block().data(), BLOCK);
    }
    Report(state, double(state.iterations()) * BLOCK);
}

template <class Ring>
void Pop(benchmark::State& state, int32_t n) {
    auto ring = std::make_unique<Ring>();
    std::vector<int32_t> dest(static_cast<size_t>(n));
    double moved = 0;
    for (auto _ : state) {
        // Refilling off the clock before the ring falls below n makes each timed call a full take
        // of n samples. The sum still uses what Pop returns.
        if (ring->Count() < n) {
            state.PauseTiming();
            Fill(*ring);
            state.ResumeTiming();
        }
        moved += ring->Pop(dest.data(), n);
        benchmark::ClobberMemory();
    }
    Report(state, moved);
}

// A producer thread pushes blocks of 50,000 whenever there is room, as the worker does;
// the benchmark's thread takes blocks of n. An iteration moves 20 million samples.
template <class Ring>
void TwoThreads(benchmark::State& state, int32_t n) {
    constexpr double kPerIteration = 20e6;
    auto ring = std::make_unique<Ring>();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            // This thread is the only one that adds samples, so the count can only fall between
            // the check and the push, and the room found here is still there.
            if (ring->Count() <= CAPACITY - BLOCK) {
                ring->Push(Block().data(), BLOCK);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<int32_t> dest(static_cast<size_t>(n));
    double moved = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        double got = 0;
        while (got < kPerIteration) {
            const int32_t k = ring->Pop(dest.data(), n);
            // An empty ring gives up the CPU so that the producer can run. This waiting stays
            // inside the measured time, because the figure is the throughput of both threads
            // together.
            if (k == 0) {
                std::this_thread::yield();
            }
            // Pop may return fewer than n, so the loop adds what it really got. The last take can
            // pass 20 million by up to n - 1 samples; `moved` includes them, which keeps the rate
            // right.
            got += k;
        }
        moved += got;
        // Reports the wall time of this iteration, which the library uses because these benchmarks
        // are registered with UseManualTime.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The producer holds references to the ring and to `stop`, so it has to be joined before they
    // go out of scope. It yields on a full ring and does not block, so it sees the flag soon.
    // Relaxed order is enough, as the flag guards no other data.
    stop.store(true);
    producer.join();
    Report(state, moved);
}

// Registers every benchmark under a name of the form set plus contender, such as
// "ring/pop1000/library". Ratios builds the same strings again by hand, so a set or contender
// renamed here must be renamed there too.
void Register() {
    using benchmark::RegisterBenchmark;
    const quelbrin::DecodeVariant* variants = nullptr;
    const int32_t count = quelbrin::DecodeVariants(&variants);
    for (int32_t blocks : {1, STREAM_BLOCKS}) {
        const std::string set = blocks == 1 ? "decode/cached/" : "decode/streaming/";
        RegisterBenchmark((set + "library").c_str(), Decode, blocks, quelbrin::DecodeSamples);
        RegisterBenchmark((set + "memcpy").c_str(), DecodeMemcpy, blocks);
        RegisterBenchmark((set + "baseline").c_str(), Decode, blocks, bench::BaselineDecode);
        for (int32_t i = 0; i < count; ++i) {
            // Variants not marked usable are left out, so the list of benchmarks can differ
            // between machines. Ratios refers to none of them by name.
            if (variants[i].usable) {
                RegisterBenchmark((set + variants[i].name).c_str(), Decode, blocks,
                                  variants[i].decode);
            }
        }
    }
    RegisterBenchmark("ring/push50000/library", Push<LibraryRing>);
    RegisterBenchmark("ring/push50000/memcpy-ring", Push<MemcpyRing>);
    RegisterBenchmark("ring/push50000/baseline", Push<BaselineRing>);
    for (int32_t n : {1000, 50000, 1000000}) {
        const std::string set = "ring/pop" + std::to_string(n) + "/";
        RegisterBenchmark((set + "library").c_str(), Pop<LibraryRing>, n);
        RegisterBenchmark((set + "memcpy-ring").c_str(), Pop<MemcpyRing>, n);
        RegisterBenchmark((set + "baseline").c_str(), Pop<BaselineRing>, n);
    }
    for (int32_t n : {1000, 50000, 1000000}) {
        const std::string set = "ring/2threads/pop" + std::to_string(n) + "/";
        RegisterBenchmark((set + "library").c_str(), TwoThreads<LibraryRing>, n)->UseManualTime();
        // With two threads the memcpy ring is the locked one, yet it keeps the name "memcpy-ring",
        // so Ratios can treat the sets of one and of two threads alike.
        RegisterBenchmark((set + "memcpy-ring").c_str(), TwoThreads<LockedMemcpyRing>, n)
            ->UseManualTime();
        RegisterBenchmark((set + "baseline").c_str(), TwoThreads<BaselineRing>, n)
            ->UseManualTime();
    }
}

// Pairs the library with its references in each set: two decode sets and seven ring sets give 18
// ratios. The third field is 0 because the reference is another benchmark, not a fixed number.
// Against memcpy the cached decode has a target of 0.5 and the rings 0.8; the streaming decode and
// all baseline ratios carry 0.
std::vector<bench::Ratio> Ratios() {
    std::vector<bench::Ratio> ratios;
    for (const char* set : {"decode/cached/", "decode/streaming/"}) {
        const std::string s = set;
        const double target = s == "decode/cached/" ? 0.5 : 0.0;
        ratios.push_back({s + "library", s + "memcpy", 0, target, "output bytes"});
        ratios.push_back({s + "library", s + "baseline", 0, 0, ""});
    }
    std::vector<std::string> sets = {"ring/push50000/"};
    for (const char* n : {"1000", "50000", "1000000"}) {
        sets.push_back(std::string("ring/pop") + n + "/");
    }
    for (const char* n : {"1000", "50000", "1000000"}) {
        sets.push_back(std::string("ring/2threads/pop") + n + "/");
    }
    for (const std::string& s : sets) {
        ratios.push_back({s + "library", s + "memcpy-ring", 0, 0.8, ""});
        ratios.push_back({s + "library", s + "baseline", 0, 0, ""});
    }
    return ratios;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before RunWithSummary, which can only run benchmarks that are already
    // registered.
    Register();
    std::printf("decode variant in use: %s\n", quelbrin::DecodeInUse());
    return bench::RunWithSummary(argc, argv, Ratios());
}
