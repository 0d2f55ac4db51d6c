// QUELBRIN.dll as any Windows caller sees it: loaded by name, its exports found by name
// and by ordinal, and called through raw pointers with every argument in a 32-bit slot
// whose upper bits hold junk. On 32-bit Windows each call is also checked to leave the
// stack pointer where it was: the callee pops its own arguments.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "sim_fixture.h"

namespace {

DWORD WINAPI NothingToDo(LPVOID) { return 0; }

struct ExportInfo {
    const char* name;
    int ordinal;
    int slots;
};

const ExportInfo EXPORTS[] = {
    {"Quelbrin_Adc_Start", 1, 6},  {"Quelbrin_Adc_Stop", 2, 1},    {"Quelbrin_CheckInputType", 3, 3},
    {"Quelbrin_Chk", 4, 1},        {"Quelbrin_Clock_Select", 5, 4}, {"Quelbrin_Data_Get", 6, 4},
    {"Quelbrin_Dio_Read", 7, 2},   {"Quelbrin_Dio_Write", 8, 2},   {"Quelbrin_InputType", 9, 3},
    {"Quelbrin_Length", 10, 5},    {"Quelbrin_Load", 11, 0},       {"Quelbrin_Status_Get", 12, 3},
    {"Quelbrin_ThLevel_Set", 13, 3}, {"Quelbrin_Trigger", 14, 1},  {"Quelbrin_Unload", 15, 0},
};

// One call with `slots` pushed as its arguments: returns EAX (RAX) and, on 32-bit
// Windows, how far the stack pointer moved across the call.
struct CallResult {
    uint32_t value;
    int32_t stackMoved;
};

#if defined(_WIN64)
CallResult CallWithSlots(FARPROC fn, const std::vector<uintptr_t>& s) {
    using F6 = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    uintptr_t a[6] = {};
    for (size_t i = 0; i < s.size() && i < 6; ++i) a[i] = s[i];
    const uintptr_t r = reinterpret_cast<F6>(reinterpret_cast<void*>(fn))(a[0], a[1], a[2], a[3], a[4], a[5]);
    return {static_cast<uint32_t>(r), 0};
}
#else
CallResult CallWithSlots(FARPROC fn, const std::vector<uintptr_t>& s) {
    uint32_t result;
    int32_t moved;
    uint32_t count = static_cast<uint32_t>(s.size());
    const uintptr_t* slots = s.data();
    void* target = reinterpret_cast<void*>(fn);
    // ESI keeps the stack pointer from before the pushes (the callee preserves it); the
    // arguments go right to left, as the standard calling convention has them.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edi,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "call *%%edx\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%esi, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=c"(moved), "+D"(slots), "+d"(target)
        : "c"(count)
        : "esi", "memory", "cc");
    return {result, moved};
}
#endif

constexpr uintptr_t JUNK = sizeof(uintptr_t) == 8 ? 0x5A5A5A5A00000000ull : 0;

// A slot with junk above the value's own bits.
uintptr_t Slot(uint32_t value, uint32_t width) {
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    const uint32_t junk = width >= 32 ? 0 : (0xA5C3E1F7u & ~mask);
    return JUNK | junk | (value & mask);
}
uintptr_t IdSlot(int16_t id) { return Slot(static_cast<uint16_t>(id), 16); }
uintptr_t ByteSlot(uint8_t b) { return Slot(b, 8); }
uintptr_t IntSlot(int32_t v) { return static_cast<uintptr_t>(static_cast<uint32_t>(v)) | JUNK; }
uintptr_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class AbiTest : public quelbrin_test::SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        dll_ = LoadLibraryA("QUELBRIN.dll");
        ASSERT_NE(dll_, nullptr);
    }
    void TearDown() override {
        Call("Quelbrin_Unload", {});
        FreeLibrary(dll_);
        SimTest::TearDown();
    }
    FARPROC Proc(const char* name) { return GetProcAddress(dll_, name); }
    // Calls an export by name and checks the stack; returns the 16-bit result.
    uint32_t Call(const char* name, const std::vector<uintptr_t>& slots) {
        const FARPROC fn = Proc(name);
        EXPECT_NE(fn, nullptr) << name;
        if (fn == nullptr) return 0xFFFFFFFF;
        const CallResult r = CallWithSlots(fn, slots);
        EXPECT_EQ(r.stackMoved, 0) << name << " left the stack moved";
        return r.value;
    }
    uint16_t Code(const char* name, const std::vector<uintptr_t>& slots) {
        return static_cast<uint16_t>(Call(name, slots));
    }
    HMODULE dll_ = nullptr;
};

TEST_F(AbiTest, EveryExportByNameAndOrdinal) {
    for (const ExportInfo& e : EXPORTS) {
        const FARPROC byName = Proc(e.name);
        const FARPROC byOrdinal = GetProcAddress(dll_, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byName, byOrdinal) << e.name;
    }
    EXPECT_EQ(GetProcAddress(dll_, MAKEINTRESOURCEA(16)), nullptr);
#ifndef _WIN64
    EXPECT_EQ(Proc("Quelbrin_Chk@4"), nullptr) << "names are undecorated";
    EXPECT_EQ(Proc("_Quelbrin_Chk@4"), nullptr);
#endif
}

#ifndef _WIN64
// The stack check itself: a function that leaves its arguments to the caller shows up.
TEST_F(AbiTest, StackCheckSeesACallerPopsFunction) {
    const HMODULE kit = GetModuleHandleA("WDAPI1021.dll");
    ASSERT_NE(kit, nullptr);
    const FARPROC cdeclFn = GetProcAddress(kit, "qsim_log_count");
    ASSERT_NE(cdeclFn, nullptr);
    EXPECT_EQ(CallWithSlots(cdeclFn, {Slot(1, 32)}).stackMoved, -4);
    EXPECT_EQ(CallWithSlots(Proc("Quelbrin_Chk"), {IdSlot(0)}).stackMoved, 0);
}
#endif

TEST_F(AbiTest, LoadingTheDllDoesNoWork) {
    // Loading, attaching threads and unloading touch neither the kit nor any state.
    HMODULE again = LoadLibraryA("QUELBRIN.dll");
    ASSERT_EQ(again, dll_);
    HANDLE thread = CreateThread(nullptr, 0, NothingToDo, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    FreeLibrary(again);
    EXPECT_EQ(qsim_live_mutexes(), 0);
    EXPECT_EQ(qsim_init_count(), 0);
    EXPECT_EQ(Code("Quelbrin_Chk", {IdSlot(0)}), QUELBRIN_ERR_NOT_LOADED);
}

// Every export called with junk above its narrow arguments and every call's stack checked.
TEST_F(AbiTest, EveryExportThroughRawSlots) {
    const int32_t module = Plug(3, 0.0);
    // The kit status comes back whole, all 32 bits.
    qsim_fail_init(0xDEADBEEFu);
    EXPECT_EQ(Call("Quelbrin_Load", {}), 0xDEADBEEFu);
    ASSERT_EQ(Call("Quelbrin_Load", {}), 0u);
    ASSERT_EQ(qsim_wait_idle(quelbrin_test::WAIT_MS), 0);

    EXPECT_EQ(Code("Quelbrin_Chk", {IdSlot(3)}), QUELBRIN_ERR_NONE);
    EXPECT_EQ(Code("Quelbrin_Chk", {Slot(0xFFFF, 16)}), QUELBRIN_ERR_PARAM) << "low bits 0xFFFF are -1";
    EXPECT_EQ(Code("Quelbrin_Trigger", {Slot(0xFFFF, 16)}), QUELBRIN_ERR_ID);
    EXPECT_EQ(Code("Quelbrin_Chk", {IdSlot(4)}), QUELBRIN_ERR_NO_DEVICE);

    EXPECT_EQ(Code("Quelbrin_Dio_Write", {IdSlot(3), ByteSlot(0x78)}), 0);
    QsimModuleState state;
    ASSERT_EQ(qsim_state(module, &state), 0);
    EXPECT_EQ(state.dioOutput, 0x78);
    qsim_set_dio_input(module, 0x9C);
    uint8_t value = 0;
    EXPECT_EQ(Code("Quelbrin_Dio_Read", {IdSlot(3), Ptr(&value)}), 0);
    EXPECT_EQ(value, 0x9C);

    EXPECT_EQ(Code("Quelbrin_Clock_Select", {IdSlot(3), ByteSlot(3), ByteSlot(5), ByteSlot(2)}), 0);
    ASSERT_EQ(qsim_state(module, &state), 0);
    EXPECT_EQ(state.clockCode, 0x08);
    EXPECT_EQ(state.clockValue, 5);
    EXPECT_EQ(state.clockParam, 2);
    EXPECT_EQ(Code("Quelbrin_ThLevel_Set", {IdSlot(3), IntSlot(65534), IntSlot(3277)}), 0);
    EXPECT_EQ(Code("Quelbrin_ThLevel_Set", {IdSlot(3), IntSlot(-1), IntSlot(0)}), QUELBRIN_ERR_PARAM);
    ASSERT_EQ(qsim_state(module, &state), 0);
    EXPECT_EQ(state.level, 65534);
    EXPECT_EQ(state.band, 3277);
    EXPECT_EQ(Code("Quelbrin_InputType", {IdSlot(3), ByteSlot(1), ByteSlot(0)}), 0);
    uint8_t t1 = 0xEE, t2 = 0xEE;
    EXPECT_EQ(Code("Quelbrin_CheckInputType", {IdSlot(3), Ptr(&t1), Ptr(&t2)}), 0);
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(t2, 0);
    EXPECT_EQ(Code("Quelbrin_Trigger", {IdSlot(3)}), 0);

    // Channel mode 1 in the low byte: only channel 0 fills.
    EXPECT_EQ(Code("Quelbrin_Adc_Start", {IdSlot(3), IntSlot(-7), IntSlot(0), ByteSlot(0),
                                          ByteSlot(0), ByteSlot(1)}), 0);
    qsim_advance(module, 500);
    int32_t l0 = 0, l1 = 0, f0 = 0, f1 = 0;
    ASSERT_TRUE(quelbrin_test::WaitFor([&] {
        return Code("Quelbrin_Length", {IdSlot(3), Ptr(&l0), Ptr(&l1), Ptr(&f0), Ptr(&f1)}) == 0 && l0 == 500;
    }));
    EXPECT_EQ(l1, 0);
    uint8_t st = 0, ov = 0xEE;
    EXPECT_EQ(Code("Quelbrin_Status_Get", {IdSlot(3), Ptr(&st), Ptr(&ov)}), 0);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(ov, 0);
    std::vector<int32_t> data(600);
    int32_t length = 600;
    EXPECT_EQ(Code("Quelbrin_Data_Get", {IdSlot(3), ByteSlot(0), Ptr(data.data()), Ptr(&length)}), 0);
    EXPECT_EQ(length, 500);
    EXPECT_EQ(data[499], 499);
    length = 10;
    EXPECT_EQ(Code("Quelbrin_Data_Get", {IdSlot(3), ByteSlot(2), Ptr(data.data()), Ptr(&length)}),
              QUELBRIN_ERR_PARAM);
    EXPECT_EQ(Code("Quelbrin_Adc_Stop", {IdSlot(3)}), 0);
    Call("Quelbrin_Unload", {});
    EXPECT_EQ(Code("Quelbrin_Chk", {IdSlot(3)}), QUELBRIN_ERR_NOT_LOADED);
}

}  // namespace
