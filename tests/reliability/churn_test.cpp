// Lifecycle churn: modules plugged and pulled by the thousand while the application calls
// every export and runs acquisitions; the library closed under sixteen running
// acquisitions and opened again, over and over; acquisitions started and stopped in quick
// cycles. Nothing may hang, crash, race, leak or hand out a sample it should not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::ModuleConfig;
using quelbrin_test::SimTest;
using quelbrin_test::WaitFor;

#if defined(QUELBRIN_SANITIZED)
constexpr int PLUG_EVENTS = 1500;
constexpr int RELOADS = 12;
constexpr int CYCLES_PER_MODULE = 20;
#else
constexpr int PLUG_EVENTS = 5000;
constexpr int RELOADS = 60;
constexpr int CYCLES_PER_MODULE = 50;
#endif
constexpr int APP_THREADS = 4;  // each owns four IDs: one thread starts and stops a slot

// Stops and joins helper threads however the test body leaves, a failed ASSERT included.
class Joiner {
public:
    Joiner(std::atomic<bool>& done, std::vector<std::thread>& threads)
        : done_(done), threads_(threads) {}
    ~Joiner() { Join(); }
    void Join() {
        done_.store(true);
        for (std::thread& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::atomic<bool>& done_;
    std::vector<std::thread>& threads_;
};

bool In(uint16_t result, const std::vector<uint16_t>& allowed) {
    for (uint16_t a : allowed) {
        if (result == a) {
            return true;
        }
    }
    return false;
}

class ChurnTest : public SimTest {
protected:
    // Counts and the first few unexpected results, from any thread.
    void Unexpected(const std::string& what) {
        if (unexpected_.fetch_add(1) < 10) {
            std::lock_guard<std::mutex> lock(notesLock_);
            notes_.push_back(what);
        }
    }
    void ExpectNothingUnexpected() {
        std::lock_guard<std::mutex> lock(notesLock_);
        EXPECT_EQ(unexpected_.load(), 0);
        for (const std::string& n : notes_) {
            ADD_FAILURE() << n;
        }
    }

    // One random export on `id`; every result must be one the export documents for a
    // module that may vanish at any moment.
    void RandomCall(int16_t id, std::mt19937& random, std::vector<int32_t>& data) {
        uint8_t a = 0;
        uint8_t b = 0;
        int32_t w[4];
        uint16_t r = 0;
        const char* name = "";
        std::vector<uint16_t> exchange = {0, 6, 9};
        switch (random() % 13) {
            case 0: name = "Chk"; r = Quelbrin_Chk(id); exchange = {0, 6}; break;
            case 1: name = "Dio_Read"; r = Quelbrin_Dio_Read(id, &a); break;
            case 2: name = "Dio_Write"; r = Quelbrin_Dio_Write(id, static_cast<uint8_t>(random())); break;
            case 3: name = "Clock_Select"; r = Quelbrin_Clock_Select(id, 5, 9, 0); break;
            case 4: name = "ThLevel_Set"; r = Quelbrin_ThLevel_Set(id, 30000, 100); break;
            case 5: name = "InputType"; r = Quelbrin_InputType(id, 1, 0); break;
            case 6: name = "CheckInputType"; r = Quelbrin_CheckInputType(id, &a, &b); break;
            case 7: name = "Trigger"; r = Quelbrin_Trigger(id); break;
            case 8: name = "Status_Get"; r = Quelbrin_Status_Get(id, &a, &b); break;
            case 9:
                name = "Length";
                r = Quelbrin_Length(id, &w[0], &w[1], &w[2], &w[3]);
                exchange = {0, 6};
                break;
            case 10: {
                name = "Data_Get";
                int32_t n = 1 + static_cast<int32_t>(random() % data.size());
                const int32_t asked = n;
                r = Quelbrin_Data_Get(id, static_cast<uint8_t>(random() % 2), data.data(), &n);
                exchange = {0, 6};
                if (r == 0 && (n < 0 || n > asked)) {
                    Unexpected("Data_Get took " + std::to_string(n) + " of " + std::to_string(asked));
                }
                for (int32_t i = 0; r == 0 && i < n; ++i) {
                    if (data[static_cast<size_t>(i)] < 0 || data[static_cast<size_t>(i)] > 0xFFFF) {
                        Unexpected("Data_Get sample " + std::to_string(data[static_cast<size_t>(i)]));
                        break;
                    }
                }
                break;
            }
            case 11:
                name = "Adc_Start";
                r = Quelbrin_Adc_Start(id, 0, 0, 0, 0, static_cast<uint8_t>(random() % 2));
                exchange = {0, 6, 9, 99};
                break;
            default: name = "Adc_Stop"; r = Quelbrin_Adc_Stop(id); break;
        }
        calls_.fetch_add(1, std::memory_order_relaxed);
        if (!In(r, exchange)) {
            Unexpected(std::string(name) + " on " + std::to_string(id) + " gave " + std::to_string(r));
        }
    }

    std::atomic<int> unexpected_{0};
    std::atomic<uint64_t> calls_{0};
    std::mutex notesLock_;
    std::vector<std::string> notes_;
};

// Thousands of plug and unplug events, some of them a second module under an ID already
// taken, while four threads call every export on all sixteen IDs and start and stop
// acquisitions on modules that come and go.
TEST_F(ChurnTest, PlugAndUnplugRaceWithExportsAndAcquisitions) {
    Load();
    std::atomic<bool> done{false};
    std::vector<std::thread> app;
    Joiner joiner(done, app);
    for (int t = 0; t < APP_THREADS; ++t) {
        app.emplace_back([&, t] {
            std::mt19937 random(100 + static_cast<uint32_t>(t));
            std::vector<int32_t> data(4096);
            while (!done.load()) {
                const int16_t id = static_cast<int16_t>(t * 4 + static_cast<int>(random() % 4));
                RandomCall(id, random, data);
            }
        });
    }
    std::mt19937 random(7);
    std::vector<int32_t> plugged;
    int events = 0;
    for (; events < PLUG_EVENTS; ++events) {
        const bool unplug = !plugged.empty() && (plugged.size() >= 40 || random() % 2 == 0);
        if (unplug) {
            const size_t at = random() % plugged.size();
            EXPECT_EQ(qsim_unplug(plugged[at]), 0);
            plugged.erase(plugged.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            // Half real time, half manual clock with a burst of samples now and then.
            const double rate = random() % 2 == 0 ? QSIM_DEFAULT_RATE : 0.0;
            QsimModuleConfig config = ModuleConfig(random() % 16, rate);
            const int32_t handle = qsim_plug(&config);
            ASSERT_NE(handle, 0);
            qsim_log_enable(handle, 0);
            plugged.push_back(handle);
            if (rate == 0.0) {
                qsim_advance(handle, random() % 5000);
            }
        }
        if (random() % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    joiner.Join();
    ASSERT_EQ(qsim_wait_idle(quelbrin_test::WAIT_MS), 0);
    // Every slot still works once the dust settles: a fresh module under each ID.
    for (int32_t handle : plugged) {
        qsim_unplug(handle);
    }
    for (uint32_t id = 0; id < 16; ++id) {
        Plug(id);
        EXPECT_EQ(Quelbrin_Dio_Write(static_cast<int16_t>(id), 0x11), 0) << id;
        EXPECT_EQ(Quelbrin_Adc_Stop(static_cast<int16_t>(id)), 0) << id;
    }
    EXPECT_EQ(qsim_live_threads(), 0) << "every worker joined by its slot's stop";
    ExpectNothingUnexpected();
    RecordProperty("plug_events", events);
    RecordProperty("export_calls", std::to_string(calls_.load()));
    std::printf("churn: %d plug/unplug events, %llu export calls\n", events,
                static_cast<unsigned long long>(calls_.load()));
}

// Closing the library under sixteen running acquisitions, then opening it again, while
// other modules (IDs the table has no slot for) come and go, so that the kit's thread runs
// the attach handler beside every open and close: each close joins every worker and
// closes every lock, the attach handler's own included, and the next opening finds every
// module afresh.
TEST_F(ChurnTest, UnloadUnderSixteenAcquisitionsThenLoadAgain) {
    const int32_t baseMutexes = qsim_live_mutexes();
    for (uint32_t id = 0; id < 16; ++id) {
        QsimModuleConfig config = ModuleConfig(id, QSIM_DEFAULT_RATE);
        ASSERT_NE(qsim_plug(&config), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> replugs{0};
    std::vector<std::thread> helpers;
    Joiner joiner(done, helpers);
    helpers.emplace_back([&] {
        std::mt19937 random(3);
        int32_t handle[4] = {};
        while (!done.load()) {
            const uint32_t i = random() % 4;
            if (handle[i] != 0) {
                qsim_unplug(handle[i]);
            }
            QsimModuleConfig config = ModuleConfig(16 + i * 60, QSIM_DEFAULT_RATE);
            handle[i] = qsim_plug(&config);
            replugs.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    });
    std::mt19937 random(5);
    std::vector<int32_t> data(10000);
    int reloads = 0;
    for (; reloads < RELOADS; ++reloads) {
        ASSERT_EQ(Quelbrin_Load(), 0u);
        ASSERT_TRUE(WaitFor([] {
            for (int16_t id = 0; id < 16; ++id) {
                if (Quelbrin_Chk(id) != 0) {
                    return false;
                }
            }
            return true;
        }));
        for (int16_t id = 0; id < 16; ++id) {
            ASSERT_EQ(Quelbrin_Adc_Start(id, 0, 0, 0, 0, 0), 0) << id;
        }
        ASSERT_EQ(qsim_live_threads(), 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        const int16_t id = static_cast<int16_t>(random() % 16);
        int32_t n = static_cast<int32_t>(data.size());
        ASSERT_EQ(Quelbrin_Data_Get(id, 0, data.data(), &n), 0);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(data[static_cast<size_t>(i)], i) << "the counter from this start";
        }
        Quelbrin_Unload();
        ASSERT_EQ(qsim_live_threads(), 0) << "after reload " << reloads;
        ASSERT_EQ(qsim_live_mutexes(), baseMutexes) << "after reload " << reloads;
        ASSERT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED);
    }
    joiner.Join();
    RecordProperty("reloads", reloads);
    std::printf("churn: %d unloads under 16 acquisitions, %d plug events beside them\n", reloads,
                replugs.load());
}

// Start and stop in quick cycles on sixteen real-time modules, each slot driven by its own
// thread: every start begins again from the counter's first sample, samples taken after a
// stop continue the run without a gap, and single-channel runs leave channel 1 empty.
TEST_F(ChurnTest, StartStopCycles) {
    for (uint32_t id = 0; id < 16; ++id) {
        Plug(id, QSIM_DEFAULT_RATE);
    }
    Load();
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> samples{0};
    std::vector<std::thread> threads;
    // A count of cycles, not a time: a loaded machine runs fewer cycles a second, and the
    // verdict must not depend on how many fit.
    for (int16_t id = 0; id < 16; ++id) {
        threads.emplace_back([&, id] {
            std::mt19937 random(static_cast<uint32_t>(id));
            std::vector<int32_t> data(8192);
            for (int cycle = 0; cycle < CYCLES_PER_MODULE; ++cycle) {
                const uint8_t mode = static_cast<uint8_t>(random() % 2);
                if (Quelbrin_Adc_Start(id, 0, 0, 0, 0, mode) != 0) {
                    Unexpected("Adc_Start failed on " + std::to_string(id));
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
                int32_t next[2] = {0, 0};
                for (int round = 0; round < 2; ++round) {
                    if (round == 1 && Quelbrin_Adc_Stop(id) != 0) {
                        Unexpected("Adc_Stop failed on " + std::to_string(id));
                        return;
                    }
                    for (int channel = 0; channel < 2; ++channel) {
                        int32_t n;
                        do {
                            n = static_cast<int32_t>(data.size());
                            if (Quelbrin_Data_Get(id, static_cast<uint8_t>(channel), data.data(), &n) != 0) {
                                Unexpected("Data_Get failed on " + std::to_string(id));
                                return;
                            }
                            if (channel == 1 && mode == 1 && n != 0) {
                                Unexpected("channel 1 filled in single-channel mode");
                                return;
                            }
                            for (int32_t i = 0; i < n; ++i) {
                                if (data[static_cast<size_t>(i)] != (next[channel] & 0xFFFF)) {
                                    Unexpected("module " + std::to_string(id) + " channel " +
                                               std::to_string(channel) + " sample " +
                                               std::to_string(next[channel]) + " is " +
                                               std::to_string(data[static_cast<size_t>(i)]));
                                    return;
                                }
                                ++next[channel];
                            }
                        } while (round == 1 && n > 0);  // after the stop: drain
                    }
                }
                samples.fetch_add(static_cast<uint64_t>(next[0] + next[1]));
                cycles.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ExpectNothingUnexpected();
    EXPECT_EQ(qsim_live_threads(), 0);
    EXPECT_EQ(cycles.load(), 16u * CYCLES_PER_MODULE) << "a module's thread gave up early";
    RecordProperty("cycles", std::to_string(cycles.load()));
    std::printf("churn: %llu start/stop cycles, %llu samples checked\n",
                static_cast<unsigned long long>(cycles.load()),
                static_cast<unsigned long long>(samples.load()));
}

}  // namespace
