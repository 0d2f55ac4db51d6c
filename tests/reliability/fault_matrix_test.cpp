// The fault matrix: every command exchange the library makes, each broken by every fault
// the simulated kit can inject, the fault aimed at that exchange alone by its command
// byte. Each case checks the documented result, that no output is written on failure,
// that the slot's lock was let go (the next exchange works, after re-plugging where the
// fault unplugged the module), that nothing hangs (a watchdog ends the run) and that
// Unload leaves no kit lock or thread behind.
//
// Results: a failed write or read, a short write and a time-out fail the exchange; so
// does a response lacking a byte the library reads (ERR_TRANSFER; at attach the module is
// declined). Responses whose bytes are discarded may be short or empty. Over-long reads
// are clamped and succeed. In the worker, a failed status query ends it and loses
// nothing; a failed block read ends it and flags that channel's loss, seen as Overrun in
// state 2; short, empty and over-long block reads lose nothing either.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::ModuleConfig;
using quelbrin_test::SimTest;
using quelbrin_test::WaitFor;

constexpr int16_t ID = 5;
constexpr int32_t BLOCK = 300;  // samples waiting on each channel when a block read breaks
constexpr int WATCHDOG_SECONDS = 90;

// Ends the process when a case outlives its time: a hang must not pass as a slow test.
class Watchdog {
public:
    explicit Watchdog(std::string name) : name_(std::move(name)), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_for(lock, std::chrono::seconds(WATCHDOG_SECONDS), [this] { return done_; })) {
            std::fprintf(stderr, "fault matrix: %s hung for %d s\n", name_.c_str(), WATCHDOG_SECONDS);
            std::fflush(stderr);
            std::abort();
        }
    }
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

enum class Where { Export, Attach, WorkerStatus, WorkerBlock };

struct Fault {
    const char* name;
    int32_t direction;
    int32_t kind;
    bool pulledWhileBlocked;  // a BLOCK fault, then the module is unplugged meanwhile
};

const Fault FAULTS[] = {
    {"WriteError", QSIM_DIR_WRITE, QSIM_FAULT_ERROR, false},
    {"ShortWrite", QSIM_DIR_WRITE, QSIM_FAULT_SHORT, false},
    {"WriteTimeout", QSIM_DIR_WRITE, QSIM_FAULT_TIMEOUT, false},
    {"UnplugOnWrite", QSIM_DIR_WRITE, QSIM_FAULT_UNPLUG, false},
    {"PulledDuringWrite", QSIM_DIR_WRITE, QSIM_FAULT_BLOCK, true},
    {"ReadError", QSIM_DIR_READ, QSIM_FAULT_ERROR, false},
    {"ShortRead", QSIM_DIR_READ, QSIM_FAULT_SHORT, false},
    {"ZeroLengthRead", QSIM_DIR_READ, QSIM_FAULT_SHORT, false},
    {"OverlongRead", QSIM_DIR_READ, QSIM_FAULT_LONG, false},
    {"ReadTimeout", QSIM_DIR_READ, QSIM_FAULT_TIMEOUT, false},
    {"UnplugOnRead", QSIM_DIR_READ, QSIM_FAULT_UNPLUG, false},
    {"PulledDuringRead", QSIM_DIR_READ, QSIM_FAULT_BLOCK, true},
};

bool IsZeroRead(const Fault& f) { return std::string(f.name) == "ZeroLengthRead"; }
bool Unplugs(const Fault& f) { return f.kind == QSIM_FAULT_UNPLUG || f.pulledWhileBlocked; }

// What the exchange's export wrote, filled with sentinels first.
struct Outputs {
    uint8_t a = 0xEE;
    uint8_t b = 0xEE;
};

struct Exchange {
    const char* name;
    Where where;
    uint8_t command;
    int32_t requestLength;
    int32_t responseLength;  // bytes asked for
    int32_t bytesUsed;       // response bytes the library reads (0: discarded)
    std::function<uint16_t(Outputs&)> call;                       // exports only
    std::function<void(const Outputs&, int32_t module)> succeeded;  // exports only
};

QsimModuleState StateOf(int32_t module) {
    QsimModuleState state{};
    qsim_state(module, &state);
    return state;
}

const std::vector<Exchange>& Exchanges() {
    static const std::vector<Exchange> exchanges = {
        {"Dio_Read", Where::Export, 0x10, 1, 2, 2,
         [](Outputs& o) { return Quelbrin_Dio_Read(ID, &o.a); },
         [](const Outputs& o, int32_t) { EXPECT_EQ(o.a, 0xC3); }},
        {"Dio_Write", Where::Export, 0x20, 2, 1, 0,
         [](Outputs&) { return Quelbrin_Dio_Write(ID, 0x96); },
         [](const Outputs&, int32_t m) { EXPECT_EQ(StateOf(m).dioOutput, 0x96); }},
        {"Clock_Select", Where::Export, 0x70, 4, 1, 0,
         [](Outputs&) { return Quelbrin_Clock_Select(ID, 3, 5, 2); },
         [](const Outputs&, int32_t m) {
             const QsimModuleState s = StateOf(m);
             EXPECT_EQ(s.clockCode, 0x08);
             EXPECT_EQ(s.clockValue, 5);
             EXPECT_EQ(s.clockParam, 2);
         }},
        {"ThLevel_Set", Where::Export, 0x80, 5, 1, 0,
         [](Outputs&) { return Quelbrin_ThLevel_Set(ID, 1000, 20); },
         [](const Outputs&, int32_t m) {
             EXPECT_EQ(StateOf(m).level, 1000);
             EXPECT_EQ(StateOf(m).band, 20);
         }},
        {"InputType", Where::Export, 0x90, 3, 1, 0,
         [](Outputs&) { return Quelbrin_InputType(ID, 1, 0); },
         [](const Outputs&, int32_t m) {
             EXPECT_EQ(StateOf(m).inputType[0], 1);
             EXPECT_EQ(StateOf(m).inputType[1], 0);
         }},
        {"CheckInputType", Where::Export, 0xB0, 3, 3, 3,
         [](Outputs& o) { return Quelbrin_CheckInputType(ID, &o.a, &o.b); },
         [](const Outputs& o, int32_t) {
             EXPECT_EQ(o.a, 1);
             EXPECT_EQ(o.b, 1);
         }},
        {"Trigger", Where::Export, 0xA0, 1, 1, 0, [](Outputs&) { return Quelbrin_Trigger(ID); },
         [](const Outputs&, int32_t) {}},
        {"Adc_Start", Where::Export, 0x30, 9, 1, 0,
         [](Outputs&) { return Quelbrin_Adc_Start(ID, 0, 0, 0, 0, 0); },
         [](const Outputs&, int32_t) { EXPECT_EQ(qsim_live_threads(), 1); }},
        {"Adc_Stop", Where::Export, 0x40, 1, 1, 0, [](Outputs&) { return Quelbrin_Adc_Stop(ID); },
         [](const Outputs&, int32_t) { EXPECT_EQ(qsim_live_threads(), 0) << "joined"; }},
        {"Status_Get", Where::Export, 0x50, 1, 8, 8,
         [](Outputs& o) { return Quelbrin_Status_Get(ID, &o.a, &o.b); },
         [](const Outputs& o, int32_t) {
             EXPECT_EQ(o.a, 2);
             EXPECT_EQ(o.b, 1);
         }},
        {"IdQueryAtAttach", Where::Attach, 0xF0, 1, 2, 2, nullptr, nullptr},
        {"WorkerStatusQuery", Where::WorkerStatus, 0x50, 1, 8, 8, nullptr, nullptr},
        {"WorkerBlockRead", Where::WorkerBlock, 0x60, 5, 2 * BLOCK, 0, nullptr, nullptr},
    };
    return exchanges;
}

// The documented outcome: does the exchange fail?
bool ExchangeFails(const Exchange& x, const Fault& f) {
    if (f.direction == QSIM_DIR_WRITE) {
        return true;
    }
    switch (f.kind) {
        case QSIM_FAULT_SHORT:
            return x.bytesUsed > 0;  // a byte the library reads is missing
        case QSIM_FAULT_LONG:
            return false;  // clamped
        default:
            return true;
    }
}

int32_t FaultValue(const Exchange& x, const Fault& f) {
    switch (f.kind) {
        case QSIM_FAULT_SHORT:
            if (IsZeroRead(f)) {
                return 0;
            }
            // One byte short of what was asked; a block read one whole sample short.
            if (f.direction == QSIM_DIR_WRITE) {
                return x.requestLength - 1;
            }
            return x.where == Where::WorkerBlock ? x.responseLength - 2 : x.responseLength - 1;
        case QSIM_FAULT_LONG:
            return 7;
        default:
            return 0;
    }
}

using Param = std::tuple<size_t, size_t>;

class FaultMatrixTest : public SimTest, public ::testing::WithParamInterface<Param> {
protected:
    const Exchange& X() const { return Exchanges()[std::get<0>(GetParam())]; }
    const Fault& F() const { return FAULTS[std::get<1>(GetParam())]; }

    void Arm(int32_t skip = 0) {
        ASSERT_EQ(qsim_fault(module_, F().direction, X().command,
                             F().kind, FaultValue(X(), F()), skip),
                  0);
    }

    // For a BLOCK fault: once the transfer waits, the cable is pulled.
    void PullWhenBlocked() {
        if (F().pulledWhileBlocked) {
            ASSERT_TRUE(WaitFor([&] { return qsim_blocked(module_) == 1; }));
            ASSERT_EQ(qsim_unplug(module_), 0);
        }
    }

    void PlugFresh() {
        QsimModuleConfig config = ModuleConfig(ID);
        config.dioInput = 0xC3;
        module_ = Plug(config);
    }

    int32_t Waiting(int channel) {
        int32_t length[2] = {-1, -1};
        int32_t fill[2];
        EXPECT_EQ(Quelbrin_Length(ID, &length[0], &length[1], &fill[0], &fill[1]), 0);
        return length[channel];
    }

    // Takes everything waiting on a channel and checks it is the counter from 0 on.
    void ExpectCounter(int channel, int32_t count) {
        std::vector<int32_t> data(static_cast<size_t>(count) + 16, -1);
        int32_t n = static_cast<int32_t>(data.size());
        ASSERT_EQ(Quelbrin_Data_Get(ID, static_cast<uint8_t>(channel), data.data(), &n), 0);
        ASSERT_EQ(n, count) << "channel " << channel;
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(data[static_cast<size_t>(i)], i) << "channel " << channel;
        }
    }

    uint8_t OverrunNow() {
        uint8_t state = 0xEE;
        uint8_t overrun = 0xEE;
        EXPECT_EQ(Quelbrin_Status_Get(ID, &state, &overrun), 0);
        EXPECT_EQ(state, 2);
        return overrun;
    }

    // A transfer the fault touched: it failed, or moved other than what was asked.
    static bool FaultFired(int32_t module, uint8_t command) {
        uint8_t last = 0;
        for (const QsimLogEntry& e : Log(module)) {
            if (e.pipe == 0x02 && e.length > 0) {
                last = e.bytes[0];
            }
            if (last == command && (e.status != 0 || e.moved != e.length)) {
                return true;
            }
        }
        return false;
    }

    void RunExport();
    void RunAttach();
    void RunWorker();

    // The slot answers again: after the module left, a fresh one takes the ID; then a
    // command goes through (a lock left held would stop it here, under the watchdog).
    void NextExchangeWorks(bool unplugged) {
        if (unplugged) {
            // The transfer's log entry can show before the kit has queued the departure.
            EXPECT_TRUE(quelbrin_test::WaitFor([] {
                qsim_wait_idle(quelbrin_test::WAIT_MS);
                return Quelbrin_Chk(ID) == QUELBRIN_ERR_NO_DEVICE;
            }));
            PlugFresh();
        }
        EXPECT_EQ(Quelbrin_Chk(ID), 0);
        EXPECT_EQ(Quelbrin_Dio_Write(ID, 0x3C), 0);
        EXPECT_EQ(StateOf(module_).dioOutput, 0x3C);
    }

    void UnloadLeavesNothing() {
        Quelbrin_Unload();
        EXPECT_EQ(qsim_live_threads(), 0);
        EXPECT_EQ(qsim_live_mutexes(), baseMutexes_);
    }

    int32_t module_ = 0;
    int32_t baseMutexes_ = 0;
};

void FaultMatrixTest::RunExport() {
    const bool fails = ExchangeFails(X(), F());
    PlugFresh();
    Load();
    if (X().command == 0xB0) {
        ASSERT_EQ(Quelbrin_InputType(ID, 1, 1), 0);
    }
    if (X().command == 0x40) {
        ASSERT_EQ(Quelbrin_Adc_Start(ID, 0, 0, 0, 0, 0), 0);
    }
    if (X().command == 0x50) {
        qsim_force_status(module_, 0x0B);  // acquiring, channel 0 overrun
    }
    qsim_log_clear(module_);
    Arm();
    Outputs out;
    uint16_t result = 0xFFFF;
    if (F().pulledWhileBlocked) {
        std::thread call([&] { result = X().call(out); });
        PullWhenBlocked();
        call.join();
    } else {
        result = X().call(out);
    }
    if (fails) {
        EXPECT_EQ(result, QUELBRIN_ERR_TRANSFER);
        EXPECT_EQ(out.a, 0xEE) << "output written on failure";
        EXPECT_EQ(out.b, 0xEE) << "output written on failure";
        if (F().direction == QSIM_DIR_WRITE) {
            // Other exchanges (a running worker's) come whole, each opening with a write.
            const std::vector<QsimLogEntry> log = Log(module_);
            for (size_t i = 0; i + 1 < log.size(); ++i) {
                const QsimLogEntry& e = log[i];
                if (e.pipe == 0x02 && e.bytes[0] == X().command &&
                    (e.status != 0 || e.moved != e.length)) {
                    EXPECT_NE(log[i + 1].pipe, 0x81u) << "a response was read after the request failed";
                }
            }
        }
    } else {
        EXPECT_EQ(result, QUELBRIN_ERR_NONE);
        X().succeeded(out, module_);
    }
    if (X().command == 0x30) {
        EXPECT_EQ(qsim_live_threads(), fails ? 0 : 1) << "a worker only after a start";
    }
    if (X().command == 0x40 && fails) {
        EXPECT_EQ(qsim_live_threads(), 1) << "a failed stop changes nothing";
    }
    NextExchangeWorks(Unplugs(F()));
    if (X().command == 0x30 || X().command == 0x40) {
        EXPECT_EQ(Quelbrin_Adc_Stop(ID), 0);
        EXPECT_EQ(qsim_live_threads(), 0);
    }
    UnloadLeavesNothing();
}

void FaultMatrixTest::RunAttach() {
    const bool fails = ExchangeFails(X(), F());
    PlugFresh();  // before the library opens, so the fault is armed before the attach
    Arm();
    ASSERT_EQ(Quelbrin_Load(), 0u);  // the attach may be held in its transfer: no waiting
    PullWhenBlocked();
    ASSERT_EQ(qsim_wait_idle(quelbrin_test::WAIT_MS), 0);
    EXPECT_EQ(Quelbrin_Chk(ID), fails ? QUELBRIN_ERR_NO_DEVICE : QUELBRIN_ERR_NONE);
    if (fails && !Unplugs(F())) {
        Unplug(module_);  // a declined module is offered again only when re-plugged
    }
    NextExchangeWorks(fails);
    UnloadLeavesNothing();
}

void FaultMatrixTest::RunWorker() {
    const bool fails = ExchangeFails(X(), F());
    const bool block = X().where == Where::WorkerBlock;
    PlugFresh();  // manual clock: the test decides when samples appear
    Load();
    ASSERT_EQ(Quelbrin_Adc_Start(ID, 0, 0, 0, 0, 0), 0);
    int32_t expected = 0;
    if (!block) {
        // Samples the worker has moved before its status query breaks.
        ASSERT_EQ(qsim_advance(module_, BLOCK), 0);
        ASSERT_TRUE(WaitFor([&] { return Waiting(0) == BLOCK && Waiting(1) == BLOCK; }));
        expected = BLOCK;
    } else {
        // The worker reads channel 0, then asks again and reads channel 1: samples that
        // appear between the two questions would meet the fault on channel 1. Channel 1
        // shows none until the fault has fired, so the broken read is always channel 0's.
        ASSERT_EQ(qsim_force_counts(module_, -1, 0), 0);
    }
    qsim_log_clear(module_);
    // The idle worker queries its status all the time: the query in flight while the log is
    // cleared can lose its request from the log and keep its response, which then belongs
    // to no command. The fault lets that one pass and breaks the next, logged whole.
    Arm(block ? 0 : 1);
    if (block) {
        ASSERT_EQ(qsim_advance(module_, BLOCK), 0);  // the next block read is the broken one
    }
    PullWhenBlocked();
    ASSERT_TRUE(WaitFor([&] {
        return F().pulledWhileBlocked || FaultFired(module_, X().command);
    })) << "the fault never fired";
    if (block && !Unplugs(F())) {
        ASSERT_EQ(qsim_force_counts(module_, -1, -1), 0);
    }

    if (!Unplugs(F())) {
        // Samples that only a live worker moves.
        ASSERT_EQ(qsim_advance(module_, 200), 0);
        if (fails) {
            // The worker is gone; give a live one ample time to prove otherwise.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(Waiting(0), expected) << "the worker went on";
            EXPECT_EQ(OverrunNow(), block ? 1 : 0)
                << (block ? "a failed block read must flag the loss" : "nothing was lost");
        } else {
            expected = BLOCK + 200;
            EXPECT_TRUE(WaitFor([&] { return Waiting(0) == expected && Waiting(1) == expected; }))
                << "the worker stopped: " << Waiting(0) << " " << Waiting(1);
            EXPECT_EQ(OverrunNow(), 0) << "nothing was lost";
        }
    }
    NextExchangeWorks(Unplugs(F()));
    if (Unplugs(F())) {
        EXPECT_EQ(Waiting(0), expected) << "the rings keep their samples";
        if (block) {
            // The fresh module reports acquiring, so Overrun shows the slot's ring flag.
            qsim_force_status(module_, 0x03);
            // The departure can be handled before the worker's failed read returns and marks
            // the ring, so the flag shows once the worker has seen its transfer fail.
            EXPECT_TRUE(quelbrin_test::WaitFor([&] { return OverrunNow() == 1; }))
                << "a failed block read must flag the loss";
        }
    }
    ExpectCounter(0, expected);
    if (fails && block) {
        EXPECT_EQ(Waiting(1), 0) << "channel 1 is never read after channel 0 failed";
    } else {
        ExpectCounter(1, expected);
    }
    EXPECT_EQ(Quelbrin_Adc_Stop(ID), 0);
    EXPECT_EQ(qsim_live_threads(), 0);
    UnloadLeavesNothing();
}

TEST_P(FaultMatrixTest, DocumentedResultNoHangNoLeak) {
    baseMutexes_ = qsim_live_mutexes();
    Watchdog watchdog(std::string(X().name) + "/" + F().name);
    switch (X().where) {
        case Where::Export:
            RunExport();
            break;
        case Where::Attach:
            RunAttach();
            break;
        case Where::WorkerStatus:
        case Where::WorkerBlock:
            RunWorker();
            break;
    }
}

std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
    return std::string(Exchanges()[std::get<0>(info.param)].name) + "_" +
           FAULTS[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(EveryExchangeEveryFault, FaultMatrixTest,
                         ::testing::Combine(::testing::Range<size_t>(0, Exchanges().size()),
                                            ::testing::Range<size_t>(0, std::size(FAULTS))),
                         CaseName);

}  // namespace
