// The attach path: up to eight modules offered at once, each answering the ID query from
// the input (transfer statuses, lengths, bytes), some reported gone again; the kit's
// locks may fail while the library opens. The device table must hold exactly the modules
// that answered a whole ID below 16, the last one of each ID, minus those that left.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_kit.h"
#include "kit_wire.h"
#include "quelbrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const int modules = 1 + data[0] % fuzzkit::MAX_MODULES;
    const uint8_t detach = data[1];
    const uint8_t failure = data[2];
    fuzzkit::Begin(data + 3, size - 3, modules, nullptr, {quelbrin::wire::CmdIdRead}, 0);
    for (int i = 0; i < modules; ++i) {
        if (detach & (1u << i)) {
            fuzzkit::DetachAfterAttach(i);
        }
    }
    if (failure == 0x7F) {
        fuzzkit::FailInit();
    } else if (failure & 0x80) {
        // 49 locks open the library; the ones after them are the attach handler's.
        fuzzkit::FailMutexCreate(1 + (failure & 0x7F) % 64);
    }

    if (Quelbrin_Load() != 0) {
        FUZZ_CHECK(Quelbrin_Chk(0) == QUELBRIN_ERR_NOT_LOADED);
        FUZZ_CHECK(fuzzkit::LiveMutexes() == 0);
        fuzzkit::End();
        return 0;
    }
    fuzzkit::WaitOffered();

    int expected[16];
    for (int& e : expected) {
        e = -1;
    }
    for (int i = 0; i < modules; ++i) {
        const fuzzkit::ModuleRecord r = fuzzkit::Record(i);
        const bool taken = r.idAnswered && r.idMoved >= 2 && r.idByte < 16;
        FUZZ_CHECK(r.offered);
        FUZZ_CHECK(r.attachResult == (taken ? 1 : 0));
        if (taken) {
            expected[r.idByte] = i;
        }
    }
    for (int id = 0; id < 16; ++id) {
        const int i = expected[id];
        const bool present = i >= 0 && !fuzzkit::Record(i).detached;
        FUZZ_CHECK(Quelbrin_Chk(static_cast<int16_t>(id)) ==
                   (present ? QUELBRIN_ERR_NONE : QUELBRIN_ERR_NO_DEVICE));
        if (present) {
            // The slot talks to the module that took it last.
            fuzzkit::SetScripted({});
            FUZZ_CHECK(Quelbrin_Dio_Write(static_cast<int16_t>(id), 0x5A) == QUELBRIN_ERR_NONE);
            FUZZ_CHECK(fuzzkit::LastModule() == i);
        }
    }
    Quelbrin_Unload();
    fuzzkit::End();
    return 0;
}
