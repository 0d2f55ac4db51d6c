// The rig of the path benchmarks: modules on the simulated bus with the library open,
// application threads that take their samples, and the options every benchmark reads. Each
// benchmark has a file of its own (path, idle, bus), and path_main.cpp registers them and
// sets their figures against the USB limit.
#ifndef QUELBRIN_BENCH_PATH_RIG_H
#define QUELBRIN_BENCH_PATH_RIG_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "bench_helpers.h"
#include "cpu_pairs.h"
#include "summary.h"

namespace pathbench {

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
    // CPUs of the whole-path runs' workers and application threads; -1 leaves them to the
    // scheduler.
    int workerCpu = -1;
    int readerCpu = -1;
};
extern Options options;

using bench::Fail;
using bench::ProcessCpuSeconds;
using bench::Seconds;
using bench::Sleep;
// Takes the options above out of argv; the rest go to Google Benchmark.
void ParseOptions(int* argc, char** argv);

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
    // cpu >= 0 pins every application thread there.
    Consumers(int modules, int threads, int cpu = -1) : channels_(size_t(modules) * 2) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, modules, threads, cpu] {
                if (cpu >= 0 && !bench::PinThread(cpu)) {
                    pinFailed_.store(true);
                }
                Run(t, modules, threads);
            });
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
    bool PinFailed() const { return pinFailed_.load(); }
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
    std::atomic<bool> pinFailed_{false};
};

void Path(benchmark::State& state, int modules, int consumers);
void PathMemcpy(benchmark::State& state);
void Idle(benchmark::State& state, int modules);
void SleepLoop(benchmark::State& state, int threads);
void Bus(benchmark::State& state);

}  // namespace pathbench

#endif
