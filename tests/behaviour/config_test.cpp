// Configuration and digital I/O through the public API: argument bounds, exact request
// bytes, outputs written only on success, and commands beside a running acquisition.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::SimTest;
using Bytes = std::vector<uint8_t>;

// Drives one simulated module with ID 2 through the library's configuration, digital port and
// trigger calls, and compares the bytes logged on the wire with the bytes each command should
// send. SetUp plugs the module, opens the library and empties the log, so whatever the log holds
// afterwards comes from the test itself. The tests then check the return code, take the logged
// request and, for settings, look at the simulator's own state. The log is shared by all these
// steps and has to be emptied between calls, which LastRequest does as it reads. The final test
// leaves the log alone and runs commands from several threads against a streaming acquisition.
class ConfigTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        module_ = Plug(2);
        Load();
        // Opening the library makes it ask the module for its ID, which leaves entries in the log.
        // Without this clear, the first LastRequest would see two writes, and the tests that
        // expect an empty log would fail.
        qsim_log_clear(module_);
    }
    QsimModuleState State() {
        QsimModuleState state;
        EXPECT_EQ(qsim_state(module_, &state), 0);
        return state;
    }
    // The one request the last call sent, or an empty vector when it sent none.
    Bytes LastRequest() {
        // Reading consumes: the writes are copied out and the log is emptied, so a second call
        // without a command in between gives an empty vector. More than one pending write fails
        // the test, so each command has to be checked before the next one is sent.
        const auto writes = Writes(module_);
        qsim_log_clear(module_);
        EXPECT_LE(writes.size(), 1u);
        return writes.empty() ? Bytes{} : writes.back();
    }
    // The simulator's handle for the module, used with the qsim_ functions. The public calls take
    // the module ID, 2, instead.
    int32_t module_ = 0;
};

TEST_F(ConfigTest, ClockValueRangesOfEveryType) {
    // Inclusive bounds indexed by clock type. Type 0 takes 7 to 199, so 6 and 200 are refused,
    // while type 4 has equal bounds and takes nothing but 0.
    const int low[6] = {7, 0, 0, 0, 0, 0};
    const int high[6] = {199, 19, 15, 11, 0, 24};
    for (int type = 0; type < 6; ++type) {
        for (int value = 0; value < 256; ++value) {
            const bool accepted = value >= low[type] && value <= high[type];
            // The last argument stays at 8, the highest accepted, so the verdict depends on the
            // value alone. The call after the inner loop pairs a valid value with 9 to test that
            // other bound.
            const uint16_t result = Quelbrin_Clock_Select(2, static_cast<uint8_t>(type),
                                                          static_cast<uint8_t>(value), 8);
            ASSERT_EQ(result, accepted ? 0 : QUELBRIN_ERR_PARAM) << type << ":" << value;
            const Bytes request = LastRequest();
            if (accepted) {
                // The type travels as a single set bit, not as its number: type 3 goes out as 0x08
                // and type 5 as 0x20.
                ASSERT_EQ(request, (Bytes{0x70, static_cast<uint8_t>(1u << type),
                                          static_cast<uint8_t>(value), 8}));
            } else {
                ASSERT_TRUE(request.empty());
            }
        }
        EXPECT_EQ(Quelbrin_Clock_Select(2, static_cast<uint8_t>(type), low[type], 9),
                  QUELBRIN_ERR_PARAM);
        EXPECT_TRUE(LastRequest().empty());
    }
    for (int type = 6; type < 256; ++type) {
        EXPECT_EQ(Quelbrin_Clock_Select(2, static_cast<uint8_t>(type), 0, 0), QUELBRIN_ERR_PARAM);
    }
    EXPECT_TRUE(LastRequest().empty());
    // Checks one request against literal bytes, so that the shift used in the loop above is not
    // the sole authority for the encoding. The simulator must also have decoded the same three
    // fields.
    ASSERT_EQ(Quelbrin_Clock_Select(2, 3, 5, 2), 0);
    EXPECT_EQ(LastRequest(), (Bytes{0x70, 0x08, 0x05, 0x02}));
    const QsimModuleState state = State();
    EXPECT_EQ(state.clockCode, 0x08);
    EXPECT_EQ(state.clockValue, 5);
    EXPECT_EQ(state.clockParam, 2);
}

TEST_F(ConfigTest, ThresholdBoundsAndBytes) {
    // The refused rows come first, each with at least one argument just outside its range or at an
    // extreme of int32_t. The accepted rows sit on both edges: level runs from 1 to 65534 and band
    // from 0 to 3277.
    struct Case {
        int32_t level, band;
        uint16_t result;
    } cases[] = {{0, 0, 8},       {65535, 0, 8},     {-1, 0, 8},     {INT32_MIN, 0, 8},
                 {1, -1, 8},      {1, 3278, 8},      {1, INT32_MAX, 8}, {0, -1, 8},
                 {1, 0, 0},       {65534, 3277, 0},  {0x1234, 0x0ABC, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Quelbrin_ThLevel_Set(2, c.level, c.band), c.result) << c.level << "/" << c.band;
        const Bytes request = LastRequest();
        if (c.result == 0) {
            // Both numbers go out high byte first in 16 bits each. Level 0x1234 with band 0x0ABC
            // gives 0x80, 0x12, 0x34, 0x0A, 0xBC, and differing bytes like these would expose a
            // swap.
            EXPECT_EQ(request, (Bytes{0x80, static_cast<uint8_t>(c.level >> 8),
                                      static_cast<uint8_t>(c.level),
                                      static_cast<uint8_t>(c.band >> 8),
                                      static_cast<uint8_t>(c.band)}));
            EXPECT_EQ(State().level, c.level);
            EXPECT_EQ(State().band, c.band);
        } else {
            EXPECT_TRUE(request.empty());
        }
    }
}

TEST_F(ConfigTest, InputTypesSetAndReadBack) {
    for (uint8_t t1 : {0, 1}) {
        for (uint8_t t2 : {0, 1}) {
            ASSERT_EQ(Quelbrin_InputType(2, t1, t2), 0);
            EXPECT_EQ(LastRequest(), (Bytes{0x90, t1, t2}));
            // 0xEE is neither of the valid types, so an output the call left unwritten cannot pass
            // for an answer.
            uint8_t r1 = 0xEE, r2 = 0xEE;
            ASSERT_EQ(Quelbrin_CheckInputType(2, &r1, &r2), 0);
            EXPECT_EQ(r1, t1);
            EXPECT_EQ(r2, t2);
            // LastRequest has already removed the InputType exchange, so the log holds just the
            // read-back: a three-byte request padded with zeros, then a three-byte response.
            const auto log = Log(module_);
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(Bytes(log[0].bytes, log[0].bytes + log[0].length), (Bytes{0xB0, 0, 0}));
            EXPECT_EQ(log[1].length, 3u);
            qsim_log_clear(module_);
        }
    }
    // Each pair puts one argument out of range and keeps the other valid, so a check missing on
    // either side would show.
    for (auto types : {std::pair<int, int>{2, 0}, {0, 2}, {255, 1}, {1, 255}}) {
        EXPECT_EQ(Quelbrin_InputType(2, types.first, types.second), QUELBRIN_ERR_PARAM);
        EXPECT_TRUE(LastRequest().empty());
    }
}

TEST_F(ConfigTest, DigitalPortEveryByteBothWays) {
    for (int value = 0; value < 256; ++value) {
        ASSERT_EQ(Quelbrin_Dio_Write(2, static_cast<uint8_t>(value)), 0);
        ASSERT_EQ(LastRequest(), (Bytes{0x20, static_cast<uint8_t>(value)}));
        ASSERT_EQ(State().dioOutput, value);
        qsim_set_dio_input(module_, static_cast<uint8_t>(value));
        // Starts as the complement of the expected byte, 0xF0 when value is 0x0F, so the
        // comparison can succeed only if the call stores its result.
        uint8_t read = static_cast<uint8_t>(~value);
        ASSERT_EQ(Quelbrin_Dio_Read(2, &read), 0);
        ASSERT_EQ(read, value);
        ASSERT_EQ(LastRequest(), (Bytes{0x10}));
    }
}

TEST_F(ConfigTest, TriggerSendsItsCommand) {
    ASSERT_EQ(Quelbrin_Trigger(2), 0);
    const auto log = Log(module_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Bytes(log[0].bytes, log[0].bytes + log[0].length), (Bytes{0xA0}));
    EXPECT_EQ(log[1].length, 1u);
}

// Every command meets a failing exchange the same way: ERR_TRANSFER, no output written.
// The two reading commands also refuse a response that lacks a byte they hand back.
TEST_F(ConfigTest, FailedExchangesWriteNoOutput) {
    struct Fault {
        int32_t direction, kind, value;
    } faults[] = {{QSIM_DIR_WRITE, QSIM_FAULT_ERROR, 0}, {QSIM_DIR_WRITE, QSIM_FAULT_SHORT, 0},
                  {QSIM_DIR_READ, QSIM_FAULT_ERROR, 0},  {QSIM_DIR_READ, QSIM_FAULT_TIMEOUT, 0}};
    // The module now holds 0x42 and types 1 and 1, all different from the 0xEE the outputs start
    // with. Data leaking out of a failed read would therefore be visible.
    qsim_set_dio_input(module_, 0x42);
    ASSERT_EQ(Quelbrin_InputType(2, 1, 1), 0);
    for (const Fault& f : faults) {
        uint8_t value = 0xEE, t1 = 0xEE, t2 = 0xEE;
        const struct {
            const char* name;
            std::function<uint16_t()> call;
        } calls[] = {
            {"Dio_Read", [&] { return Quelbrin_Dio_Read(2, &value); }},
            {"Dio_Write", [&] { return Quelbrin_Dio_Write(2, 1); }},
            {"Clock_Select", [&] { return Quelbrin_Clock_Select(2, 1, 1, 1); }},
            {"ThLevel_Set", [&] { return Quelbrin_ThLevel_Set(2, 1, 1); }},
            {"InputType", [&] { return Quelbrin_InputType(2, 1, 1); }},
            {"CheckInputType", [&] { return Quelbrin_CheckInputType(2, &t1, &t2); }},
            {"Trigger", [&] { return Quelbrin_Trigger(2); }},
        };
        for (const auto& c : calls) {
            // The -1 makes the fault apply whichever command is sent, so one line serves the whole
            // table. Clearing after each call keeps a fault from reaching the next command.
            qsim_fault(module_, f.direction, -1, f.kind, f.value, 0);
            EXPECT_EQ(c.call(), QUELBRIN_ERR_TRANSFER) << c.name << " fault " << f.kind;
            qsim_clear_faults(module_);
        }
        EXPECT_EQ(value, 0xEE);
        EXPECT_EQ(t1, 0xEE);
        EXPECT_EQ(t2, 0xEE);
    }
    // The fault's value is now the number of bytes delivered. One byte is still too few for
    // Dio_Read, and the loop below shows that two are too few for CheckInputType, whose full
    // response has three.
    for (int32_t got : {0, 1}) {
        uint8_t value = 0xEE;
        qsim_fault(module_, QSIM_DIR_READ, 0x10, QSIM_FAULT_SHORT, got, 0);
        EXPECT_EQ(Quelbrin_Dio_Read(2, &value), QUELBRIN_ERR_TRANSFER) << got;
        EXPECT_EQ(value, 0xEE);
    }
    for (int32_t got : {0, 1, 2}) {
        uint8_t t1 = 0xEE, t2 = 0xEE;
        qsim_fault(module_, QSIM_DIR_READ, 0xB0, QSIM_FAULT_SHORT, got, 0);
        EXPECT_EQ(Quelbrin_CheckInputType(2, &t1, &t2), QUELBRIN_ERR_TRANSFER) << got;
        EXPECT_EQ(t1, 0xEE);
        EXPECT_EQ(t2, 0xEE);
    }
    // Commands whose one response byte is discarded accept an empty response.
    qsim_fault(module_, QSIM_DIR_READ, 0x20, QSIM_FAULT_SHORT, 0, 0);
    EXPECT_EQ(Quelbrin_Dio_Write(2, 7), 0);
}

TEST_F(ConfigTest, NullOutputsAreRefusedBeforeAnyExchange) {
    uint8_t t = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(2, nullptr), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(Quelbrin_CheckInputType(2, nullptr, &t), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(Quelbrin_CheckInputType(2, &t, nullptr), QUELBRIN_ERR_PARAM);
    // Valid here because SetUp emptied the log. One null among two outputs is enough to stop
    // CheckInputType before it sends anything.
    EXPECT_EQ(qsim_log_count(module_), 0);
}

// Commands from other threads alternate whole with the worker's exchanges: the counter
// pattern arrives intact while the port and the settings are used all along.
TEST_F(ConfigTest, CommandsBesideARunningAcquisition) {
    ASSERT_EQ(qsim_set_rate(module_, QSIM_DEFAULT_RATE), 0);
    ASSERT_EQ(Quelbrin_Adc_Start(2, 0, 0, 0, 0, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            uint8_t v = 0;
            for (int i = 0; !stop.load(); ++i) {
                const uint8_t out = static_cast<uint8_t>(i + t);
                // The arguments stay in range however long the loop runs: level is 1 to 60000,
                // band 0 to 2999, and the types are the two low bits of i. A nonzero result
                // therefore means the exchange itself failed, not that a parameter was refused.
                if (Quelbrin_Dio_Write(2, out) != 0 || Quelbrin_Dio_Read(2, &v) != 0 ||
                    Quelbrin_ThLevel_Set(2, 1 + i % 60000, i % 3000) != 0 ||
                    Quelbrin_InputType(2, i & 1, (i >> 1) & 1) != 0) {
                    ++failures;
                }
            }
        });
    }
    // Samples received so far per channel, which is also the next counter value before wrapping.
    // The pattern is 16 bits wide, so sample 65535 must read 65535 and sample 65536 must read 0.
    int64_t expected[2] = {0, 0};
    std::vector<int32_t> buffer(30000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        for (int channel = 0; channel < 2; ++channel) {
            // Goes in as the buffer's capacity and comes back as the number of samples delivered,
            // so it must be set again before each call.
            int32_t n = static_cast<int32_t>(buffer.size());
            ASSERT_EQ(Quelbrin_Data_Get(2, static_cast<uint8_t>(channel), buffer.data(), &n), 0);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(buffer[i], expected[channel] % 65536) << channel;
                ++expected[channel];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // An acquisition that delivered nothing would pass the comparison loop without a single check,
    // so a minimum amount of data is required as well.
    EXPECT_GT(expected[0], 10000);
    uint8_t state = 0, overrun = 0xEE;
    ASSERT_EQ(Quelbrin_Status_Get(2, &state, &overrun), 0);
    EXPECT_EQ(overrun, 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(2), 0);
}

}  // namespace
