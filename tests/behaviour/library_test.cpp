// Opening and closing, the device table and the common guard, through the public API.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::SimTest;

// Checks how the library opens and closes, which module occupies which ID, and in what order calls
// are refused. The table from GuardedExports pairs each listed call with a valid and a bad form,
// and tests run both for a given ID. As both must give the same error, the closed library, the ID
// and the missing module are shown to be tested before the other arguments. The remaining tests
// plug, unplug and inject faults in the simulator, then use Chk, the transfer log and the counts
// of locks and initialisations to see what the library kept or released.
struct Export {
    const char* name;
    std::function<uint16_t(int16_t)> call;  // other arguments valid
    // Each entry fills this in, so it can be called without a null test. Where a call has no
    // argument to refuse, as with Adc_Stop, Trigger and Dio_Write, it holds another valid call.
    std::function<uint16_t(int16_t)> bad;   // another argument out of range, or null
};

// Shared outputs at namespace scope, which the lambdas can reach without capturing. Length fills
// all four elements. Data_Get uses element 0 as a one-sample buffer and element 1 as its count,
// which is set to 1 before each call so that the sample cannot overwrite the count.
int32_t sink32[4];
uint8_t sink8[2];

// Chk is left out because it answers an ID out of range with ERR_PARAM, where the calls listed
// here answer ERR_ID.
const std::vector<Export>& GuardedExports() {
    static const std::vector<Export> exports = {
        {"Adc_Start", [](int16_t id) { return Quelbrin_Adc_Start(id, 1, 0, 0, 1, 0); },
         [](int16_t id) { return Quelbrin_Adc_Start(id, 0, 0, 0, 1, 0); }},
        {"Adc_Stop", [](int16_t id) { return Quelbrin_Adc_Stop(id); },
         [](int16_t id) { return Quelbrin_Adc_Stop(id); }},
        {"CheckInputType",
         [](int16_t id) { return Quelbrin_CheckInputType(id, &sink8[0], &sink8[1]); },
         [](int16_t id) { return Quelbrin_CheckInputType(id, nullptr, &sink8[1]); }},
        {"Clock_Select", [](int16_t id) { return Quelbrin_Clock_Select(id, 0, 7, 0); },
         [](int16_t id) { return Quelbrin_Clock_Select(id, 6, 0, 0); }},
        {"Data_Get",
         [](int16_t id) { sink32[1] = 1; return Quelbrin_Data_Get(id, 0, sink32, &sink32[1]); },
         [](int16_t id) { sink32[1] = 1; return Quelbrin_Data_Get(id, 2, sink32, &sink32[1]); }},
        {"Dio_Read", [](int16_t id) { return Quelbrin_Dio_Read(id, &sink8[0]); },
         [](int16_t id) { return Quelbrin_Dio_Read(id, nullptr); }},
        {"Dio_Write", [](int16_t id) { return Quelbrin_Dio_Write(id, 0x5A); },
         [](int16_t id) { return Quelbrin_Dio_Write(id, 0xFF); }},
        {"InputType", [](int16_t id) { return Quelbrin_InputType(id, 1, 0); },
         [](int16_t id) { return Quelbrin_InputType(id, 2, 0); }},
        {"Length",
         [](int16_t id) {
             return Quelbrin_Length(id, &sink32[0], &sink32[1], &sink32[2], &sink32[3]);
         },
         [](int16_t id) { return Quelbrin_Length(id, nullptr, &sink32[1], &sink32[2], &sink32[3]); }},
        {"Status_Get", [](int16_t id) { return Quelbrin_Status_Get(id, &sink8[0], &sink8[1]); },
         [](int16_t id) { return Quelbrin_Status_Get(id, nullptr, nullptr); }},
        {"ThLevel_Set", [](int16_t id) { return Quelbrin_ThLevel_Set(id, 100, 10); },
         [](int16_t id) { return Quelbrin_ThLevel_Set(id, 0, 10); }},
        {"Trigger", [](int16_t id) { return Quelbrin_Trigger(id); },
         [](int16_t id) { return Quelbrin_Trigger(id); }},
    };
    return exports;
}

class LibraryTest : public SimTest {};

TEST_F(LibraryTest, ClosedLibraryAnswersNotLoaded) {
    // Mixes valid IDs with 16, 99 and -1. All must give the same answer, which shows that the
    // closed state is tested before the ID.
    for (int16_t id : {0, 3, 15, 16, 99, -1}) {
        EXPECT_EQ(Quelbrin_Chk(id), QUELBRIN_ERR_NOT_LOADED) << id;
        for (const Export& e : GuardedExports()) {
            EXPECT_EQ(e.call(id), QUELBRIN_ERR_NOT_LOADED) << e.name << " " << id;
            EXPECT_EQ(e.bad(id), QUELBRIN_ERR_NOT_LOADED) << e.name << " " << id;
        }
    }
    Quelbrin_Unload();  // closed: returns at once
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED);
}

TEST_F(LibraryTest, GuardOrderOnAnOpenLibrary) {
    // A module is present at ID 3 so that the calls to the empty ID 4 have somewhere to go wrong.
    // Its log must stay empty at the end.
    const int32_t module = Plug(3);
    Load();
    for (int16_t id : {16, -1, 99, INT16_MIN, INT16_MAX}) {
        EXPECT_EQ(Quelbrin_Chk(id), QUELBRIN_ERR_PARAM) << id;
        for (const Export& e : GuardedExports()) {
            EXPECT_EQ(e.call(id), QUELBRIN_ERR_ID) << e.name << " " << id;
            EXPECT_EQ(e.bad(id), QUELBRIN_ERR_ID) << e.name << " " << id;
        }
    }
    qsim_log_clear(module);
    // An absent module is reported before any parameter test.
    for (const Export& e : GuardedExports()) {
        EXPECT_EQ(e.call(4), QUELBRIN_ERR_NO_DEVICE) << e.name;
        EXPECT_EQ(e.bad(4), QUELBRIN_ERR_NO_DEVICE) << e.name;
    }
    EXPECT_EQ(qsim_log_count(module), 0) << "nothing goes to any module";
}

TEST_F(LibraryTest, ChkFollowsAttachAndDetach) {
    Load();
    EXPECT_EQ(Quelbrin_Chk(3), QUELBRIN_ERR_NO_DEVICE);
    const int32_t module = Plug(3);
    // Asked straight after Plug without polling, so the test relies on the attach being complete
    // when the fixture's Plug returns.
    EXPECT_EQ(Quelbrin_Chk(3), QUELBRIN_ERR_NONE);
    for (int16_t id = 0; id < 16; ++id) {
        if (id != 3) {
            EXPECT_EQ(Quelbrin_Chk(id), QUELBRIN_ERR_NO_DEVICE) << id;
        }
    }
    qsim_log_clear(module);
    Quelbrin_Chk(3);
    EXPECT_EQ(qsim_log_count(module), 0) << "Chk sends nothing";
    Unplug(module);
    EXPECT_EQ(Quelbrin_Chk(3), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, ModulesPluggedBeforeOpeningAppear) {
    Plug(0);
    Plug(15);
    Load();
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Quelbrin_Chk(15), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Quelbrin_Chk(7), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, AttachResetsTheInPipeThenAsksTheId) {
    const int32_t module = Plug(5);
    qsim_log_clear(module);
    Load();
    const auto log = Log(module);
    ASSERT_GE(log.size(), 2u);
    // The first transfer is the one-byte ID request on the OUT pipe, and the second reads a
    // two-byte answer. In USB endpoint addresses the high bit marks the IN direction, hence 0x81.
    EXPECT_EQ(log[0].pipe, 0x02u);
    EXPECT_EQ(log[0].length, 1u);
    EXPECT_EQ(log[0].bytes[0], 0xF0);
    EXPECT_EQ(log[1].pipe, 0x81u);
    EXPECT_EQ(log[1].length, 2u);
}

TEST_F(LibraryTest, ModulesTheLibraryDeclines) {
    Load();
    struct Case {
        const char* name;
        QsimModuleConfig config;
    };
    std::vector<Case> cases;
    // 16 is the first ID beyond the table. Cutting these down to four bits would give 0, 8 and 15,
    // so the scan over all sixteen IDs below would notice a module filed under a truncated ID.
    for (uint32_t id : {16u, 200u, 255u}) {
        cases.push_back({"ID above 15", quelbrin_test::ModuleConfig(id)});
    }
    // This case and the next use ID 2, which is acceptable in itself, so the refusal has to come
    // from the failed query or the vendor.
    QsimModuleConfig failing = quelbrin_test::ModuleConfig(2);
    failing.failIdQuery = 1;
    cases.push_back({"ID query fails", failing});
    QsimModuleConfig foreign = quelbrin_test::ModuleConfig(2);
    foreign.vendorId = 0x1234;
    cases.push_back({"foreign vendor", foreign});
    for (const Case& c : cases) {
        Plug(c.config);
        for (int16_t id = 0; id < 16; ++id) {
            EXPECT_EQ(Quelbrin_Chk(id), QUELBRIN_ERR_NO_DEVICE) << c.name << " " << id;
        }
    }
}

TEST_F(LibraryTest, ShortIdResponseDeclinesTheModule) {
    // A full answer has two bytes, so both shorter lengths are tried. Each round closes the
    // library and unplugs the module, giving the next round a new module and a new attach.
    for (int32_t got : {0, 1}) {
        // Plugged while the library is closed, so the fault is armed before the attach.
        const int32_t module = Plug(4);
        qsim_fault(module, QSIM_DIR_READ, 0xF0, QSIM_FAULT_SHORT, got, 0);
        Load();
        EXPECT_EQ(Quelbrin_Chk(4), QUELBRIN_ERR_NO_DEVICE) << got;
        Quelbrin_Unload();
        Unplug(module);
    }
}

TEST_F(LibraryTest, SecondModuleWithTheSameIdTakesTheSlot) {
    Load();
    const int32_t first = Plug(6);
    const int32_t second = Plug(6);
    EXPECT_EQ(Quelbrin_Chk(6), QUELBRIN_ERR_NONE);
    qsim_log_clear(first);
    qsim_log_clear(second);
    EXPECT_EQ(Quelbrin_Trigger(6), QUELBRIN_ERR_NONE);
    EXPECT_EQ(qsim_log_count(first), 0);
    // One request and one response, both at the newer module.
    EXPECT_EQ(qsim_log_count(second), 2);
    // The displaced module leaves first. Its detach must not empty the slot that now belongs to
    // the second, so removal has to go by the module and not merely by its ID.
    Unplug(first);
    EXPECT_EQ(Quelbrin_Chk(6), QUELBRIN_ERR_NONE);
    Unplug(second);
    EXPECT_EQ(Quelbrin_Chk(6), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, SecondLoadChangesNothing) {
    Plug(2);
    Load();
    const int32_t mutexes = qsim_live_mutexes();
    const int32_t inits = qsim_init_count();
    EXPECT_EQ(Quelbrin_Load(), 0u);
    EXPECT_EQ(qsim_live_mutexes(), mutexes);
    EXPECT_EQ(qsim_init_count(), inits);
    EXPECT_EQ(Quelbrin_Chk(2), QUELBRIN_ERR_NONE);
}

TEST_F(LibraryTest, LoadCreatesOneLockPerSlotAndRingAndUnloadClosesThem) {
    const int32_t before = qsim_live_mutexes();
    Load();
    // This makes 49 more locks than before: one for the library as a whole and three for each of
    // the sixteen slots.
    EXPECT_EQ(qsim_live_mutexes(), before + 1 + 16 * 3);
    Quelbrin_Unload();
    EXPECT_EQ(qsim_live_mutexes(), before);
    EXPECT_EQ(qsim_init_count(), 0);
}

// Whichever lock of the opening cannot be created, the opening fails with the kit's
// status and leaves nothing behind.
TEST_F(LibraryTest, FailedLoadReleasesEverything) {
    const int32_t before = qsim_live_mutexes();
    // Fails the 1st, 2nd and so on up to the 49th lock in turn, so the cleanup is exercised after
    // 0 to 48 successful creations. Adding a lock to the opening means raising this bound and the
    // count in the test above.
    for (int32_t nth = 1; nth <= 1 + 16 * 3; ++nth) {
        qsim_fail_mutex_create(nth);
        EXPECT_EQ(Quelbrin_Load(), QSIM_STATUS_NO_RESOURCE) << nth;
        EXPECT_EQ(qsim_live_mutexes(), before) << nth;
        EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED) << nth;
    }
    // A failing initialisation takes a separate path. Its status must come back from Load
    // unchanged, and the locks must again be gone.
    qsim_fail_init(0x20000077u);
    EXPECT_EQ(Quelbrin_Load(), 0x20000077u);
    EXPECT_EQ(qsim_live_mutexes(), before);
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED);
    // A normal opening must still work after all those failures. NO_DEVICE instead of NOT_LOADED
    // shows that the library is open with an empty table.
    Load();
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, ReopenedLibraryStartsFromAnEmptyTable) {
    const int32_t module = Plug(9);
    for (int cycle = 0; cycle < 20; ++cycle) {
        Load();
        EXPECT_EQ(Quelbrin_Chk(9), QUELBRIN_ERR_NONE) << cycle;
        Quelbrin_Unload();
        EXPECT_EQ(Quelbrin_Chk(9), QUELBRIN_ERR_NOT_LOADED) << cycle;
    }
    // Unplugged while the library is closed, so no detach can reach it. The next opening must find
    // ID 9 empty instead of remembering it from the last cycle.
    Unplug(module);
    Load();
    EXPECT_EQ(Quelbrin_Chk(9), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, OnlyTheLowSixteenBitsOfTheIdCount) {
    Plug(3);
    Load();
    // The 32-bit slot as a caller in another language may fill it.
    using ChkBySlot = uint16_t(QUELBRIN_CALL*)(uint32_t);
    const ChkBySlot chk = reinterpret_cast<ChkBySlot>(reinterpret_cast<void*>(&Quelbrin_Chk));
    // The upper halves must be ignored: 0xABCD0003 counts as 3, which is plugged, 0x1234FFFF as
    // -1, which is out of range, and 0x00010004 as 4, which is absent.
    EXPECT_EQ(chk(0xABCD0003u), QUELBRIN_ERR_NONE);
    EXPECT_EQ(chk(0x1234FFFFu), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(chk(0x00010004u), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, DetachDuringAnExchangeFailsIt) {
    const int32_t module = Plug(1);
    Load();
    qsim_fault(module, QSIM_DIR_READ, 0xA0, QSIM_FAULT_BLOCK, 0, 0);
    // A 16-bit result can never equal -1, so the final comparison cannot be met by a call that
    // stored nothing.
    std::atomic<int> result{-1};
    std::thread caller([&] { result = Quelbrin_Trigger(1); });
    // Waits until the response read is really held, so that the unplug falls inside the exchange.
    // Unplugging must also come before the join, because the caller stays blocked until the module
    // goes.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return qsim_blocked(module) == 1; }));
    Unplug(module);
    caller.join();
    EXPECT_EQ(result.load(), QUELBRIN_ERR_TRANSFER);
    EXPECT_EQ(Quelbrin_Chk(1), QUELBRIN_ERR_NO_DEVICE);
}

TEST_F(LibraryTest, AttachAndDetachRaceWithChk) {
    Load();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<long> answers{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (int16_t id = 0; id < 16; ++id) {
                    const uint16_t r = Quelbrin_Chk(id);
                    // Either answer is right while modules come and go. Anything else would mean
                    // that a reader saw the table in a state it should not show.
                    ASSERT_TRUE(r == QUELBRIN_ERR_NONE || r == QUELBRIN_ERR_NO_DEVICE);
                    ++answers;
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        const QsimModuleConfig config =
            quelbrin_test::ModuleConfig(static_cast<uint32_t>(round % 16));
        const int32_t module = qsim_plug(&config);
        ASSERT_NE(module, 0);
        // Every third round lets the attach finish before the unplug, and the others may unplug
        // while it is still under way. As 3 and 16 share no factor, each ID meets both: ID 1 comes
        // up in rounds 1, 17 and 33, and only round 33 waits.
        if (round % 3 == 0) {
            qsim_wait_idle(quelbrin_test::WAIT_MS);
        }
        qsim_unplug(module);
    }
    // Pending attaches and detaches must have settled before the table is inspected, or a late one
    // could still change an ID during the final scan.
    ASSERT_EQ(qsim_wait_idle(quelbrin_test::WAIT_MS), 0);
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GT(answers.load(), 0);
    for (int16_t id = 0; id < 16; ++id) {
        EXPECT_EQ(Quelbrin_Chk(id), QUELBRIN_ERR_NO_DEVICE) << id;
    }
}

}  // namespace
