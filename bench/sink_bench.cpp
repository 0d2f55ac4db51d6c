// The file writers of a sixteen-module recording, on their own: the same blocks (16
// modules, both channels, 65,536 frames a block) written as the tool's sinks write them,
// to raw (a file per module) and to HDF5 (one file), plain and compressed, on a memory file
// system. HDF5 is set against raw of the same samples in the same run; compression's
// saving is the file's size against the two bytes a sample takes uncompressed, on a
// counter and on noise.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_sink.h"
#include "hdf5_sink.h"
#include "recording.h"
#include "summary.h"

namespace {

using namespace quelbrin_tool;
namespace fs = std::filesystem;

constexpr int MODULES = 16;
constexpr std::size_t FRAMES = 65536;
constexpr const char* SIZE = "file bytes/sample";

fs::path Folder() {
    return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

enum class Signal { Counter, Noise };

// A block per module, as the drain hands them on; `round` moves every block on.
struct Blocks {
    std::vector<std::shared_ptr<FrameBlock>> blocks;

    explicit Blocks(Signal signal) {
        std::mt19937 random(1);
        // Noise of about 1,000 counts around the middle, as a quiet input gives.
        std::normal_distribution<double> noise(32768, 1000);
        for (int m = 0; m < MODULES; ++m) {
            auto block = std::make_shared<FrameBlock>();
            block->module = m;
            for (auto& samples : block->samples) {
                samples.resize(FRAMES);
                for (std::size_t i = 0; i < FRAMES; ++i) {
                    samples[i] = signal == Signal::Counter
                                     ? static_cast<uint16_t>(i)
                                     : static_cast<uint16_t>(std::lround(noise(random)));
                }
            }
            blocks.push_back(block);
        }
    }
    void Next(uint64_t round) {
        for (auto& block : blocks) {
            block->first = round * FRAMES;
        }
    }
};

std::vector<ModulePlan> Plans() {
    std::vector<ModulePlan> plans;
    for (int m = 0; m < MODULES; ++m) {
        ModulePlan plan;
        plan.id = m;
        plan.declaredRate = 1e6;
        plans.push_back(plan);
    }
    return plans;
}

uint64_t SizeOf(const std::string& stem) {
    uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(Folder())) {
        if (entry.path().filename().string().rfind(stem, 0) == 0) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

void Remove(const std::string& stem) {
    for (const auto& entry : fs::directory_iterator(Folder())) {
        if (entry.path().filename().string().rfind(stem, 0) == 0) {
            fs::remove(entry.path());
        }
    }
}

// Writes rounds of blocks (every module's block, then the next round) through the sinks
// `make` gives, finishing them after the timed loop; reports samples per second and the
// files' bytes per sample.
template <typename Make>
void WriteRounds(benchmark::State& state, Signal signal, const std::string& stem, Make make) {
    Blocks blocks(signal);
    Remove(stem);
    std::vector<std::unique_ptr<Sink>> sinks = make((Folder() / stem).string());
    uint64_t round = 0;
    for (auto _ : state) {
        blocks.Next(round++);
        for (auto& sink : sinks) {
            for (const auto& block : blocks.blocks) {
                if (sink->Takes(block->module)) {
                    sink->Write(*block);
                }
            }
            sink->Flush();
        }
    }
    RecordingOutcome outcome;
    for (auto& sink : sinks) {
        sink->Finish(outcome);
    }
    sinks.clear();
    const double samples = double(round) * MODULES * 2 * FRAMES;
    state.counters[bench::RATE] = benchmark::Counter(samples, benchmark::Counter::kIsRate);
    state.counters[SIZE] = double(SizeOf(stem)) / samples;
    state.SetBytesProcessed(static_cast<int64_t>(samples) * 2);
    Remove(stem);
}

void Raw(benchmark::State& state, Signal signal) {
    WriteRounds(state, signal, "quelbrin-bench-raw", [](const std::string& path) {
        std::vector<std::unique_ptr<Sink>> sinks;
        for (const auto& plan : Plans()) {
            FileSinkOptions options;
            options.path = ModulePath(path + ".raw", plan.id);
            options.format = Format::Raw;
            options.shape.rate = 1e6;
            sinks.push_back(std::make_unique<FileSink>(plan, options));
        }
        return sinks;
    });
}

void Hdf5(benchmark::State& state, Signal signal, bool compress) {
    WriteRounds(state, signal, "quelbrin-bench-hdf5", [compress](const std::string& path) {
        std::vector<std::unique_ptr<Sink>> sinks;
        sinks.push_back(std::make_unique<Hdf5Sink>(Plans(), Hdf5SinkOptions{path + ".h5",
                                                                             compress}));
        return sinks;
    });
}

void Register() {
    using benchmark::RegisterBenchmark;
    for (const auto& [name, signal] : {std::pair{"counter", Signal::Counter},
                                       std::pair{"noise", Signal::Noise}}) {
        const std::string set = std::string("sink/") + name + "/";
        const Signal s = signal;
        // Wall time: the compressed writer works on threads of its own beside the sink's.
        RegisterBenchmark((set + "raw").c_str(), [s](benchmark::State& st) { Raw(st, s); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        RegisterBenchmark((set + "hdf5").c_str(),
                          [s](benchmark::State& st) { Hdf5(st, s, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        RegisterBenchmark((set + "hdf5-compressed").c_str(),
                          [s](benchmark::State& st) { Hdf5(st, s, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

std::vector<bench::Ratio> Ratios() {
    std::vector<bench::Ratio> ratios;
    for (const char* name : {"counter", "noise"}) {
        const std::string s = std::string("sink/") + name + "/";
        ratios.push_back({s + "hdf5", s + "raw", 0, 0.8, "HDF5 against raw, same samples"});
        ratios.push_back({s + "hdf5-compressed", s + "raw", 0, 0, "compressed against raw"});
        ratios.push_back({s + "hdf5-compressed", "", 2.0, 0,
                          "compressed size against 2 bytes a sample", SIZE, true});
        ratios.push_back({s + "hdf5", "", 2.0, 0, "HDF5 size against 2 bytes a sample", SIZE,
                          true});
    }
    return ratios;
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    return bench::RunWithSummary(argc, argv, Ratios());
}
