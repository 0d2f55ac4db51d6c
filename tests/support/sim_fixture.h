// Test fixture over the simulated kit: a bare bus before each test, the library closed and
// the bus bare again after it, with no lock or thread of the kit left behind.
#ifndef QUELBRIN_TESTS_SIM_FIXTURE_H
#define QUELBRIN_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "wait_for.h"

namespace quelbrin_test {

inline QsimModuleConfig ModuleConfig(uint32_t id, double rate = 0.0) {
    QsimModuleConfig config;
    qsim_default_config(&config);
    config.reportedId = id;
    config.sampleRate = rate;
    return config;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        qsim_reset();
        baseMutexes_ = qsim_live_mutexes();
    }

    void TearDown() override {
        Quelbrin_Unload();
        qsim_reset();
        EXPECT_EQ(qsim_live_threads(), 0) << "a worker thread was never waited for";
        EXPECT_EQ(qsim_live_mutexes(), baseMutexes_) << "a lock was never closed";
    }

    // Plugs a module and waits until the kit has offered it and the library has answered.
    int32_t Plug(const QsimModuleConfig& config) {
        const int32_t handle = qsim_plug(&config);
        EXPECT_NE(handle, 0);
        EXPECT_EQ(qsim_wait_idle(WAIT_MS), 0);
        return handle;
    }
    int32_t Plug(uint32_t id, double rate = 0.0) { return Plug(ModuleConfig(id, rate)); }

    void Unplug(int32_t handle) {
        EXPECT_EQ(qsim_unplug(handle), 0);
        EXPECT_EQ(qsim_wait_idle(WAIT_MS), 0);
    }

    void Load() { ASSERT_EQ(Quelbrin_Load(), 0u); ASSERT_EQ(qsim_wait_idle(WAIT_MS), 0); }

    // Bytes written in each logged write of the module, in order.
    static std::vector<std::vector<uint8_t>> Writes(int32_t handle) {
        std::vector<std::vector<uint8_t>> writes;
        const int32_t n = qsim_log_count(handle);
        for (int32_t i = 0; i < n; ++i) {
            QsimLogEntry entry;
            if (qsim_log_get(handle, i, &entry) == 0 && entry.pipe == 0x02) {
                const uint32_t len = entry.length < 16 ? entry.length : 16;
                writes.emplace_back(entry.bytes, entry.bytes + len);
            }
        }
        return writes;
    }

    static std::vector<QsimLogEntry> Log(int32_t handle) {
        std::vector<QsimLogEntry> log;
        const int32_t n = qsim_log_count(handle);
        for (int32_t i = 0; i < n; ++i) {
            QsimLogEntry entry;
            if (qsim_log_get(handle, i, &entry) == 0) {
                log.push_back(entry);
            }
        }
        return log;
    }

private:
    int32_t baseMutexes_ = 0;
};

}  // namespace quelbrin_test

#endif
