// Injected transfer faults: each kind, direction and command filters, skip, order, blocking.
#include "sim_kit.h"

#include <cstring>

namespace sim_test {
namespace {

using Faults = SimKit;

// Outcome of one WDU_Transfer call: the status it returned and the count it stored through its
// moved pointer.
struct Transfer {
    KitStatus status;
    uint32_t moved;
};

// Each of the eight cases plugs a fresh module and arms one fault with skip 0 and command -1, so
// no fault is left over from the case before. The write and the read are issued separately so that
// both results are checked even when the write fails.
TEST_F(Faults, EachKindActsOnItsDirection) {
    struct Case {
        const char* name;
        // What value means depends on the kind: a short transfer moves that many bytes, a long one
        // reports that many extra. A short read with 3 moves 3 of the 8 asked for; a long read
        // with 5 reports 8 + 5 = 13.
        int32_t direction, kind, value;
        // A short write of 0 bytes still succeeds, but the command byte never went out, so the
        // read after it succeeds with nothing to return.
        Transfer write, read;  // of one CmdStatus exchange (1 byte out, 8 asked back)
        bool pluggedAfter;
    } cases[] = {
        {"error on the write",
         QSIM_DIR_WRITE,
         QSIM_FAULT_ERROR,
         0,
         {QSIM_STATUS_ERROR, 0},
         {KIT_STATUS_SUCCESS, 0},
         true},
        {"error on the read",
         QSIM_DIR_READ,
         QSIM_FAULT_ERROR,
         0,
         {KIT_STATUS_SUCCESS, 1},
         {QSIM_STATUS_ERROR, 0},
         true},
        {"short write",
         QSIM_DIR_WRITE,
         QSIM_FAULT_SHORT,
         0,
         {KIT_STATUS_SUCCESS, 0},
         {KIT_STATUS_SUCCESS, 0},
         true},
        {"short read",
         QSIM_DIR_READ,
         QSIM_FAULT_SHORT,
         3,
         {KIT_STATUS_SUCCESS, 1},
         {KIT_STATUS_SUCCESS, 3},
         true},
        {"long read",
         QSIM_DIR_READ,
         QSIM_FAULT_LONG,
         5,
         {KIT_STATUS_SUCCESS, 1},
         {KIT_STATUS_SUCCESS, 13},
         true},
        {"time-out on the read",
         QSIM_DIR_READ,
         QSIM_FAULT_TIMEOUT,
         0,
         {KIT_STATUS_SUCCESS, 1},
         {QSIM_STATUS_TIMEOUT, 0},
         true},
        {"unplug on the write",
         QSIM_DIR_WRITE,
         QSIM_FAULT_UNPLUG,
         0,
         {QSIM_STATUS_DETACHED, 0},
         {QSIM_STATUS_DETACHED, 0},
         false},
        {"unplug in either direction fires on the write",
         QSIM_DIR_ANY,
         QSIM_FAULT_UNPLUG,
         0,
         {QSIM_STATUS_DETACHED, 0},
         {QSIM_STATUS_DETACHED, 0},
         false},
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    uint32_t id = 0;
    // id numbers the configuration and also picks the device, so both must advance together, once
    // per case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t h = Plug(Config(id));
        void* dev = Device(int(id++));
        ASSERT_EQ(qsim_fault(h, c.direction, -1, c.kind, c.value, 0), 0);
        uint8_t buffer[32];
        // The 0xEE filling marks untouched bytes. The array is longer than the 13 bytes a long
        // read reports, so a write past the 8 requested would land inside it and be seen.
        std::memset(buffer, 0xEE, sizeof buffer);
        buffer[0] = 0x50;
        // A value no case expects, so a transfer that leaves the count unset cannot pass for one
        // that stored 0.
        uint32_t moved = 0xDEAD;
        KitStatus s = WDU_Transfer(dev, kOut, 0, 0, buffer, 1, &moved, nullptr, 1000);
        EXPECT_EQ(s, c.write.status);
        EXPECT_EQ(moved, c.write.moved);
        moved = 0xDEAD;
        s = WDU_Transfer(dev, kIn, 1, 0, buffer, 8, &moved, nullptr, 1000);
        EXPECT_EQ(s, c.read.status);
        EXPECT_EQ(moved, c.read.moved);
        for (size_t i = 8; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "written past the buffer at " << i;
        QsimModuleState st;
        ASSERT_EQ(qsim_state(h, &st), 0);
        EXPECT_EQ(st.plugged, c.pluggedAfter ? 1 : 0);
        if (c.pluggedAfter) {  // the fault fired once
            EXPECT_EQ(Exchange(dev, {0x50}, 8).bytes.size(), 8u);
        }
        QsimLogEntry last;
        // Where the module stays plugged, the Exchange above has logged a write and a read of its
        // own, so the read under test is third from the end. After an unplug nothing follows, and
        // the last entry is taken.
        ASSERT_EQ(qsim_log_get(h, qsim_log_count(h) - (c.pluggedAfter ? 3 : 1), &last), 0);
        EXPECT_EQ(last.status, c.read.status);
        EXPECT_EQ(last.moved, c.read.moved);
    }
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    EXPECT_EQ(recorder_.Detaches().size(), 2u) << "the unplug faults detach";
}

// The faults are armed together and used up row by row, so the outcome of a row depends on the
// rows before it.
TEST_F(Faults, FireOnTheirCommandAfterSkipInArmingOrder) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    // Second CmdDioRead read fails; the status exchanges between do not count.
    ASSERT_EQ(qsim_fault(h, QSIM_DIR_READ, 0x10, QSIM_FAULT_ERROR, 0, 1), 0);
    // Then two faults on any write: the first armed fires first.
    ASSERT_EQ(qsim_fault(h, QSIM_DIR_WRITE, 0x20, QSIM_FAULT_TIMEOUT, 0, 0), 0);
    // The value 1 lets the command byte through without its argument. Of the three 0x20 writes,
    // the first times out with 0 bytes moved, the second moves 1 of 2, and the third, with both
    // faults spent, moves 2.
    ASSERT_EQ(qsim_fault(h, QSIM_DIR_WRITE, 0x20, QSIM_FAULT_SHORT, 1, 0), 0);
    // The 0x10 rows trace the skip of 1: the first read passes, the second fails, and the third
    // passes again because the fault fires once. A 0x50 row lies between them to show that other
    // commands leave the skip alone.
    struct Row {
        std::vector<uint8_t> request;
        uint32_t asked;
        KitStatus write, read;
        uint32_t writeMoved;
    } rows[] = {
        {{0x50}, 8, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 1},
        {{0x10}, 2, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 1},
        {{0x50}, 8, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 1},
        {{0x10}, 2, KIT_STATUS_SUCCESS, QSIM_STATUS_ERROR, 1},
        {{0x10}, 2, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 1},
        {{0x20, 1}, 1, QSIM_STATUS_TIMEOUT, KIT_STATUS_SUCCESS, 0},
        {{0x20, 2}, 1, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 1},
        {{0x20, 3}, 1, KIT_STATUS_SUCCESS, KIT_STATUS_SUCCESS, 2},
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(row++);
        uint32_t moved = 0;
        EXPECT_EQ(Write(dev, r.request, &moved), r.write);
        EXPECT_EQ(moved, r.writeMoved);
        EXPECT_EQ(Read(dev, r.asked).status, r.read);
    }
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.dioOutput, 3) << "the short write of 0x20 0x02 carried no value";

    // This fault matches the next transfer whatever its direction or command, so the exchange
    // below succeeds only if clearing removed it.
    ASSERT_EQ(qsim_fault(h, QSIM_DIR_ANY, -1, QSIM_FAULT_ERROR, 0, 0), 0);
    qsim_clear_faults(h);
    EXPECT_EQ(Exchange(dev, {0x10}, 2).status, KIT_STATUS_SUCCESS);
    // A direction of 0, an unknown kind and a handle that was not plugged are each refused with 1.
    EXPECT_EQ(qsim_fault(h, 0, -1, QSIM_FAULT_ERROR, 0, 0), 1);
    EXPECT_EQ(qsim_fault(h, QSIM_DIR_ANY, -1, 99, 0, 0), 1);
    EXPECT_EQ(qsim_fault(h + 1, QSIM_DIR_ANY, -1, QSIM_FAULT_ERROR, 0, 0), 1);
}

// The transfer runs on a second thread because it does not return until this one releases it or
// unplugs the module.
TEST_F(Faults, BlockedTransfersWaitForReleaseOrUnplug) {
    struct Case {
        const char* name;
        bool unplug;
        // 0 means no time limit. The 30000 ms of the other cases is far longer than the test
        // needs, so a time-out does not end the wait first.
        uint32_t timeoutMs;
        KitStatus expected;
    } cases[] = {
        {"released", false, 30000, KIT_STATUS_SUCCESS},
        {"unplugged", true, 30000, QSIM_STATUS_DETACHED},
        {"unplugged, no time limit", true, 0, QSIM_STATUS_DETACHED},
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t h = Plug(Config(id));
        void* dev = Device(int(id++));
        // The command is sent before the read so that a released read has its two answer bytes to
        // deliver.
        ASSERT_EQ(Write(dev, {0x10}), KIT_STATUS_SUCCESS);
        ASSERT_EQ(qsim_fault(h, QSIM_DIR_READ, -1, QSIM_FAULT_BLOCK, 0, 0), 0);
        // 0xFFFF stands for "not returned yet"; the thread overwrites it once the transfer ends.
        std::atomic<KitStatus> status{0xFFFF};
        uint32_t moved = 0;
        uint8_t buffer[2] = {};
        std::thread t([&] {
            status = WDU_Transfer(dev, kIn, 1, 0, buffer, 2, &moved, nullptr, c.timeoutMs);
        });
        // Wait until the transfer is really blocked. Releasing or unplugging earlier would test a
        // transfer that had not reached the fault.
        while (qsim_blocked(h) == 0)
            std::this_thread::yield();
        EXPECT_EQ(status.load(), 0xFFFFu);
        if (c.unplug) {
            EXPECT_EQ(qsim_unplug(h), 0);
        } else {
            qsim_release(h);
        }
        // moved and buffer are plain variables written by the thread, so they may be read, or go
        // out of scope, only after the join.
        t.join();
        EXPECT_EQ(status.load(), c.expected);
        EXPECT_EQ(moved, c.expected == KIT_STATUS_SUCCESS ? 2u : 0u);
        EXPECT_EQ(qsim_blocked(h), 0);
    }
}

// No second thread is needed here: the 1 ms limit ends the wait. moved starts at 7 to show that
// the time-out stores 0.
TEST_F(Faults, ABlockedTransferEndsWhenItsTimeLimitPasses) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    ASSERT_EQ(qsim_fault(h, QSIM_DIR_WRITE, -1, QSIM_FAULT_BLOCK, 0, 0), 0);
    uint8_t b = 0x10;
    uint32_t moved = 7;
    EXPECT_EQ(WDU_Transfer(dev, kOut, 0, 0, &b, 1, &moved, nullptr, 1), QSIM_STATUS_TIMEOUT);
    EXPECT_EQ(moved, 0u);
}

}  // namespace
}  // namespace sim_test
