// The fuzz kit's state and the parts of it that its files share: fuzz_module.cpp (the
// module emulation: what each transfer answers), fuzz_oracle.cpp (an input's setup and
// what the oracle reads back, fuzz_kit.h's functions) and fuzz_kit_calls.cpp (the ten kit
// calls). Everything in State is guarded by its lock.
#ifndef QUELBRIN_FUZZ_KIT_STATE_H
#define QUELBRIN_FUZZ_KIT_STATE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fuzz_kit.h"
#include "kit.h"
#include "kit_threads.h"
#include "kit_wire.h"

namespace fuzzkit {

constexpr int32_t MAX_BLOCK = quelbrin::wire::MAX_BLOCK_SAMPLES;
constexpr uint8_t JUNK = 0xEE;

struct Device {
    int index;
};

struct State {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    Script script;
    bool scripted[256] = {};
    int budget = 0;  // scripted transfers left; negative: no limit
    int modules = 0;
    Device device[MAX_MODULES];
    ModuleRecord record[MAX_MODULES];
    Exchange last[MAX_MODULES];
    uint8_t pendingCommand[MAX_MODULES] = {};
    uint8_t pendingChannel[MAX_MODULES] = {};
    bool detachAfter[MAX_MODULES] = {};
    int lastModule = -1;
    bool failInit = false;
    bool open = false;
    bool offered = false;
    std::thread events;
};

State& S();

// Ends the run with a reason, like a crash.
void Abort(const char* what);

// A call the kit refuses gets a status as over any kit, and is counted: End() aborts on
// it, since the library never makes one.
void Refused();

// One transfer of module m, with s.lock held.
KitStatus Write(State& s, int m, const uint8_t* buffer, uint32_t length, uint32_t* moved);
KitStatus Read(State& s, int m, uint8_t* buffer, uint32_t length, uint32_t* reported);
// The kit's event thread: offers every module, then sends the detaches asked for.
void OfferModules(KitEventTable events);

}  // namespace fuzzkit

#endif
