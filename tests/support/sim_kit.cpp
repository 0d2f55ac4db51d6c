/*
 * Drives the simulated kit through its own calls and records what its handlers are told. The
 * fixture resets the bus, points the event table at the recorder and opens the driver; the attach
 * handler then asks a module for its ID and stores the answer with the device handle, and Device
 * looks handles up in that record. The free functions build requests and decode replies on top of
 * one write and one read transfer. The recorder's mutex guards the call list, which tests read as
 * a copy.
 */
#include "sim_kit.h"

namespace sim_test {
namespace {

// The ID query runs before the lock is taken, so a slow transfer does not hold up a reader of the
// record. A failed or short answer still records the attach, with ID -1.
int32_t KIT_CALL OnAttach(void* device, void* /*description*/, void* user) {
    auto* r = static_cast<Recorder*>(user);
    int id = -1;
    if (r->queryId.load()) {
        if (Write(device, {0xF0}) == KIT_STATUS_SUCCESS) {
            Reply reply = Read(device, 2);
            if (reply.status == KIT_STATUS_SUCCESS && reply.bytes.size() == 2)
                id = reply.bytes[1];
        }
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->calls.push_back({true, device, id, std::this_thread::get_id()});
    return r->take.load();
}

void KIT_CALL OnDetach(void* device, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    // The module is not queried here, so a detach is matched to its attach by device handle, not
    // by ID.
    r->calls.push_back({false, device, -1, std::this_thread::get_id()});
}

}  // namespace

void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
}

std::vector<HandlerCall> Recorder::Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

std::vector<HandlerCall> Recorder::Attaches() {
    std::vector<HandlerCall> out;
    // Calls() takes the lock itself and returns a copy; holding the mutex here as well would
    // deadlock.
    for (const HandlerCall& c : Calls())
        if (c.attach)
            out.push_back(c);
    return out;
}

std::vector<HandlerCall> Recorder::Detaches() {
    std::vector<HandlerCall> out;
    for (const HandlerCall& c : Calls())
        if (!c.attach)
            out.push_back(c);
    return out;
}

KitMatchEntry DefaultEntry() {
    KitMatchEntry e{};
    e.vendorId = QSIM_DEFAULT_VENDOR_ID;
    e.productId = QSIM_DEFAULT_PRODUCT_ID;
    return e;
}

QsimModuleConfig Config(uint32_t id, double rate) {
    QsimModuleConfig c;
    qsim_default_config(&c);
    c.reportedId = id;
    c.sampleRate = rate;
    return c;
}

KitStatus Write(void* device, const std::vector<uint8_t>& request, uint32_t* moved) {
    std::vector<uint8_t> buffer = request;
    uint32_t n = 0xDEAD;
    uint8_t setup[8] = {};
    KitStatus s =
        WDU_Transfer(device, kOut, 0, 0, buffer.data(), uint32_t(buffer.size()), &n, setup, 30000);
    if (moved)
        *moved = n;
    return s;
}

Reply Read(void* device, uint32_t length) {
    // The extra byte gives even a length of 0 a real buffer address.
    std::vector<uint8_t> buffer(length + 1);
    uint32_t n = 0xDEAD;
    uint8_t setup[8] = {};
    Reply r;
    r.status = WDU_Transfer(device, kIn, 1, 0, buffer.data(), length, &n, setup, 30000);
    // Clamping to the length means a larger count, such as the starting 0xDEAD, cannot grow the
    // result. A failed read gives no bytes.
    buffer.resize(r.status == KIT_STATUS_SUCCESS ? std::min(n, length) : 0);
    r.bytes = buffer;
    return r;
}

Reply Exchange(void* device, const std::vector<uint8_t>& request, uint32_t length) {
    uint32_t moved = 0;
    EXPECT_EQ(Write(device, request, &moved), KIT_STATUS_SUCCESS);
    EXPECT_EQ(moved, request.size());
    return Read(device, length);
}

Status QueryStatus(void* device) {
    Reply r = Exchange(device, {0x50}, 8);
    Status s{};
    EXPECT_EQ(r.status, KIT_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes.size(), 8u);
    if (r.bytes.size() == 8) {
        s.flags = r.bytes[1];
        // Each count is 24 bits, high byte first, in bytes 2 to 4 and 5 to 7: 00 01 2C reads as
        // 300.
        for (int c = 0; c < 2; ++c)
            s.count[c] = (uint32_t(r.bytes[2 + 3 * c]) << 16) |
                         (uint32_t(r.bytes[3 + 3 * c]) << 8) | r.bytes[4 + 3 * c];
    }
    return s;
}

std::vector<uint16_t> ReadSamples(void* device, uint8_t channel, uint32_t count) {
    // A count of 1000 goes out as 00 03 E8 and asks for 2000 bytes back.
    Reply r =
        Exchange(device, {0x60, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), channel},
                 2 * count);
    EXPECT_EQ(r.status, KIT_STATUS_SUCCESS);
    std::vector<uint16_t> samples;
    // High byte first: 12 34 becomes 0x1234. An odd last byte is left out.
    for (size_t i = 0; i + 1 < r.bytes.size(); i += 2)
        samples.push_back(uint16_t((r.bytes[i] << 8) | r.bytes[i + 1]));
    return samples;
}

// Each count is sent as 24 bits, high byte first: 70000 becomes 01 11 70. Higher bits are cut off.
std::vector<uint8_t> AdcStart(uint32_t count1, uint32_t count2, uint8_t option, uint8_t countSel) {
    return {0x30,
            uint8_t(count1 >> 16),
            uint8_t(count1 >> 8),
            uint8_t(count1),
            uint8_t(count2 >> 16),
            uint8_t(count2 >> 8),
            uint8_t(count2),
            option,
            countSel};
}

void SimKit::SetUp() {
    qsim_reset();
    InstallHandlers();
}

void SimKit::InstallHandlers() {
    events_.attach = OnAttach;
    events_.detach = OnDetach;
    events_.userData = &recorder_;
}

void SimKit::TearDown() {
    // The driver is closed before the bus is reset under it; an init count other than 0 afterwards
    // fails the test.
    Close();
    qsim_reset();
    EXPECT_EQ(qsim_init_count(), 0);
}

KitStatus SimKit::Open(std::vector<KitMatchEntry> table) {
    return WDU_Init(&driver_, table.data(), uint32_t(table.size()), &events_, "", 1);
}

void SimKit::Close() {
    if (driver_)
        WDU_Uninit(driver_);
    // Cleared so that a test may close the kit itself and TearDown can call this again.
    driver_ = nullptr;
}

int32_t SimKit::Plug(const QsimModuleConfig& config) {
    int32_t h = qsim_plug(&config);
    EXPECT_NE(h, 0);
    EXPECT_EQ(qsim_wait_idle(kWaitMs), 0);
    return h;
}

void* SimKit::Device(int id) {
    EXPECT_EQ(qsim_wait_idle(kWaitMs), 0);
    // The first match wins: of two attaches with the same ID, the earlier handle is returned until
    // the recorder is cleared. With queryId off, the recorded IDs are all -1.
    for (const HandlerCall& c : recorder_.Attaches())
        if (c.id == id)
            return c.device;
    ADD_FAILURE() << "no module with ID " << id << " was offered";
    return nullptr;
}

void* SimKit::OpenOne(const QsimModuleConfig& config, int32_t* handle) {
    int32_t h = Plug(config);
    if (handle)
        *handle = h;
    EXPECT_EQ(Open(), KIT_STATUS_SUCCESS);
    // The handler records one answer byte, so a reported ID of 0x105 is looked up as 5.
    return Device(int(config.reportedId & 0xFF));
}

}  // namespace sim_test
