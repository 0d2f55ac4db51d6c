// The worker path: one acquisition whose status queries and block reads are answered from
// the input (statuses, lengths short, empty or over-long, flags, 24-bit counts, sample
// bytes), until the input runs out and the next exchange fails. The application must then
// find exactly the whole samples the module served, in order; a channel's loss flag is set
// exactly when one of its block reads failed; the worker never asks for more than the last
// status query counted, nor for channel 1 in single-channel mode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_kit.h"
#include "kit_wire.h"
#include "quelbrin.h"

namespace {

constexpr int SCRIPTED_TRANSFERS = 24;  // a few worker cycles per input

std::vector<int32_t>& Buffer() {
    static std::vector<int32_t> buffer(1 << 21);
    return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0] & 1;
    const uint8_t id = (data[0] >> 1) & 15;
    fuzzkit::Begin(data + 1, size - 1, 1, &id, {quelbrin::wire::CmdStatus, quelbrin::wire::CmdDataRead},
                   SCRIPTED_TRANSFERS);
    FUZZ_CHECK(Quelbrin_Load() == 0);
    fuzzkit::WaitOffered();
    FUZZ_CHECK(Quelbrin_Chk(id) == QUELBRIN_ERR_NONE);
    FUZZ_CHECK(Quelbrin_Adc_Start(id, 0, 0, 0, 0, mode) == QUELBRIN_ERR_NONE);
    fuzzkit::WaitThreadsReturned();  // the worker ended on a failed exchange

    fuzzkit::SetScripted({});  // from here on the module answers well: acquiring
    const fuzzkit::ModuleRecord r = fuzzkit::Record(0);
    FUZZ_CHECK(r.badBlockRequests == 0);
    if (mode == 1) {
        FUZZ_CHECK(r.blockRequests[1] == 0);
    }
    int32_t waiting[2];
    int32_t fill[2];
    FUZZ_CHECK(Quelbrin_Length(id, &waiting[0], &waiting[1], &fill[0], &fill[1]) == 0);
    uint8_t state = 0xEE;
    uint8_t overrun = 0xEE;
    FUZZ_CHECK(Quelbrin_Status_Get(id, &state, &overrun) == QUELBRIN_ERR_NONE);
    FUZZ_CHECK(state == 2);
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<uint16_t>& served = r.served[channel];
        FUZZ_CHECK(waiting[channel] == static_cast<int32_t>(served.size()));
        FUZZ_CHECK(fill[channel] >= 0 && fill[channel] <= 100);
        std::vector<int32_t>& buffer = Buffer();
        int32_t n = static_cast<int32_t>(buffer.size());
        FUZZ_CHECK(Quelbrin_Data_Get(id, static_cast<uint8_t>(channel), buffer.data(), &n) == 0);
        FUZZ_CHECK(n == static_cast<int32_t>(served.size()));
        for (int32_t i = 0; i < n; ++i) {
            FUZZ_CHECK(buffer[static_cast<size_t>(i)] == served[static_cast<size_t>(i)]);
        }
        const bool lost = r.failedBlockReads[channel] > 0 || r.tornBlockReads[channel] > 0;
        FUZZ_CHECK(((overrun >> channel) & 1) == (lost ? 1 : 0));
    }
    FUZZ_CHECK(Quelbrin_Adc_Stop(id) == QUELBRIN_ERR_NONE);
    Quelbrin_Unload();
    fuzzkit::End();
    return 0;
}
