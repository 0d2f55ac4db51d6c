// Transfers on the module's two pipes through WDU_Transfer and WDU_ResetPipe: command
// exchanges, block reads, short and empty reads, stalls, time-outs, overflow, unplugging
// in the middle of a transfer, and refused arguments.
#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "kit_fixture.h"

namespace qusb_test {
namespace {

// Opens the kit over emulated modules and drives their two pipes, 0x02 for commands and 0x81 for
// answers, through the handle that the attach handler received. Exchange does a write and the read
// of its answer in one go; Write and Read do the halves apart where a test looks at the byte count
// or at what happens between them. The bus is told beforehand to stall, fall silent, trickle or
// truncate, and its record shows afterwards what reached the module. The attach handler has
// already made one ID query, which the totals of commands and reads include.
class TransferTest : public KitTest {
protected:
    // Opens the kit over one module and returns the handle the attach handler got.
    void* Attach(ModuleConfig config = ModuleConfig{9}) {
        module_ = bus_->Plug(config);
        EXPECT_EQ(Open(), KIT_STATUS_SUCCESS);
        EXPECT_TRUE(recorder_->WaitArrivals(1));
        const std::vector<Arrival> arrivals = recorder_->Arrivals();
        // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
        // arrival yields null here and the callers assert on it.
        return arrivals.empty() ? nullptr : arrivals[0].device;
    }
    static KitStatus Write(void* device, std::vector<uint8_t> bytes, uint32_t* moved) {
        uint8_t setup[8] = {};
        return WDU_Transfer(device, 0x02, 0, 0, bytes.data(), uint32_t(bytes.size()), moved,
                            setup, 30000);
    }
    // The vector's size is the length asked for and is not changed by the read; only the first
    // *moved bytes are the answer.
    static KitStatus Read(void* device, std::vector<uint8_t>* into, uint32_t* moved,
                          uint32_t timeoutMs = 30000) {
        uint8_t setup[8] = {};
        return WDU_Transfer(device, 0x81, 1, 0, into->data(), uint32_t(into->size()), moved,
                            setup, timeoutMs);
    }
    // The sample count goes out as 24 bits, high byte first: 50,000 is 0xC350 and becomes 00 C3
    // 50. Counts above 0xFFFFFF would lose their upper bits.
    static std::vector<uint8_t> DataRead(uint32_t samples, uint8_t channel) {
        return {0x60, uint8_t(samples >> 16), uint8_t(samples >> 8), uint8_t(samples), channel};
    }
    // Uses the same 24-bit order as DataRead: 120,000 is 0x1D4C0 and becomes 01 D4 C0.
    static std::vector<uint8_t> Start(uint32_t count) {
        return {0x30, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0, 0, 0, 0, 1};
    }
    // Checks samples of two bytes, high byte first, so 12 34 reads as 0x1234. `first` is the
    // number of the sample at the start of the buffer, which lets a later block be checked as the
    // continuation of an earlier one. An odd last byte is not looked at.
    static void ExpectSamples(const std::vector<uint8_t>& wire, size_t bytes, int channel,
                              uint32_t first) {
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            const uint16_t s = uint16_t((wire[i] << 8) | wire[i + 1]);
            ASSERT_EQ(s, EmulatedSample(channel, first + uint32_t(i / 2))) << "sample " << i / 2;
        }
    }

    int module_ = 0;
};

struct ExchangeCase {
    std::vector<uint8_t> request;
    size_t answer;
    std::vector<uint8_t> expected;
};

TEST_F(TransferTest, CommandExchangesCarryRequestsAndResponsesWhole) {
    ModuleConfig config{9};
    config.dioInput = 0xA5;
    void* device = Attach(config);
    ASSERT_NE(device, nullptr);
    const ExchangeCase cases[] = {
        {{0xF0}, 2, {0xF0, 9}},
        {{0x10}, 2, {0x10, 0xA5}},
        {{0x20, 0x5A}, 1, {0x20}},
        {{0x90, 0x01, 0x00}, 1, {0x90}},
        {{0xB0, 0x00, 0x00}, 3, {0xB0, 0x01, 0x00}},
        {{0x50}, 8, {0x50, 0x00, 0, 0, 0, 0, 0, 0}},
        {{0x80, 0xFF, 0xFE, 0x0C, 0xCD}, 1, {0x80}},
    };
    // Grows alongside the cases, so the final comparison covers the order and content of all eight
    // commands and would reveal a repeated or split write.
    std::vector<std::vector<uint8_t>> sent = {{0xF0}};  // the handler's ID query
    for (const ExchangeCase& c : cases) {
        std::vector<uint8_t> response;
        EXPECT_EQ(Exchange(device, c.request, c.answer, &response), KIT_STATUS_SUCCESS);
        EXPECT_EQ(response, c.expected) << "request 0x" << std::hex << int(c.request[0]);
        sent.push_back(c.request);
    }
    EXPECT_EQ(bus_->Record(module_).commands, sent);
}

TEST_F(TransferTest, BlockOf100000BytesArrivesInOneTransfer) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> response;
    // 120,000 samples are enough for the two blocks of 50,000 that are read from each channel.
    ASSERT_EQ(Exchange(device, Start(120000), 1, &response), KIT_STATUS_SUCCESS);
    for (int channel : {0, 1}) {
        // The second block has to start at sample 50,000, where the first one ended; each channel
        // keeps its own position.
        for (uint32_t first : {0u, 50000u}) {
            const int before = bus_->Record(module_).submittedIn;
            uint32_t moved = 0;
            ASSERT_EQ(Write(device, DataRead(50000, uint8_t(channel)), &moved), 0u);
            EXPECT_EQ(moved, 5u);
            std::vector<uint8_t> wire(100000);
            ASSERT_EQ(Read(device, &wire, &moved), KIT_STATUS_SUCCESS);
            ASSERT_EQ(moved, 100000u);
            ExpectSamples(wire, moved, channel, first);
            // A read split into smaller transfers would deliver the same bytes but raise this
            // count by more than one.
            EXPECT_EQ(bus_->Record(module_).submittedIn, before + 1);
        }
    }
}

TEST_F(TransferTest, ShortAndEmptyReadsSucceedWithTheirCount) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> response;
    ASSERT_EQ(Exchange(device, Start(1000), 1, &response), KIT_STATUS_SUCCESS);
    uint32_t moved = 0;
    // 50,000 asked, 1,000 held: a short read.
    ASSERT_EQ(Write(device, DataRead(50000, 0), &moved), 0u);
    std::vector<uint8_t> wire(100000);
    ASSERT_EQ(Read(device, &wire, &moved), KIT_STATUS_SUCCESS);
    // 1,000 samples of two bytes each.
    EXPECT_EQ(moved, 2000u);
    ExpectSamples(wire, moved, 0, 0);
    // Nothing left: an empty read.
    ASSERT_EQ(Write(device, DataRead(100, 0), &moved), 0u);
    // Any nonzero value would do: it proves that the call itself writes the 0 for an empty read.
    moved = 77;
    ASSERT_EQ(Read(device, &wire, &moved), KIT_STATUS_SUCCESS);
    EXPECT_EQ(moved, 0u);
    // A response cut short by the module.
    bus_->Truncate(module_, 1);
    // Two bytes are asked for and one comes. That still counts as success, so a caller has to look
    // at the response's size and not at the status alone.
    EXPECT_EQ(Exchange(device, {0xF0}, 2, &response), KIT_STATUS_SUCCESS);
    EXPECT_EQ(response, std::vector<uint8_t>{0xF0});
}

TEST_F(TransferTest, StalledPipeFailsUntilResetPipeClearsTheHalt) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    bus_->Stall(module_);
    std::vector<uint8_t> response;
    EXPECT_EQ(Exchange(device, {0x10}, 2, &response), QUSB_STATUS_STALL);
    std::vector<uint8_t> wire(2);
    uint32_t moved = 77;
    EXPECT_EQ(Read(device, &wire, &moved), QUSB_STATUS_STALL) << "halted until cleared";
    // The failed read must also overwrite the 77 set above, so that a caller does not take old
    // bytes for new ones.
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(WDU_ResetPipe(device, 0x81), KIT_STATUS_SUCCESS);
    EXPECT_EQ(bus_->Record(module_).clearedHalts, std::vector<uint32_t>{0x81});
    // The answer the module had ready is there to read now.
    ASSERT_EQ(Read(device, &wire, &moved), KIT_STATUS_SUCCESS);
    // Only the bytes counted in `moved` are compared, so a short answer shows up as a difference
    // in length.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + moved),
              (std::vector<uint8_t>{0x10, 0x00}));
}

TEST_F(TransferTest, TimeOutReportsTheBytesThatArrived) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> response;
    // No answer at all.
    bus_->Silence(module_, 1);
    EXPECT_EQ(Exchange(device, {0x50}, 8, &response, QUICK_MS), QUSB_STATUS_TIMEOUT);
    // A transfer left in flight could still take the answer to a later command, or write into a
    // buffer that its caller has given up.
    EXPECT_EQ(bus_->PendingIn(module_), 0) << "the timed-out transfer was withdrawn";
    // Part of an answer: 512 of 2,000 bytes, then nothing.
    ASSERT_EQ(Exchange(device, Start(1000), 1, &response), KIT_STATUS_SUCCESS);
    bus_->Trickle(module_, 512);
    uint32_t moved = 0;
    ASSERT_EQ(Write(device, DataRead(1000, 1), &moved), 0u);
    std::vector<uint8_t> wire(2000);
    EXPECT_EQ(Read(device, &wire, &moved, QUICK_MS), QUSB_STATUS_TIMEOUT);
    EXPECT_EQ(moved, 512u);
    // The 512 bytes are 256 whole samples, which must be valid data even though the read as a
    // whole timed out.
    ExpectSamples(wire, moved, 1, 0);
    // The module answers the next command as usual.
    EXPECT_EQ(Exchange(device, {0xF0}, 2, &response), KIT_STATUS_SUCCESS);
    EXPECT_EQ(response, (std::vector<uint8_t>{0xF0, 9}));
}

TEST_F(TransferTest, AnswerLongerThanTheBufferIsAnOverflow) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> response;
    // The ID answer has two bytes and the buffer one. The exchange after it shows that the spare
    // byte does not turn up in the next answer.
    EXPECT_EQ(Exchange(device, {0xF0}, 1, &response), QUSB_STATUS_OVERFLOW);
    EXPECT_EQ(Exchange(device, {0xF0}, 2, &response), KIT_STATUS_SUCCESS);
}

TEST_F(TransferTest, UnplugDuringATransferEndsItAsDetached) {
    // The transfer ends before the kit hears of the departure (as on a kernel's
    // disconnect), or the departure overtakes it while it is still in flight.
    for (bool endsFirst : {true, false}) {
        SCOPED_TRACE(endsFirst ? "transfer ends first" : "departure comes first");
        // The previous round unplugged its module and recorded a departure, so each round needs a
        // new bus and recorder.
        Restart();
        void* device = Attach();
        ASSERT_NE(device, nullptr);
        if (!endsFirst) {
            bus_->EndTransfersLate(module_, 300);
        }
        bus_->Silence(module_, 1);
        // The exchange blocks, so it needs a thread of its own; std::launch::async guarantees one,
        // where a deferred call would start only at get().
        auto pending = std::async(std::launch::async, [device] {
            std::vector<uint8_t> response;
            return Exchange(device, {0x50}, 8, &response, 60000);
        });
        // Unplugging before the read is in flight would test a refused call instead of an
        // interrupted one, so the test waits for it, up to 10 s.
        for (int i = 0; i < 2000 && bus_->PendingIn(module_) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(bus_->PendingIn(module_), 1);
        bus_->Unplug(module_);
        EXPECT_EQ(pending.get(), QUSB_STATUS_DETACHED);
        ASSERT_TRUE(recorder_->WaitDepartures(1));
        EXPECT_EQ(recorder_->Departures()[0], device);
        std::vector<uint8_t> response;
        EXPECT_EQ(Exchange(device, {0xF0}, 2, &response), QUSB_STATUS_DETACHED);
    }
}

TEST_F(TransferTest, ModulesExchangeInParallelWithoutCrossTalk) {
    const int a = bus_->Plug(ModuleConfig{1});
    const int b = bus_->Plug(ModuleConfig{2});
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_->WaitArrivals(2));
    auto run = [](void* device, int rounds) {
        std::vector<uint8_t> response;
        int good = 0;
        for (int i = 0; i < rounds; ++i) {
            // Each round can add 2, one for the ID query with a full answer and one for the write,
            // so 100 rounds give 200.
            good += Exchange(device, {0xF0}, 2, &response) == KIT_STATUS_SUCCESS &&
                    response.size() == 2;
            good += Exchange(device, {0x20, uint8_t(i)}, 1, &response) == KIT_STATUS_SUCCESS;
        }
        return good;
    };
    // Which arrival belongs to which module does not matter, as both get the same sequence and are
    // checked alike.
    const std::vector<Arrival> arrivals = recorder_->Arrivals();
    auto first = std::async(std::launch::async, run, arrivals[0].device, 100);
    auto second = std::async(std::launch::async, run, arrivals[1].device, 100);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    for (int module : {a, b}) {
        const ModuleRecord record = bus_->Record(module);
        ASSERT_EQ(record.commands.size(), 201u);  // the handler's ID query, then 200
        // Index 0 is the handler's query, so the pairs start at odd positions: i = 1 holds round 0
        // and i = 199 round 99, and i / 2 gives the round number written. A command that strayed
        // to the other module would break this order or the total of 201.
        for (size_t i = 1; i < record.commands.size(); i += 2) {
            EXPECT_EQ(record.commands[i], std::vector<uint8_t>{0xF0});
            EXPECT_EQ(record.commands[i + 1], (std::vector<uint8_t>{0x20, uint8_t(i / 2)}));
        }
    }
}

TEST_F(TransferTest, BadArgumentsAreRefusedWithTheCountZeroed) {
    void* device = Attach();
    ASSERT_NE(device, nullptr);
    uint8_t buffer[8] = {};
    uint8_t setup[8] = {};
    int notADevice = 0;
    struct Case {
        const char* name;
        void* device;
        uint32_t pipe;
        uint32_t read;
        void* buffer;
        uint32_t length;
    };
    // Each row spoils one argument of an otherwise valid call. The last length is 2^31, one more
    // than an int can hold, while the buffer has 8 bytes, so it has to be refused before any data
    // moves.
    const Case cases[] = {
        {"null device", nullptr, 0x81, 1, buffer, 2},
        {"not a device of the kit", &notADevice, 0x81, 1, buffer, 2},
        {"control pipe", device, 0x00, 1, buffer, 2},
        {"other IN endpoint", device, 0x82, 1, buffer, 2},
        {"writing on the IN pipe", device, 0x81, 0, buffer, 2},
        {"reading on the OUT pipe", device, 0x02, 1, buffer, 2},
        {"null buffer", device, 0x81, 1, nullptr, 2},
        {"length beyond a transfer", device, 0x81, 1, buffer, uint32_t(INT_MAX) + 1u},
    };
    for (const Case& c : cases) {
        uint32_t moved = 77;
        EXPECT_EQ(WDU_Transfer(c.device, c.pipe, c.read, 0, c.buffer, c.length, &moved, setup,
                               QUICK_MS),
                  QUSB_STATUS_INVALID_ARGUMENT)
            << c.name;
        EXPECT_EQ(moved, 0u) << c.name;
    }
    // Kept out of the table because the loop reads the count after each call, and here there is
    // none to read.
    EXPECT_EQ(WDU_Transfer(device, 0x81, 1, 0, buffer, 2, nullptr, setup, QUICK_MS),
              QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WDU_ResetPipe(device, 0x00), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WDU_ResetPipe(&notADevice, 0x81), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(notADevice, 0);
    // The one command and the one read are those of the handler's ID query.
    EXPECT_EQ(bus_->Record(module_).commands.size(), 1u) << "nothing reached the module";
    EXPECT_EQ(bus_->Record(module_).submittedIn, 1);
}

}  // namespace
}  // namespace qusb_test
