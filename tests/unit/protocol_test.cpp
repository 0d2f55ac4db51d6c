// The protocol operations against a simulated module, reached through the kit directly:
// the test opens the kit itself and builds the slot the operations work on.
#include "protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "quelbrin_sim.h"
#include "sim_fixture.h"

namespace {

using namespace quelbrin;

// Written by the attach callback and read by SetUp; atomic so that the callback may run on another
// thread.
std::atomic<void*> attachedDevice{nullptr};

// Keeps only the device pointer; SetUp copies it into the slot, since no library code does the
// attaching here.
int32_t KIT_CALL TakeModule(void* device, void*, void*) {
    attachedDevice.store(device);
    return 1;
}
// Nothing to undo: SetUp clears the pointer before each test and TearDown closes the lock and the
// driver.
void KIT_CALL ForgetModule(void*, void*) {}

// Each test gets a freshly reset simulator, one module, a slot with an open device lock, a running
// acquisition and an empty log.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        qsim_reset();
        // A pointer left from the previous test would let the check after the wait pass without a
        // new attach.
        attachedDevice.store(nullptr);
        // The 3 is the id that QueryIdNeedsItsIdByte reads back.
        QsimModuleConfig config = quelbrin_test::ModuleConfig(3);
        module_ = qsim_plug(&config);
        ASSERT_NE(module_, 0);
        KitMatchEntry match{QSIM_DEFAULT_VENDOR_ID, QSIM_DEFAULT_PRODUCT_ID, 0, 0, 0, 0, 0};
        events_ = KitEventTable{TakeModule, ForgetModule, nullptr, nullptr};
        ASSERT_EQ(WDU_Init(&driver_, &match, 1, &events_, "", 1), 0u);
        // The attach has to be finished before the pointer is read, or it could still be null.
        ASSERT_EQ(qsim_wait_idle(quelbrin_test::WAIT_MS), 0);
        ASSERT_NE(attachedDevice.load(), nullptr);
        slot_.device.store(attachedDevice.load());
        ASSERT_EQ(OsMutexCreate(&slot_.deviceLock.handle), 0u);
        // A continuous acquisition, so that the manual clock's samples reach the FIFO.
        uint8_t start[EXCHANGE_BUFFER_SIZE] = {CmdAdcStart};
        int32_t length = 1;
        // Sends the command and eight zero bytes. The length goes in as the response size wanted
        // and comes back as the size received.
        ASSERT_EQ(Transact(slot_, start, 9, &length), ERR_NONE);
        // Drops the start exchange, so that log[0] is the first transfer of the test itself.
        qsim_log_clear(module_);
    }
    void TearDown() override {
        OsMutexClose(slot_.deviceLock.handle);
        WDU_Uninit(driver_);
        qsim_reset();
    }

    // Transfers in logged order: a completed exchange gives two entries, the write and then the
    // read.
    std::vector<QsimLogEntry> Log() const {
        std::vector<QsimLogEntry> log;
        for (int32_t i = 0; i < qsim_log_count(module_); ++i) {
            QsimLogEntry e;
            if (qsim_log_get(module_, i, &e) == 0) log.push_back(e);
        }
        return log;
    }

    int32_t module_ = 0;
    void* driver_ = nullptr;
    KitEventTable events_{};
    DeviceSlot slot_;
};

TEST_F(ProtocolTest, ShortWriteFailsWithoutReadAndFreesTheLock) {
    // The command argument -1 matches whichever command comes next. The fault is used up by one
    // transfer, which is why the second Transact succeeds without clearing it.
    qsim_fault(module_, QSIM_DIR_WRITE, -1, QSIM_FAULT_SHORT, 0, 0);
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdDioWrite, 0x55};
    int32_t length = 1;
    EXPECT_EQ(Transact(slot_, buffer, 2, &length), ERR_TRANSFER);
    EXPECT_EQ(length, 1);
    const auto log = Log();
    // One entry only: after the short write no read was attempted.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].pipe, PIPE_OUT);
    // The lock was released: the next exchange goes through.
    EXPECT_EQ(Transact(slot_, buffer, 2, &length), ERR_NONE);
}

// Transact reports a short response as success with its real length; judging whether it is long
// enough is left to callers such as QueryStatus and QueryId.
TEST_F(ProtocolTest, ReadFaultsAndTheirResults) {
    struct Case {
        const char* name;
        int32_t direction;
        int32_t fault;
        int32_t value;
        Result result;
        int32_t length;  // response length afterwards (unchanged on failure)
    } cases[] = {
        {"write error", QSIM_DIR_WRITE, QSIM_FAULT_ERROR, 0, ERR_TRANSFER, 2},
        {"write time-out", QSIM_DIR_WRITE, QSIM_FAULT_TIMEOUT, 0, ERR_TRANSFER, 2},
        {"read error", QSIM_DIR_READ, QSIM_FAULT_ERROR, 0, ERR_TRANSFER, 2},
        {"read time-out", QSIM_DIR_READ, QSIM_FAULT_TIMEOUT, 0, ERR_TRANSFER, 2},
        {"zero-length read", QSIM_DIR_READ, QSIM_FAULT_SHORT, 0, ERR_NONE, 0},
        {"one-byte read", QSIM_DIR_READ, QSIM_FAULT_SHORT, 1, ERR_NONE, 1},
        {"over-long read is clamped", QSIM_DIR_READ, QSIM_FAULT_LONG, 100, ERR_NONE, 2},
    };
    for (const Case& c : cases) {
        qsim_fault(module_, c.direction, -1, c.fault, c.value, 0);
        uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdDioRead};
        int32_t length = 2;
        EXPECT_EQ(Transact(slot_, buffer, 1, &length), c.result) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        // A fault that a case did not use up must not reach the next case.
        qsim_clear_faults(module_);
    }
}

// Counts are three bytes wide. 0x010203 has three different bytes, so a swapped order shows, and
// 0xFFFFFF must give 16777215 rather than -1.
TEST_F(ProtocolTest, QueryStatusDecodesCountsUnsigned) {
    struct Case {
        int32_t flags, count0, count1;
    } cases[] = {{0x0B, 0x010203, 0xFF}, {0x03, 0xFFFFFF, 0}, {0x00, 0, 0xFFFFFF}};
    for (const Case& c : cases) {
        qsim_force_status(module_, c.flags);
        qsim_force_counts(module_, c.count0, c.count1);
        uint8_t flags = 0;
        int32_t count0 = -1;
        int32_t count1 = -1;
        ASSERT_EQ(QueryStatus(slot_, &flags, &count0, &count1), ERR_NONE);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(count0, c.count0);
        EXPECT_EQ(count1, c.count1);
    }
    // The loop above logged its own exchanges; the entries checked below must come from a single
    // query.
    qsim_log_clear(module_);
    uint8_t flags = 0;
    int32_t count0 = 0;
    int32_t count1 = 0;
    ASSERT_EQ(QueryStatus(slot_, &flags, &count0, &count1), ERR_NONE);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].length, 1u);
    EXPECT_EQ(log[0].bytes[0], CmdStatus);
    EXPECT_EQ(log[1].length, 8u);
}

TEST_F(ProtocolTest, QueryStatusFailuresLeaveOutputs) {
    // A full response has 8 bytes, so 7 is the longest that must still be refused.
    for (int32_t shortLength : {0, 1, 7}) {
        qsim_fault(module_, QSIM_DIR_READ, -1, QSIM_FAULT_SHORT, shortLength, 0);
        // Marker values that differ from zero reveal an output written before the failure was
        // noticed.
        uint8_t flags = 0xAA;
        int32_t count0 = -7;
        int32_t count1 = -8;
        EXPECT_EQ(QueryStatus(slot_, &flags, &count0, &count1), ERR_TRANSFER) << shortLength;
        EXPECT_EQ(flags, 0xAA);
        EXPECT_EQ(count0, -7);
        EXPECT_EQ(count1, -8);
    }
    qsim_fault(module_, QSIM_DIR_READ, -1, QSIM_FAULT_ERROR, 0, 0);
    uint8_t flags = 0xAA;
    int32_t count0 = -7;
    int32_t count1 = -8;
    EXPECT_EQ(QueryStatus(slot_, &flags, &count0, &count1), ERR_TRANSFER);
    EXPECT_EQ(flags, 0xAA);
}

// Five bytes hold two samples and half of a third: the count becomes 2, torn is set and samples[2]
// keeps its marker.
TEST_F(ProtocolTest, ReadBlockRequestAndOddByteDropped) {
    qsim_advance(module_, 10);
    qsim_fault(module_, QSIM_DIR_READ, CmdDataRead, QSIM_FAULT_SHORT, 5, 0);
    std::vector<uint8_t> wire(BlockBufferSize(3));
    int32_t samples[3] = {-1, -1, -1};
    int32_t count = 3;
    bool torn = false;
    ASSERT_EQ(ReadBlock(slot_, 1, samples, &count, wire.data(), &torn), ERR_NONE);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(torn);
    EXPECT_EQ(samples[0], 0);  // the counter pattern: sample n is n
    EXPECT_EQ(samples[1], 1);
    EXPECT_EQ(samples[2], -1);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    const std::vector<uint8_t> request(log[0].bytes, log[0].bytes + log[0].length);
    // Command, count in three bytes with the high byte first, then the channel.
    EXPECT_EQ(request, (std::vector<uint8_t>{0x60, 0x00, 0x00, 0x03, 0x01}));
    // The log holds the size requested, 2 bytes for each of 3 samples, not the 5 delivered.
    EXPECT_EQ(log[1].length, 6u);
}

TEST_F(ProtocolTest, ReadBlockOfFiftyThousand) {
    // More samples are waiting than are asked for, so the request sets the count.
    qsim_advance(module_, 60000);
    std::vector<uint8_t> wire(BlockBufferSize(50000));
    std::vector<int32_t> samples(50000, -1);
    int32_t count = 50000;
    // Starts as true, so the check below proves that a whole block clears it.
    bool torn = true;
    ASSERT_EQ(ReadBlock(slot_, 0, samples.data(), &count, wire.data(), &torn), ERR_NONE);
    EXPECT_EQ(count, 50000);
    EXPECT_FALSE(torn);
    for (int32_t i = 0; i < count; ++i) {
        // Samples above 32767 must stay positive: 40000 read as a signed 16-bit value would be
        // -25536.
        ASSERT_EQ(samples[i], i % 65536);
    }
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    const std::vector<uint8_t> request(log[0].bytes, log[0].bytes + log[0].length);
    // 50000 is 0x00C350, which puts two count bytes to use.
    EXPECT_EQ(request, (std::vector<uint8_t>{0x60, 0x00, 0xC3, 0x50, 0x00}));
    EXPECT_EQ(log[1].length, 100000u);
}

TEST_F(ProtocolTest, ReadBlockNeverDeliversMoreThanAsked) {
    qsim_advance(module_, 100);
    qsim_fault(module_, QSIM_DIR_READ, CmdDataRead, QSIM_FAULT_LONG, 64, 0);
    std::vector<uint8_t> wire(BlockBufferSize(4));
    // Twice the room needed, so that a fifth sample would land in the array and be seen.
    int32_t samples[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t count = 4;
    ASSERT_EQ(ReadBlock(slot_, 0, samples, &count, wire.data()), ERR_NONE);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(samples[4], -1);
}

// Whether the request or the response fails, the count stays at the 4 asked for and the samples
// are untouched.
TEST_F(ProtocolTest, FailingReadBlockChangesNothing) {
    qsim_advance(module_, 100);
    for (int32_t direction : {QSIM_DIR_WRITE, QSIM_DIR_READ}) {
        qsim_fault(module_, direction, CmdDataRead, QSIM_FAULT_ERROR, 0, 0);
        std::vector<uint8_t> wire(BlockBufferSize(4));
        int32_t samples[4] = {-1, -1, -1, -1};
        int32_t count = 4;
        EXPECT_EQ(ReadBlock(slot_, 0, samples, &count, wire.data()), ERR_TRANSFER);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(samples[0], -1);
    }
}

TEST_F(ProtocolTest, QueryIdNeedsItsIdByte) {
    uint8_t id = 0xEE;
    ASSERT_EQ(QueryId(slot_, &id), ERR_NONE);
    EXPECT_EQ(id, 3);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].length, 1u);
    EXPECT_EQ(log[0].bytes[0], CmdIdRead);
    EXPECT_EQ(log[1].length, 2u);
    // The response has two bytes; one alone is refused as well, and the id keeps its marker.
    for (int32_t got : {0, 1}) {
        qsim_fault(module_, QSIM_DIR_READ, CmdIdRead, QSIM_FAULT_SHORT, got, 0);
        id = 0xEE;
        EXPECT_EQ(QueryId(slot_, &id), ERR_TRANSFER) << got;
        EXPECT_EQ(id, 0xEE);
    }
}

}  // namespace
