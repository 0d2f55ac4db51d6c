// Fixture for tests of the simulated kit on its own: a bare bus before and after each test,
// handlers that record what the kit tells them, and helpers for one exchange with a module.
#ifndef QUELBRIN_TESTS_SIM_KIT_H
#define QUELBRIN_TESTS_SIM_KIT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kit.h"
#include "kit_wire.h"
#include "quelbrin_sim.h"

namespace sim_test {

constexpr int32_t kWaitMs = 10000;
constexpr uint32_t kOut = quelbrin::wire::PIPE_OUT;
constexpr uint32_t kIn = quelbrin::wire::PIPE_IN;

struct HandlerCall {
    bool attach;
    void* device;
    int id;  // what the module answered to the ID query in the attach handler, -1 if it failed
    std::thread::id thread;
};

// The handlers' user data: what they saw, and whether attach takes the module.
struct Recorder {
    std::mutex mutex;
    std::vector<HandlerCall> calls;
    std::atomic<int32_t> take{1};
    std::atomic<bool> queryId{true};

    void Clear();
    std::vector<HandlerCall> Calls();
    std::vector<HandlerCall> Attaches();
    std::vector<HandlerCall> Detaches();
};

KitMatchEntry DefaultEntry();
QsimModuleConfig Config(uint32_t id, double rate = 0.0);

struct Reply {
    KitStatus status;
    std::vector<uint8_t> bytes;
};

KitStatus Write(void* device, const std::vector<uint8_t>& request, uint32_t* moved = nullptr);
Reply Read(void* device, uint32_t length);
// One request and its response; the write must succeed.
Reply Exchange(void* device, const std::vector<uint8_t>& request, uint32_t length);
// Module `device`'s status byte and the counts of both channels.
struct Status {
    uint8_t flags;
    uint32_t count[2];
};
Status QueryStatus(void* device);
std::vector<uint16_t> ReadSamples(void* device, uint8_t channel, uint32_t count);
std::vector<uint8_t> AdcStart(uint32_t count1, uint32_t count2, uint8_t option, uint8_t countSel);

class SimKit : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The recording handlers into events_, without touching the bus.
    void InstallHandlers();
    // Opens the kit with the recording handlers; the bus may deliver attaches at once.
    KitStatus Open(std::vector<KitMatchEntry> table = {DefaultEntry()});
    void Close();
    // Plugs a module and waits until the kit has offered it.
    int32_t Plug(const QsimModuleConfig& config);
    int32_t Plug(uint32_t id, double rate = 0.0) { return Plug(Config(id, rate)); }
    // The device handle the attach handler saw for the module that reported `id`.
    void* Device(int id);
    // Plugs a module with the manual clock, opens the kit and returns the module's device.
    void* OpenOne(const QsimModuleConfig& config, int32_t* handle = nullptr);

    Recorder recorder_;
    KitEventTable events_{};
    void* driver_ = nullptr;
};

}  // namespace sim_test

#endif
