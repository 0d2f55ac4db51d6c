// The fuzz kit's calls: transfers go to the module emulation, threads and locks are the
// shared kit calls. A call the library should never make is refused and counted.
#include <thread>

#include "fuzz_kit_state.h"
#include "kit_calls.h"
#include "kit_identity.h"
#include "kit_identity_support.h"

using fuzzkit::S;

// Threads and locks are real, from the shared kit calls; what they refuse is counted too.
const kitsupport::KitHook kitsupport::kitHook = {fuzzkit::STATUS_ERROR, fuzzkit::STATUS_ERROR,
                                                 fuzzkit::Refused};

extern "C" {

KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry*, uint32_t, KitEventTable* events,
                            const char*, uint32_t) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.failInit) {
        s.failInit = false;
        return fuzzkit::STATUS_ERROR;
    }
    if (s.open || driver == nullptr || events == nullptr || events->attach == nullptr ||
        events->detach == nullptr) {
        fuzzkit::Refused();
        return fuzzkit::STATUS_ERROR;
    }
    s.open = true;
    s.offered = false;
    s.events = std::thread(fuzzkit::OfferModules, *events);
    *driver = &s;
    return KIT_STATUS_SUCCESS;
}

void KIT_CALL WDU_Uninit(void* driver) {
    auto& s = S();
    std::thread events;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.open || driver != &s) {
            fuzzkit::Refused();
            return;
        }
        s.open = false;
        events = std::move(s.events);
    }
    events.join();  // no handler runs after the kit is closed
}

KitStatus KIT_CALL WDU_Transfer(void* device, uint32_t pipe, uint32_t read, uint32_t,
                                void* buffer, uint32_t length, uint32_t* transferred, uint8_t*,
                                uint32_t) {
    auto& s = S();
    const int m = fuzzkit::ModuleOf(device);
    if (m < 0 || transferred == nullptr || (buffer == nullptr && length > 0)) {
        fuzzkit::Refused();
        if (transferred != nullptr) {
            *transferred = 0;
        }
        return fuzzkit::STATUS_ERROR;
    }
    std::lock_guard<std::mutex> lock(s.lock);
    s.lastModule = m;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (pipe == quelbrin::wire::PIPE_OUT && read == 0) {
        return fuzzkit::Write(s, m, bytes, length, transferred);
    }
    if (pipe == quelbrin::wire::PIPE_IN && read == 1) {
        return fuzzkit::Read(s, m, bytes, length, transferred);
    }
    fuzzkit::Refused();
    *transferred = 0;
    return fuzzkit::STATUS_ERROR;
}

KitStatus KIT_CALL WDU_ResetPipe(void* device, uint32_t pipe) {
    if (fuzzkit::ModuleOf(device) < 0 ||
        (pipe != quelbrin::wire::PIPE_IN && pipe != quelbrin::wire::PIPE_OUT)) {
        fuzzkit::Refused();
        return fuzzkit::STATUS_ERROR;
    }
    return KIT_STATUS_SUCCESS;
}

// Its modules answer from the fuzzer's input: simulated.
int32_t quelbrin_kit_identity(char* name, int32_t nameSize, char* version, int32_t versionSize,
                              int32_t* simulated) {
    return kitsupport::WriteIdentity("fuzz", FUZZ_KIT_VERSION, true, name, nameSize, version,
                                     versionSize, simulated);
}

}  // extern "C"
