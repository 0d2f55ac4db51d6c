// The behaviour cases that hold over any kit: attach, commands and acquisition through
// the public API, against the modules of whichever rig this build links. The simulated
// kit's build and the libusb kit's build give the same verdicts on the same cases.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kit_rig.h"
#include "kit_wire.h"
#include "quelbrin.h"
#include "wait_for.h"

namespace quelbrin_test {
namespace {

using namespace quelbrin::wire;

// Runs the public API against modules supplied by a KitRig, which plugs and unplugs them, feeds
// them samples and reports the commands they received. A test usually begins with LoadWith, makes
// its calls, and then compares the results with the rig's record. Modules come and go
// asynchronously here, so presence and data are polled with WaitFor, not expected at once. The rig
// has to outlive the open library, which is why TearDown closes the library first and releases the
// rig after it.
class OverAnyKit : public ::testing::Test {
protected:
    void SetUp() override { rig_ = MakeKitRig(); }
    void TearDown() override {
        Quelbrin_Unload();
        rig_.reset();
    }

    // Plugs a module, opens the library and waits until the module is present.
    int LoadWith(uint8_t id, uint8_t dioInput = 0) {
        // The result is the rig's handle, needed for Unplug, ProduceSamples and CommandsSeen. The
        // id is what the public calls use.
        const int module = rig_->Plug(id, dioInput);
        EXPECT_EQ(Quelbrin_Load(), 0u);
        EXPECT_TRUE(WaitFor([&] { return Quelbrin_Chk(id) == QUELBRIN_ERR_NONE; }))
            << rig_->Name();
        return module;
    }
    bool Sent(int module, const std::vector<uint8_t>& command) {
        // Looks for an exact match of the whole command anywhere in the record. It proves neither
        // order nor count, so commands from attaching do not disturb it.
        for (const auto& c : rig_->CommandsSeen(module)) {
            if (c == command) {
                return true;
            }
        }
        return false;
    }
    uint8_t State(int16_t id) {
        // 9 is not a state these tests expect, so a call that leaves the output unwritten fails
        // the caller's comparison.
        uint8_t state = 9, overrun = 9;
        EXPECT_EQ(Quelbrin_Status_Get(id, &state, &overrun), QUELBRIN_ERR_NONE);
        return state;
    }

    std::unique_ptr<KitRig> rig_;
};

TEST_F(OverAnyKit, ModulesAppearAndLeaveAsTheyArePluggedAndUnplugged) {
    const int first = LoadWith(3);
    EXPECT_EQ(Quelbrin_Chk(4), QUELBRIN_ERR_NO_DEVICE);
    rig_->Plug(4);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(4) == QUELBRIN_ERR_NONE; }));
    // Removing the first module must free ID 3 alone, so the reads below check that ID 4 still
    // answers.
    rig_->Unplug(first);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(3) == QUELBRIN_ERR_NO_DEVICE; }));
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(3, &value), QUELBRIN_ERR_NO_DEVICE);
    EXPECT_EQ(Quelbrin_Dio_Read(4, &value), QUELBRIN_ERR_NONE);
    // The library asked the module for its ID before anything else.
    const auto commands = rig_->CommandsSeen(first);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), std::vector<uint8_t>{CmdIdRead});
}

TEST_F(OverAnyKit, CommandsReachTheModuleAndAnswersComeBack) {
    const int module = LoadWith(6, 0xC3);
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(6, &value), QUELBRIN_ERR_NONE);
    EXPECT_EQ(value, 0xC3);
    EXPECT_EQ(Quelbrin_Dio_Write(6, 0x5A), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Quelbrin_InputType(6, 1, 0), QUELBRIN_ERR_NONE);
    uint8_t type1 = 9, type2 = 9;
    EXPECT_EQ(Quelbrin_CheckInputType(6, &type1, &type2), QUELBRIN_ERR_NONE);
    EXPECT_EQ(type1, 1);
    EXPECT_EQ(type2, 0);
    EXPECT_EQ(Quelbrin_ThLevel_Set(6, 65534, 3277), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Quelbrin_Clock_Select(6, 5, 0, 0), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Quelbrin_Trigger(6), QUELBRIN_ERR_NONE);
    // Multi-byte values are sent high byte first: 65534 is 0xFFFE and 3277 is 0x0CCD. Clock type 5
    // appears as its bit, 1 shifted left by 5, which is 0x20.
    EXPECT_TRUE(Sent(module, {CmdDioWrite, 0x5A}));
    EXPECT_TRUE(Sent(module, {CmdThLevelSet, 0xFF, 0xFE, 0x0C, 0xCD}));
    EXPECT_TRUE(Sent(module, {CmdClockSelect, 0x20, 0x00, 0x00}));
    EXPECT_TRUE(Sent(module, {CmdTrigger}));
}

TEST_F(OverAnyKit, StateFollowsStartAndStop) {
    LoadWith(2);
    EXPECT_EQ(State(2), 0);
    ASSERT_EQ(Quelbrin_Adc_Start(2, 0, 0, 0, 0, 0), QUELBRIN_ERR_NONE);
    uint8_t state = 9, overrun = 9;
    EXPECT_EQ(Quelbrin_Status_Get(2, &state, &overrun), QUELBRIN_ERR_NONE);
    EXPECT_EQ(state, 2) << "a started module without a trigger is acquiring";
    EXPECT_EQ(overrun, 0);
    ASSERT_EQ(Quelbrin_Adc_Stop(2), QUELBRIN_ERR_NONE);
    EXPECT_EQ(State(2), 0);
}

TEST_F(OverAnyKit, AcquisitionDeliversTheModulesSamplesInBlocks) {
    constexpr int32_t COUNT = 120000;  // more than two of the worker's largest blocks
    const int module = LoadWith(2);
    ASSERT_EQ(Quelbrin_Adc_Start(2, 0, 0, 0, 0, 0), QUELBRIN_ERR_NONE);
    rig_->ProduceSamples(module, COUNT);
    std::vector<int32_t> got[2];
    std::vector<int32_t> chunk(30000);
    // The lambda appends to got on each poll, so samples gathered by an unsuccessful attempt are
    // kept for the next. With chunks of at most 30000, a channel needs at least four reads to
    // reach 120000. A failing Data_Get ends that attempt and is tried again until the wait runs
    // out.
    ASSERT_TRUE(WaitFor([&] {
        for (int ch : {0, 1}) {
            int32_t n = int32_t(chunk.size());
            if (Quelbrin_Data_Get(2, uint8_t(ch), chunk.data(), &n) != QUELBRIN_ERR_NONE) {
                return false;
            }
            got[ch].insert(got[ch].end(), chunk.begin(), chunk.begin() + n);
        }
        return got[0].size() >= size_t(COUNT) && got[1].size() >= size_t(COUNT);
    }));
    EXPECT_EQ(Quelbrin_Adc_Stop(2), QUELBRIN_ERR_NONE);
    for (int ch : {0, 1}) {
        // The wait accepts a surplus, so the exact size is checked here to catch duplicated
        // samples before the values are compared one by one.
        ASSERT_EQ(got[ch].size(), size_t(COUNT)) << "channel " << ch;
        for (int32_t i = 0; i < COUNT; ++i) {
            ASSERT_EQ(got[ch][size_t(i)], rig_->ExpectedSample(ch, uint32_t(i)))
                << "channel " << ch << " sample " << i;
        }
    }
    int fullBlocks = 0;
    for (const auto& c : rig_->CommandsSeen(module)) {
        // The length is tested before the first byte and the count are read, so a shorter command
        // is skipped without reading past its end.
        if (c.size() == RequestLength(CmdDataRead) && c[0] == CmdDataRead) {
            const int32_t asked = int32_t(Get24(c.data() + DATA_READ_COUNT));
            EXPECT_LE(asked, MAX_BLOCK_SAMPLES);
            fullBlocks += asked == MAX_BLOCK_SAMPLES;
        }
    }
    // Two requests at the upper limit show that the worker gathers a backlog into large blocks.
    // Many small reads would deliver the same samples but fail here.
    EXPECT_GE(fullBlocks, 2);
}

TEST_F(OverAnyKit, UnplugDuringAnAcquisitionEndsItCleanly) {
    const int module = LoadWith(1);
    ASSERT_EQ(Quelbrin_Adc_Start(1, 0, 0, 0, 0, 0), QUELBRIN_ERR_NONE);
    rig_->ProduceSamples(module, 1000000);
    // Unplugged while the worker is reading.
    ASSERT_TRUE(WaitFor([&] {
        // A nonzero length for the first channel proves that samples have already reached the
        // library, so the unplug below hits an acquisition in progress.
        int32_t n[2], fill[2];
        return Quelbrin_Length(1, &n[0], &n[1], &fill[0], &fill[1]) == QUELBRIN_ERR_NONE &&
               n[0] > 0;
    }));
    rig_->Unplug(module);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(1) == QUELBRIN_ERR_NO_DEVICE; }));
    // The departed module is reported as absent even though its acquisition was never stopped
    // through the API.
    EXPECT_EQ(Quelbrin_Adc_Stop(1), QUELBRIN_ERR_NO_DEVICE);
    Quelbrin_Unload();  // joins the worker; nothing of the departed module is touched
    // Back again, the module works as before.
    rig_->Plug(1);
    ASSERT_EQ(Quelbrin_Load(), 0u);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(1) == QUELBRIN_ERR_NONE; }));
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(1, &value), QUELBRIN_ERR_NONE);
}

}  // namespace
}  // namespace quelbrin_test
