// Fixture of the kit's own tests: a fresh emulated bus per test, the kit opened on it with
// handlers that record every call, and the kit closed again afterwards.
#ifndef QUELBRIN_LIBUSB_KIT_FIXTURE_H
#define QUELBRIN_LIBUSB_KIT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulated_bus.h"
#include "kit.h"
#include "quelbrin_libusb_kit.h"

namespace qusb_test {

constexpr int WAIT_MS = 10000;
constexpr uint32_t QUICK_MS = 200;  // time-out of transfers meant to time out

struct Arrival {
    void* device;
    QusbDeviceDescription description;
    std::thread::id thread;
    KitStatus idStatus;  // of the ID query made inside the handler
    uint8_t id;
};

// The handlers' side: what they saw, and what the attach handler does.
class Recorder {
public:
    // What the attach handler answers: nonzero takes the module, 0 declines it.
    std::atomic<int32_t> verdict{1};
    // Runs inside the attach handler after the ID query. Set before the kit opens.
    std::function<void(const Arrival&)> during = [](const Arrival&) {};

    bool WaitArrivals(size_t n, int ms = WAIT_MS);
    bool WaitDepartures(size_t n, int ms = WAIT_MS);
    std::vector<Arrival> Arrivals();
    std::vector<void*> Departures();
    std::vector<std::thread::id> DetachThreads();
    int Running() const { return running_.load(); }

    static int32_t KIT_CALL Attach(void* device, void* description, void* self);
    static void KIT_CALL Detach(void* device, void* self);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    std::vector<void*> departures_;
    std::vector<std::thread::id> detachThreads_;
    std::atomic<int> running_{0};
};

// One command exchange as the library makes it: write, then read `answer` bytes.
KitStatus Exchange(void* device, std::vector<uint8_t> request, size_t answer,
                   std::vector<uint8_t>* response, uint32_t timeoutMs = 30000);

class KitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the kit with this match table (the module's IDs by default).
    KitStatus Open(std::vector<KitMatchEntry> table = {DefaultEntry()});
    void Close();
    // Closes the kit and starts again on a bare bus with a fresh recorder.
    void Restart();
    static KitMatchEntry DefaultEntry() { return KitMatchEntry{0x1D50, 0x6A71, 0, 0, 0, 0, 0}; }

    std::unique_ptr<EmulatedBus> bus_;
    std::unique_ptr<Recorder> recorder_;
    KitEventTable events_{};
    void* driver_ = nullptr;
};

}  // namespace qusb_test

#endif
