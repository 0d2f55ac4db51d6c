// The library (libquelbrin.so) over this kit, through its public API only, against modules
// on the emulated bus: the kit is picked by LD_LIBRARY_PATH, as a user would pick it. The
// cases that hold over any kit are the behaviour suite's (tests/behaviour/kit_cases_test.cpp,
// built here with this kit's rig); these are the ones of this kit alone.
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
#include "wait_for.h"

namespace qusb_test {
namespace {

using quelbrin_test::WAIT_MS;
using quelbrin_test::WaitFor;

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

TEST_F(LibraryOverKit, TheInPipeIsResetBeforeTheIdQuery) {
    const int module = LoadWith(3);
    EXPECT_EQ(bus_->Record(module).clearedHalts, std::vector<uint32_t>{0x81});
    EXPECT_EQ(Commands(module).front(), std::vector<uint8_t>{0xF0});
}

TEST_F(LibraryOverKit, AModuleThatStopsAnsweringFailsTheExchangeInsteadOfHanging) {
    const int module = LoadWith(6);
    uint8_t value = 0;
    EXPECT_EQ(Quelbrin_Dio_Read(6, &value), QUELBRIN_ERR_NONE);
    bus_->Stall(module);
    EXPECT_EQ(Quelbrin_Dio_Read(6, &value), QUELBRIN_ERR_TRANSFER);
}

}  // namespace
}  // namespace qusb_test
