/*
 * Runs the kit against the emulated bus on behalf of a test. The kit calls Recorder's static
 * handlers, which note arrivals and departures under a mutex and wake the test thread waiting for
 * them. KitTest owns the bus, the recorder and the driver handle, and keeps their order: the bus
 * exists before the kit opens, and the kit is closed before the recorder or the bus goes.
 */
#include "kit_fixture.h"

#include <chrono>

namespace qusb_test {

int32_t KIT_CALL Recorder::Attach(void* device, void* description, void* self) {
    auto* r = static_cast<Recorder*>(self);
    r->running_.fetch_add(1);
    Arrival a{device, *static_cast<QusbDeviceDescription*>(description),
              std::this_thread::get_id(), 0, 0};
    std::vector<uint8_t> answer;
    a.idStatus = Exchange(device, {0xF0}, 2, &answer);
    // The answer is the command byte echoed, then the id. On anything else a.id keeps its initial
    // 0 and idStatus tells why.
    if (a.idStatus == KIT_STATUS_SUCCESS && answer.size() == 2) {
        a.id = answer[1];
    }
    // The hook runs before the arrival is published, so WaitArrivals cannot return for this device
    // until it is done. The verdict is read afterwards, so the hook may still change it.
    r->during(a);
    const int32_t verdict = r->verdict.load();
    {
        std::lock_guard<std::mutex> lock(r->mutex_);
        r->arrivals_.push_back(a);
        r->changed_.notify_all();
    }
    r->running_.fetch_sub(1);
    return verdict;
}

void KIT_CALL Recorder::Detach(void* device, void* self) {
    auto* r = static_cast<Recorder*>(self);
    r->running_.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(r->mutex_);
        r->departures_.push_back(device);
        r->detachThreads_.push_back(std::this_thread::get_id());
        r->changed_.notify_all();
    }
    r->running_.fetch_sub(1);
}

bool Recorder::WaitArrivals(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything since the recorder was made, so earlier arrivals satisfy it at once; false
    // means the time ran out.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return arrivals_.size() >= n; });
}

bool Recorder::WaitDepartures(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return departures_.size() >= n; });
}

std::vector<Arrival> Recorder::Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::vector<void*> Recorder::Departures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return departures_;
}

std::vector<std::thread::id> Recorder::DetachThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detachThreads_;
}

// Sends a command and reads its answer. The timeout applies to each half, so the whole can take
// twice as long. A failed send leaves `response` untouched.
KitStatus Exchange(void* device, std::vector<uint8_t> request, size_t answer,
                   std::vector<uint8_t>* response, uint32_t timeoutMs) {
    uint8_t setup[8] = {};
    uint32_t moved = 0;
    KitStatus status = WDU_Transfer(device, 0x02, 0, 0, request.data(),
                                    static_cast<uint32_t>(request.size()), &moved, setup,
                                    timeoutMs);
    if (status != KIT_STATUS_SUCCESS) {
        return status;
    }
    response->assign(answer, 0);
    status = WDU_Transfer(device, 0x81, 1, 0, response->data(), static_cast<uint32_t>(answer),
                          &moved, setup, timeoutMs);
    // Cut to what arrived: 2 bytes for an answer of 64 leaves a size of 2, and a failed read
    // leaves it empty.
    response->resize(status == KIT_STATUS_SUCCESS ? moved : 0);
    return status;
}

void KitTest::SetUp() {
    bus_ = std::make_unique<EmulatedBus>();
    ASSERT_TRUE(EmulatedBus::Available())
        << "the emulated bus needs libumockdev-preload.so in LD_PRELOAD (see the README)";
    recorder_ = std::make_unique<Recorder>();
    events_.attach = &Recorder::Attach;
    events_.detach = &Recorder::Detach;
    events_.userData = recorder_.get();
}

void KitTest::TearDown() {
    Close();
    // TearDown also runs when the assertion in SetUp stopped it early, and then there is no
    // recorder. The count is checked after Close because handlers may run until WDU_Uninit
    // returns.
    if (recorder_) {
        EXPECT_EQ(recorder_->Running(), 0) << "a handler ran on after WDU_Uninit";
    }
    bus_.reset();
}

void KitTest::Restart() {
    Close();
    // Needed before the next line: make_unique would otherwise build the new bus while the old one
    // still exists, and only one may exist at a time.
    bus_.reset();
    bus_ = std::make_unique<EmulatedBus>();
    recorder_ = std::make_unique<Recorder>();
    events_.userData = recorder_.get();
}

KitStatus KitTest::Open(std::vector<KitMatchEntry> table) {
    return WDU_Init(&driver_, table.data(), static_cast<uint32_t>(table.size()), &events_, "",
                    1);
}

void KitTest::Close() {
    // Lets a test close the kit itself, with TearDown or Restart calling this again.
    if (driver_ != nullptr) {
        WDU_Uninit(driver_);
        driver_ = nullptr;
    }
}

}  // namespace qusb_test
