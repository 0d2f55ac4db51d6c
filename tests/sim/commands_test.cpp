// The module's command protocol: response bytes, the settings it keeps, the request log.
#include "sim_kit.h"

namespace sim_test {
namespace {

using Commands = SimKit;
using Bytes = std::vector<uint8_t>;

// All rows talk to one module, so settings build up from row to row and moving a row can change
// later answers. The state read at the end checks that the requests were stored as well as
// answered.
TEST_F(Commands, AnswerEachCommandWithItsResponseBytes) {
    QsimModuleConfig c = Config(0x2A);
    c.dioInput = 0x5A;
    int32_t h = 0;
    void* dev = OpenOne(c, &h);
    // In order: later rows see the settings earlier rows made.
    struct Row {
        Bytes request;
        // Length of the read, which caps the answer but never pads it: the eight-byte answer to
        // 0x50 is cut to 3 when 3 are asked, while 0x10 gives 2 bytes even when 8 are asked.
        uint32_t asked;
        Bytes response;
    } rows[] = {
        {{0x10}, 2, {0x10, 0x5A}},
        {{0x10}, 8, {0x10, 0x5A}},  // never more than the response
        {{0x20, 0x33}, 1, {0x20}},
        {{0xB0, 0x00, 0x00}, 3, {0xB0, 0x00, 0x00}},  // nothing set yet
        {{0x90, 0x01, 0x00}, 1, {0x90}},
        {{0xB0, 0xAA, 0xAA}, 3, {0xB0, 0x01, 0x00}},  // filler bytes do not matter
        {{0xF0}, 2, {0xF0, 0x2A}},
        {{0x50}, 8, {0x50, 0x00, 0, 0, 0, 0, 0, 0}},
        {{0x50}, 3, {0x50, 0x00, 0}},
        {{0x70, 0x08, 0x05, 0x02}, 1, {0x70}},
        {{0x80, 0xFF, 0xFE, 0x0C, 0xCD}, 1, {0x80}},
        {{0xA0}, 1, {0xA0}},
        {AdcStart(0, 0, 1, 0), 1, {0x30}},
        {{0x50}, 8, {0x50, 0x01, 0, 0, 0, 0, 0, 0}},  // waiting for the trigger
        {{0x40}, 1, {0x40}},
        {{0x60, 0x00, 0x00, 0x04, 0x00}, 8, {}},  // nothing acquired
        {{0x55}, 4, {0x55}},                      // unknown command
        {{0x30, 0x00, 0x01}, 1, {0x30}},          // too short: not acted on
        {{0x50}, 8, {0x50, 0x00, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.request));
        Reply reply = Exchange(dev, r.request, r.asked);
        // Success is expected in every row, including the unknown, the too-short and the
        // unanswered request; the protocol shows those through the bytes, not through the transfer
        // status.
        EXPECT_EQ(reply.status, KIT_STATUS_SUCCESS);
        EXPECT_EQ(reply.bytes, r.response);
    }
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.plugged, 1);
    EXPECT_EQ(st.dioOutput, 0x33);
    EXPECT_EQ(st.inputType[0], 1);
    EXPECT_EQ(st.inputType[1], 0);
    EXPECT_EQ(st.clockCode, 0x08);
    EXPECT_EQ(st.clockValue, 5);
    EXPECT_EQ(st.clockParam, 2);
    // Two-byte values travel high byte first: FF FE is 255 * 256 + 254 = 65534, and 0C CD below is
    // 12 * 256 + 205 = 3277.
    EXPECT_EQ(st.level, 65534);
    EXPECT_EQ(st.band, 3277);
    EXPECT_EQ(st.option, 1);
    EXPECT_EQ(st.countSel, 0);
}

TEST_F(Commands, ReportSettingsAsNeverSetOnAFreshModule) {
    int32_t h = Plug(0);
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.clockCode, 0);
    // The request carries two bytes, so a level that was set lies in 0 to 65535 and -1 cannot be
    // mistaken for one.
    EXPECT_EQ(st.level, -1);
    EXPECT_EQ(st.band, -1);
    EXPECT_EQ(st.statusByte, 0);
    // Only one module is plugged, so the next number is no handle and the call returns 1.
    EXPECT_EQ(qsim_state(h + 1, &st), 1);
}

TEST_F(Commands, ReadTheDigitalInputOrTheLoopedBackOutput) {
    struct Case {
        int32_t loopback;
        uint8_t input, output, setInput, expected;
    } cases[] = {
        {0, 0x5A, 0x11, 0x5A, 0x5A},
        {0, 0x5A, 0x11, 0xC3, 0xC3},  // qsim_set_dio_input
        {1, 0x5A, 0x11, 0x5A, 0x11},
        {1, 0x5A, 0xEE, 0xC3, 0xEE},
    };
    // Modules of earlier rows stay plugged, so each row takes a fresh ID by which to find its own
    // device.
    uint32_t id = 0;
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        QsimModuleConfig cfg = Config(id);
        cfg.dioInput = c.input;
        cfg.dioLoopback = c.loopback;
        int32_t h = Plug(cfg);
        void* dev = Device(int(id++));
        EXPECT_EQ(Exchange(dev, {0x20, c.output}, 1).status, KIT_STATUS_SUCCESS);
        // Changed after the output was written, so a looped-back module has to ignore it: with
        // output 0xEE and input 0xC3 the last row still reads 0xEE.
        EXPECT_EQ(qsim_set_dio_input(h, c.setInput), 0);
        EXPECT_EQ(Exchange(dev, {0x10}, 2).bytes, (Bytes{0x10, c.expected}));
    }
}

TEST_F(Commands, SendTheReportedIdAsOneByteOrFailTheIdQuery) {
    struct Case {
        uint32_t reported;
        int32_t failId;
        // The answer has room for the low byte only: 256 + 44 = 300 is sent as 44. A failed query
        // does not stop the offer; the attach is still recorded, with ID -1.
        int expected;  // -1: the query fails
    } cases[] = {{0, 0, 0}, {15, 0, 15}, {255, 0, 255}, {256 + 44, 0, 44}, {3, 1, -1}};
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // Earlier modules remain plugged, but only this row's attach may be counted.
        recorder_.Clear();
        QsimModuleConfig cfg = Config(c.reported);
        cfg.failIdQuery = c.failId;
        Plug(cfg);
        std::vector<HandlerCall> attaches = recorder_.Attaches();
        ASSERT_EQ(attaches.size(), 1u);
        EXPECT_EQ(attaches[0].id, c.expected);
    }
}

TEST_F(Commands, RefuseMismatchedPipesAndReadNothingWithoutARequest) {
    void* dev = OpenOne(Config(0));
    uint8_t buffer[8] = {};
    // Starts at a value no transfer here could give, so the first refusal shows that the count is
    // written as 0 and not left alone.
    uint32_t moved = 99;
    struct Case {
        uint32_t pipe, read;
    } bad[] = {{kOut, 1}, {kIn, 0}, {0x01, 0}, {0x82, 1}};
    // The first two rows contradict the pipe's direction; in the last two the direction agrees
    // with the read flag, but the module has no such pipe.
    for (const Case& c : bad) {
        EXPECT_EQ(WDU_Transfer(dev, c.pipe, c.read, 0, buffer, 1, &moved, nullptr, 1000),
                  QSIM_STATUS_ERROR);
        EXPECT_EQ(moved, 0u);
    }
    EXPECT_EQ(WDU_Transfer(dev, kOut, 0, 0, nullptr, 1, &moved, nullptr, 1000), QSIM_STATUS_ERROR);
    // A read with no request pending succeeds at once with no bytes; it is neither an error nor a
    // time-out.
    Reply empty = Read(dev, 8);
    EXPECT_EQ(empty.status, KIT_STATUS_SUCCESS);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(Exchange(dev, {0x10}, 2).bytes.size(), 2u);
    EXPECT_TRUE(Read(dev, 2).bytes.empty()) << "a response is read once";
    // A reset IN pipe drops the response it held.
    ASSERT_EQ(Write(dev, {0x10}), KIT_STATUS_SUCCESS);
    EXPECT_EQ(WDU_ResetPipe(dev, kIn), KIT_STATUS_SUCCESS);
    EXPECT_TRUE(Read(dev, 2).bytes.empty());
    EXPECT_EQ(WDU_ResetPipe(dev, 0x05), QSIM_STATUS_ERROR);
}

TEST_F(Commands, LogEveryTransferWithinItsBound) {
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);
    // Drops whatever was logged while the module was being opened, so that index 0 below is this
    // test's own first transfer.
    qsim_log_clear(h);
    ASSERT_EQ(WDU_ResetPipe(dev, kIn), KIT_STATUS_SUCCESS);
    EXPECT_EQ(qsim_pipe_resets(h), 1);
    Exchange(dev, {0x20, 0x77}, 1);
    Read(dev, 4);
    // The write and read of the exchange plus the lone read make three. The pipe reset has its own
    // counter and adds no entry.
    ASSERT_EQ(qsim_log_count(h), 3);
    QsimLogEntry e;
    ASSERT_EQ(qsim_log_get(h, 0, &e), 0);
    EXPECT_EQ(e.pipe, kOut);
    EXPECT_EQ(e.length, 2u);
    EXPECT_EQ(e.moved, 2u);
    EXPECT_EQ(e.status, KIT_STATUS_SUCCESS);
    EXPECT_EQ(e.bytes[0], 0x20);
    EXPECT_EQ(e.bytes[1], 0x77);
    ASSERT_EQ(qsim_log_get(h, 1, &e), 0);
    EXPECT_EQ(e.pipe, kIn);
    EXPECT_EQ(e.length, 1u);
    EXPECT_EQ(e.moved, 1u);
    ASSERT_EQ(qsim_log_get(h, 2, &e), 0);
    EXPECT_EQ(e.length, 4u);
    // A read that finds nothing is logged too, with the length asked for and 0 moved.
    EXPECT_EQ(e.moved, 0u);
    EXPECT_EQ(qsim_log_get(h, 3, &e), 1);

    // Past its bound the log keeps the newest entries.
    const int32_t bound = 65536;
    qsim_log_clear(h);
    // Writes 65539 requests numbered by their second byte. The oldest three, 0 to 2, fall out, so
    // index 0 holds number 3, and the last entry holds 65538, whose low byte is 2.
    for (int32_t i = 0; i < bound + 3; ++i) {
        uint8_t b[2] = {0x20, uint8_t(i)};
        uint32_t moved = 0;
        WDU_Transfer(dev, kOut, 0, 0, b, 2, &moved, nullptr, 1000);
    }
    ASSERT_EQ(qsim_log_count(h), bound);
    ASSERT_EQ(qsim_log_get(h, 0, &e), 0);
    EXPECT_EQ(e.bytes[1], 3);
    ASSERT_EQ(qsim_log_get(h, bound - 1, &e), 0);
    EXPECT_EQ(e.bytes[1], uint8_t(bound + 2));

    qsim_log_clear(h);
    // Cleared first and then switched off, so a count of 0 means that the exchange below was not
    // logged.
    qsim_log_enable(h, 0);
    Exchange(dev, {0x10}, 2);
    EXPECT_EQ(qsim_log_count(h), 0);
}

}  // namespace
}  // namespace sim_test
