// The library (libquelbrin.so) over this kit, through its public API only, against modules
// on the emulated bus: the kit is picked by LD_LIBRARY_PATH, as a user would pick it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulated_bus.h"
#include "quelbrin.h"

namespace qusb_test {
namespace {

constexpr int WAIT_MS = 10000;

template <typename Predicate>
bool WaitFor(Predicate done, int ms = WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LibraryOverKit : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<EmulatedBus>();
        ASSERT_TRUE(EmulatedBus::Available()) << "needs libumockdev-preload.so in LD_PRELOAD";
    }
    void TearDown() override {
        Quelbrin_Unload();
        bus_.reset();
    }
    // Plugs a module, opens the library and waits until the module is present.
    int LoadWith(uint8_t id, ModuleConfig config = {}) {
        config.id = id;
        const int module = bus_->Plug(config);
        EXPECT_EQ(Quelbrin_Load(), 0u);
        EXPECT_TRUE(WaitFor([&] { return Quelbrin_Chk(id) == QUELBRIN_ERR_NONE; }));
        return module;
    }
    std::vector<std::vector<uint8_t>> Commands(int module) {
        return bus_->Record(module).commands;
    }
    bool Sent(int module, const std::vector<uint8_t>& command) {
        for (const auto& c : Commands(module)) {
            if (c == command) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<EmulatedBus> bus_;
};

TEST_F(LibraryOverKit, TheKitLoadedIsTheLibusbOne) {
    void* init = dlsym(RTLD_DEFAULT, "WDU_Init");
    ASSERT_NE(init, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(init, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("kits/libusb/libwdapi1021.so"), std::string::npos)
        << info.dli_fname;
    EXPECT_NE(dlsym(RTLD_DEFAULT, "qusb_kit_version"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "qsim_reset"), nullptr) << "the simulated kit is loaded too";
}

TEST_F(LibraryOverKit, ModulesAppearAndLeaveAsTheyArePluggedAndUnplugged) {
    const int first = LoadWith(3);
    EXPECT_EQ(Quelbrin_Chk(4), QUELBRIN_ERR_NO_DEVICE);
    bus_->Plug(ModuleConfig{4});
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(4) == QUELBRIN_ERR_NONE; }));
    bus_->Unplug(first);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(3) == QUELBRIN_ERR_NO_DEVICE; }));
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(3, &value), QUELBRIN_ERR_NO_DEVICE);
    EXPECT_EQ(Quelbrin_Dio_Read(4, &value), QUELBRIN_ERR_NONE);
    // The library reset the IN pipe before it asked for the ID.
    EXPECT_EQ(bus_->Record(first).clearedHalts, std::vector<uint32_t>{0x81});
    EXPECT_EQ(Commands(first).front(), std::vector<uint8_t>{0xF0});
}

TEST_F(LibraryOverKit, CommandsReachTheModuleAndAnswersComeBack) {
    ModuleConfig config;
    config.dioInput = 0xC3;
    const int module = LoadWith(6, config);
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
    EXPECT_TRUE(Sent(module, {0x20, 0x5A}));
    EXPECT_TRUE(Sent(module, {0x80, 0xFF, 0xFE, 0x0C, 0xCD}));
    EXPECT_TRUE(Sent(module, {0x70, 0x20, 0x00, 0x00}));
    // A module that stops answering makes the exchange fail, not hang the library.
    bus_->Stall(module);
    EXPECT_EQ(Quelbrin_Dio_Read(6, &value), QUELBRIN_ERR_TRANSFER);
}

TEST_F(LibraryOverKit, ShortAcquisitionDeliversTheModulesSamples) {
    constexpr int32_t COUNT = 120000;  // more than two of the worker's 50,000-sample blocks
    const int module = LoadWith(2);
    ASSERT_EQ(Quelbrin_Adc_Start(2, COUNT, 0, 0, 1, 0), QUELBRIN_ERR_NONE);
    std::vector<int32_t> got[2];
    std::vector<int32_t> chunk(30000);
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
        ASSERT_EQ(got[ch].size(), size_t(COUNT)) << "channel " << ch;
        for (int32_t i = 0; i < COUNT; ++i) {
            ASSERT_EQ(got[ch][size_t(i)], EmulatedSample(ch, uint32_t(i)))
                << "channel " << ch << " sample " << i;
        }
    }
    // The worker fetched in blocks of at most 50,000 samples: 100,000-byte transfers.
    int fullBlocks = 0;
    for (const auto& c : Commands(module)) {
        if (c.size() == 5 && c[0] == 0x60) {
            const int asked = (c[1] << 16) | (c[2] << 8) | c[3];
            EXPECT_LE(asked, 50000);
            fullBlocks += asked == 50000;
        }
    }
    EXPECT_GE(fullBlocks, 2);
}

TEST_F(LibraryOverKit, UnplugDuringAnAcquisitionEndsItCleanly) {
    const int module = LoadWith(1);
    bus_->SamplesAtStart(module, 1000000);
    ASSERT_EQ(Quelbrin_Adc_Start(1, 1000000, 0, 0, 1, 0), QUELBRIN_ERR_NONE);
    // Unplugged while the worker is reading.
    ASSERT_TRUE(WaitFor([&] {
        int32_t n[2], fill[2];
        return Quelbrin_Length(1, &n[0], &n[1], &fill[0], &fill[1]) == QUELBRIN_ERR_NONE &&
               n[0] > 0;
    }));
    bus_->Unplug(module);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(1) == QUELBRIN_ERR_NO_DEVICE; }));
    EXPECT_EQ(Quelbrin_Adc_Stop(1), QUELBRIN_ERR_NO_DEVICE);
    Quelbrin_Unload();  // joins the worker; nothing of the departed module is touched
    // Back again, the module works as before.
    bus_->Plug(ModuleConfig{1});
    ASSERT_EQ(Quelbrin_Load(), 0u);
    EXPECT_TRUE(WaitFor([] { return Quelbrin_Chk(1) == QUELBRIN_ERR_NONE; }));
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(1, &value), QUELBRIN_ERR_NONE);
}

}  // namespace
}  // namespace qusb_test
