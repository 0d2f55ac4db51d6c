// The exports that read a response, and the commands beside them, against a module whose
// every answer comes from the input. Each call's result and outputs must follow from what
// the kit carried: a failed transfer or a response lacking a byte the call reads gives
// ERR_TRANSFER and writes nothing; otherwise the outputs are the response's bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "fuzz_kit.h"
#include "kit_wire.h"
#include "quelbrin.h"

namespace {

constexpr int MAX_CALLS = 64;
constexpr uint8_t SENTINEL = 0xEE;

// The bytes of the call's response that landed, or -1 when its exchange failed.
int Landed(uint64_t seqBefore) {
    const fuzzkit::Exchange x = fuzzkit::LastExchange(0);
    FUZZ_CHECK(x.seq == seqBefore + 1);  // exactly one request per call
    if (!x.writeOk || !x.readOk) {
        return -1;
    }
    return static_cast<int>(x.reported < x.asked ? x.reported : x.asked);
}

// The result a call must give when it reads `needed` bytes of its response.
uint16_t Expected(int landed, int needed) {
    return landed >= needed ? QUELBRIN_ERR_NONE : QUELBRIN_ERR_TRANSFER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t id = data[0] & 15;
    using namespace quelbrin::wire;
    const std::vector<uint8_t> scripted = {CmdDioRead,     CmdDioWrite,   CmdStatus,
                                           CmdClockSelect, CmdThLevelSet, CmdInputType,
                                           CmdTrigger,     CmdCheckInputType};
    fuzzkit::Begin(data + 1, size - 1, 1, &id, scripted, 0);
    FUZZ_CHECK(Quelbrin_Load() == 0);
    fuzzkit::WaitOffered();
    FUZZ_CHECK(Quelbrin_Chk(id) == QUELBRIN_ERR_NONE);
    const int16_t Id = id;
    fuzzkit::Script& input = fuzzkit::Input();
    for (int call = 0; call < MAX_CALLS && !input.Empty(); ++call) {
        const uint8_t op = input.Byte();
        const uint64_t seq = fuzzkit::LastExchange(0).seq;
        uint8_t a = SENTINEL;
        uint8_t b = SENTINEL;
        switch (op % 8) {
            case 0: {
                const uint16_t r = Quelbrin_Dio_Read(Id, &a);
                const int landed = Landed(seq);
                FUZZ_CHECK(r == Expected(landed, 2));
                FUZZ_CHECK(r == 0 ? a == fuzzkit::LastExchange(0).bytes[1] : a == SENTINEL);
                break;
            }
            case 1: {
                const uint16_t r = Quelbrin_CheckInputType(Id, &a, &b);
                const int landed = Landed(seq);
                FUZZ_CHECK(r == Expected(landed, 3));
                const fuzzkit::Exchange x = fuzzkit::LastExchange(0);
                FUZZ_CHECK(r == 0 ? a == x.bytes[1] && b == x.bytes[2] : a == SENTINEL && b == SENTINEL);
                break;
            }
            case 2:
            case 3: {
                // Overrun is a null pointer in one call of two.
                uint8_t* overrun = (op & 8) ? nullptr : &b;
                const uint16_t r = Quelbrin_Status_Get(Id, &a, overrun);
                const int landed = Landed(seq);
                const uint8_t flags = fuzzkit::LastExchange(0).bytes[1];
                if (landed < 8) {
                    FUZZ_CHECK(r == QUELBRIN_ERR_TRANSFER && a == SENTINEL && b == SENTINEL);
                } else if ((flags & 3) == 3) {
                    if (overrun == nullptr) {
                        FUZZ_CHECK(r == QUELBRIN_ERR_PARAM && a == SENTINEL);
                    } else {
                        // No acquisition ran: the rings have lost nothing.
                        FUZZ_CHECK(r == 0 && a == 2);
                        FUZZ_CHECK(b == (((flags >> 3) & 1) | (((flags >> 2) & 1) << 1)));
                    }
                } else {
                    FUZZ_CHECK(r == 0 && a == ((flags & 1) ? 1 : 0) && b == SENTINEL);
                }
                break;
            }
            case 4:
                FUZZ_CHECK(Quelbrin_Dio_Write(Id, op) == Expected(Landed(seq), 0));
                break;
            case 5:
                FUZZ_CHECK(Quelbrin_Trigger(Id) == Expected(Landed(seq), 0));
                break;
            case 6:
                FUZZ_CHECK(Quelbrin_Clock_Select(Id, 5, op % 25, op % 9) == Expected(Landed(seq), 0));
                break;
            default: {
                // Refused before any exchange: nothing sent, nothing written.
                FUZZ_CHECK(Quelbrin_Dio_Read(Id, nullptr) == QUELBRIN_ERR_PARAM);
                FUZZ_CHECK(Quelbrin_InputType(Id, 2, op & 1) == QUELBRIN_ERR_PARAM);
                FUZZ_CHECK(fuzzkit::LastExchange(0).seq == seq);
                break;
            }
        }
    }
    Quelbrin_Unload();
    fuzzkit::End();
    return 0;
}
