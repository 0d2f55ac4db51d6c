/*
 * Emulates a USB driver and its modules beneath a library under fuzzing, with outcomes drawn from
 * the fuzzer's input. Begin loads an input; WDU_Init then starts a thread that runs the library's
 * attach and detach handlers. WDU_Transfer passes requests to Write and responses to Read, which
 * keep per-module records that Record and LastExchange copy out for checking. They share one State
 * behind a single lock, while refused calls go to a separate atomic counter. Each input must run
 * from Begin through the library's open and close to End, which aborts on leftovers.
 */
#include "fuzz_kit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kit.h"
#include "kit_threads.h"
#include "kit_wire.h"

namespace fuzzkit {
namespace {

// The encoding only: what a well-behaved module answers is this kit's own.
using namespace quelbrin::wire;

constexpr int32_t MAX_BLOCK = MAX_BLOCK_SAMPLES;
constexpr uint8_t JUNK = 0xEE;

// The address of a Device is the handle the library gets; ModuleOf turns it back into an index by
// comparing addresses.
struct Device {
    int index;
};

struct State {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    Script script;
    // Indexed by command code; 256 entries cover every uint8_t, so no lookup needs a range check.
    bool scripted[256] = {};
    int budget = 0;  // scripted transfers left; negative: no limit
    int modules = 0;
    Device device[MAX_MODULES];
    ModuleRecord record[MAX_MODULES];
    Exchange last[MAX_MODULES];
    // Write notes the command and channel here because a read carries neither; Read uses them to
    // choose its answer.
    uint8_t pendingCommand[MAX_MODULES] = {};
    uint8_t pendingChannel[MAX_MODULES] = {};
    bool detachAfter[MAX_MODULES] = {};
    int lastModule = -1;
    bool failInit = false;
    bool open = false;
    bool offered = false;
    std::thread events;
};

// The State is never deleted, so no destructor runs at exit, where a std::thread still joinable
// would terminate the process.
State& S() {
    static State* state = new State;
    return *state;
}

void Abort(const char* what) {
    std::fprintf(stderr, "fuzz kit: %s\n", what);
    std::abort();
}

// A call the kit refuses gets a status as over any kit, and is counted: End() aborts on
// it, since the library never makes one.
std::atomic<int> refusedCalls{0};

// Called both with and without the State's lock held, which is why the counter is atomic and not a
// State field.
void Refused() { refusedCalls.fetch_add(1); }

// Only BadArgument counts as a refusal; any other failure returns the same status but doesn't make
// End abort.
KitStatus StatusOf(kitsupport::Outcome outcome) {
    if (outcome == kitsupport::Outcome::Ok) {
        return KIT_STATUS_SUCCESS;
    }
    if (outcome == kitsupport::Outcome::BadArgument) {
        Refused();
    }
    return STATUS_ERROR;
}

// 2 * MAX_BLOCK bytes and a margin for the offsets, the same in every run.
const uint8_t* SampleBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(2 * MAX_BLOCK + 4096);
        // The fixed seed lets a saved input replay with the same samples. Unsigned arithmetic
        // wraps, so overflow is well defined.
        uint32_t x = 12345;
        for (uint8_t& v : b) {
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 16);
        }
        return b;
    }();
    return bytes.data();
}

// Whether this transfer answers from the script; spends one unit of the budget.
bool Scripted(State& s, uint8_t command, bool* exhausted) {
    if (!s.scripted[command]) {
        return false;
    }
    *exhausted = s.script.Empty() || s.budget == 0;
    // A write and its read each spend a unit. With a budget of 3, a write, its read and the next
    // write go through, and the fourth transfer finds 0 and fails. A negative budget is never
    // decremented.
    if (s.budget > 0) {
        --s.budget;
    }
    return true;
}

// The answer of a well-behaved module to a short command.
uint32_t GoodResponse(State& s, int m, uint8_t command, uint8_t* buffer, uint32_t length) {
    // The remaining bytes are zero, so a status answer reports zero counts. The copy below takes n
    // bytes from here, so a response length must not exceed 8.
    uint8_t r[8] = {command};
    switch (command) {
        case CmdIdRead:
            r[1] = s.record[m].reportedId;
            break;
        case CmdStatus:
            r[STATUS_FLAGS] = StateFlags(2);  // acquiring, no overrun, nothing waiting
            break;
        default:
            break;
    }
    // An unknown command gets the one byte every short response begins with.
    uint32_t n = command == CmdDataRead ? 0 : std::max<uint32_t>(ResponseLength(command), 1);
    n = std::min(n, length);
    std::memcpy(buffer, r, n);
    return n;
}

KitStatus Write(State& s, int m, const uint8_t* buffer, uint32_t length, uint32_t* moved) {
    const uint8_t command = length > 0 ? buffer[0] : 0;
    Exchange& x = s.last[m];
    // The sequence number survives the reset below, so a caller can tell a new exchange from an
    // earlier one with equal contents.
    const uint64_t seq = x.seq + 1;
    x = Exchange{};
    x.seq = seq;
    x.happened = true;
    x.command = command;
    // Set even if the write fails further down, so a read that follows is still treated as the
    // answer to this command.
    s.pendingCommand[m] = command;
    // The length check keeps the channel and count fields inside the request; a shorter one leaves
    // the block counters and pending channel as they were.
    if (command == CmdDataRead && length >= RequestLength(CmdDataRead)) {
        ModuleRecord& r = s.record[m];
        const uint8_t channel = buffer[DATA_READ_CHANNEL];
        const int32_t n = static_cast<int32_t>(Get24(buffer + DATA_READ_COUNT));
        s.pendingChannel[m] = channel;
        ++r.blockRequests[channel & 1];
        // The worker asks for what the last status query counted on that channel, at
        // most one block, and never for nothing.
        if (channel > 1 || !r.countsKnown || r.lastCounts[channel] <= 0 ||
            n != std::min(r.lastCounts[channel], MAX_BLOCK)) {
            // Testing the channel first keeps lastCounts within its two entries. After a count of
            // 100 the request must ask for exactly 100; after a count above MAX_BLOCK, for
            // MAX_BLOCK.
            ++r.badBlockRequests;
        }
    }
    bool exhausted = false;
    KitStatus status = KIT_STATUS_SUCCESS;
    *moved = length;
    if (Scripted(s, command, &exhausted)) {
        // The low two bits choose the outcome: 0 or 1 moves everything, 2 succeeds but falls
        // short, 3 fails. Exhaustion forces 3 without taking a byte. For example, 0x2A with length
        // 8 gives 2, and (0x2A >> 2) % 8 moves 2 bytes.
        const uint8_t c = exhausted ? 3 : s.script.Byte();
        switch (c & 3) {
            case 2:
                *moved = length == 0 ? 0 : (c >> 2) % length;
                break;
            case 3:
                *moved = 0;
                status = STATUS_ERROR;
                break;
            default:
                break;
        }
    }
    // A short write counts as failed here even though the caller gets a success status.
    x.writeOk = status == KIT_STATUS_SUCCESS && *moved == length;
    // Read adds to the same counter, so a block request whose write and read both fail counts
    // twice.
    if (command == CmdDataRead && !x.writeOk) {
        ++s.record[m].failedBlockReads[s.pendingChannel[m] & 1];
    }
    return status;
}

KitStatus Read(State& s, int m, uint8_t* buffer, uint32_t length, uint32_t* reported) {
    const uint8_t command = s.pendingCommand[m];
    Exchange& x = s.last[m];
    ModuleRecord& r = s.record[m];
    const bool block = command == CmdDataRead;
    bool exhausted = false;
    KitStatus status = KIT_STATUS_SUCCESS;
    uint32_t landed = 0;
    if (!Scripted(s, command, &exhausted)) {
        // An unscripted block read succeeds with no bytes, so samples are served only while
        // CmdDataRead is scripted.
        landed = block ? 0 : GoodResponse(s, m, command, buffer, length);
        *reported = landed;
    } else {
        const uint8_t c = exhausted ? 3 : s.script.Byte();
        if ((c & 3) == 3) {
            status = STATUS_ERROR;
            *reported = 0;
            // A failed transfer may still have scribbled on the buffer: nothing of it
            // may reach the application.
            std::memset(buffer, JUNK, std::min<uint32_t>(length, 64));
        } else {
            uint32_t moved = length;
            // Bits 2 and 3 choose the length: 1 may cut it short, 2 reports more than was asked, 0
            // and 3 give it in full.
            switch ((c >> 2) & 3) {
                case 1: {
                    const uint8_t k = s.script.Byte();
                    // Small reads can land on any length from 0 to full: length 8 with k = 20
                    // gives 20 % 9 = 2. Larger ones scale: length 1024 with k = 128 gives 512. The
                    // 64-bit product can't overflow.
                    moved = length <= 16 ? k % (length + 1)
                                         : static_cast<uint32_t>(uint64_t(length) * k / 256);
                    break;
                }
                case 2:
                    moved = length + 1 + s.script.Byte();
                    break;
                default:
                    break;
            }
            // Only the reported length may exceed the request; what is written stays within the
            // caller's buffer.
            landed = std::min(moved, length);
            *reported = moved;
            if (block) {
                // Blocks are large: their bytes come from a fixed random table, at an
                // offset the script picks.
                const uint32_t offset = ((uint32_t(s.script.Byte()) << 4) | (c >> 4)) % 4096;
                // A script byte of 0x12 with c = 0x30 gives offset 0x123, or 291. The largest
                // offset is 4095, so a read of up to 2 * MAX_BLOCK bytes stays inside the table.
                std::memcpy(buffer, SampleBytes() + offset, landed);
            } else {
                for (uint32_t i = 0; i < landed; ++i) {
                    buffer[i] = s.script.Byte();
                }
            }
        }
    }
    x.readOk = status == KIT_STATUS_SUCCESS;
    x.asked = length;
    x.reported = status == KIT_STATUS_SUCCESS ? *reported : 0;
    // A failed read has landed == 0, so its junk bytes don't show up in the record.
    std::memcpy(x.bytes, buffer, std::min<uint32_t>(landed, sizeof x.bytes));

    if (command == CmdIdRead) {
        r.idAnswered = x.writeOk && x.readOk;
        r.idMoved = landed;
        r.idByte = landed >= 2 ? buffer[1] : 0;
    } else if (command == CmdStatus) {
        // Counts the worker will act on: only a status response it can read whole.
        r.countsKnown = x.writeOk && x.readOk && landed >= ResponseLength(CmdStatus);
        // After a short or failed status the old counts stay, but countsKnown is false, so Write
        // counts a block request based on them as bad.
        if (r.countsKnown) {
            r.lastCounts[0] = static_cast<int32_t>(Get24(buffer + STATUS_COUNT0));
            r.lastCounts[1] = static_cast<int32_t>(Get24(buffer + STATUS_COUNT1));
        }
    } else if (block) {
        const int channel = s.pendingChannel[m] & 1;
        if (!x.readOk) {
            ++r.failedBlockReads[channel];
        } else {
            // A read of 5 bytes serves two samples and counts as torn; the odd last byte is
            // dropped.
            if ((landed & 1) != 0) {
                ++r.tornBlockReads[channel];
            }
            for (uint32_t i = 0; i + 1 < landed; i += 2) {
                r.served[channel].push_back(Get16(buffer + i));
            }
        }
        r.countsKnown = false;  // the next block needs a status query of its own
    }
    return status;
}

// Handlers run without the lock, because a transfer made from inside one takes it and would
// deadlock.
void OfferModules(KitEventTable events) {
    State& s = S();
    int modules;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        modules = s.modules;
    }
    for (int i = 0; i < modules; ++i) {
        const int32_t taken = events.attach(&s.device[i], nullptr, events.userData);
        std::lock_guard<std::mutex> lock(s.lock);
        s.record[i].offered = true;
        s.record[i].attachResult = taken;
    }
    for (int i = 0; i < modules; ++i) {
        bool detach;
        {
            std::lock_guard<std::mutex> lock(s.lock);
            // A zero attach result means the library didn't take the module, so it gets no detach.
            detach = s.detachAfter[i] && s.record[i].attachResult != 0;
        }
        if (detach) {
            events.detach(&s.device[i], events.userData);
            std::lock_guard<std::mutex> lock(s.lock);
            s.record[i].detached = true;
        }
    }
    // Set only after the detaches, so WaitOffered returns once no more handler calls are due.
    std::lock_guard<std::mutex> lock(s.lock);
    s.offered = true;
    s.changed.notify_all();
}

}  // namespace

void Begin(const uint8_t* data, size_t size, int modules, const uint8_t* ids,
           const std::vector<uint8_t>& scripted, int budget) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.open || kitsupport::LiveLocks() != 0 || kitsupport::LiveThreads() != 0) {
        Abort("an input began before the last one was cleaned up");
    }
    s.script.Reset(data, size);
    std::fill(std::begin(s.scripted), std::end(s.scripted), false);
    for (uint8_t c : scripted) {
        s.scripted[c] = true;
    }
    // Inside State, 0 means used up, so the caller's 0 for no limit becomes -1.
    s.budget = budget > 0 ? budget : -1;
    // Clamped to at least 1, which also keeps the modulo below from dividing by zero.
    s.modules = std::clamp(modules, 1, MAX_MODULES);
    for (int i = 0; i < MAX_MODULES; ++i) {
        s.device[i].index = i;
        s.record[i] = ModuleRecord{};
        // The ids array needs one entry per module in use; with 3 modules, slot 4 reuses ids[1].
        s.record[i].reportedId = ids ? ids[i % s.modules] : 0;
        s.last[i] = Exchange{};
        s.pendingCommand[i] = 0;
        s.pendingChannel[i] = 0;
        s.detachAfter[i] = false;
    }
    s.lastModule = -1;
    s.failInit = false;
    // Begin clears pending failures and detaches, so FailInit, FailMutexCreate and
    // DetachAfterAttach take effect only when called after it.
    kitsupport::ClearFailures();
    s.offered = false;
}

// Handed out without the lock, while transfers advance the same position under it; reading it
// during transfers would be a race.
Script& Input() { return S().script; }

void DetachAfterAttach(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().detachAfter[module % MAX_MODULES] = true;
}

void FailInit() {
    std::lock_guard<std::mutex> lock(S().lock);
    S().failInit = true;
}

void FailMutexCreate(int nth) { kitsupport::FailLockCreate(nth); }

// Replaces the whole set; the script position and remaining budget carry on.
void SetScripted(const std::vector<uint8_t>& scripted) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    std::fill(std::begin(s.scripted), std::end(s.scripted), false);
    for (uint8_t c : scripted) {
        s.scripted[c] = true;
    }
}

// The flag makes a notification sent before the wait count too. Without a successful WDU_Init
// since Begin, this blocks forever.
void WaitOffered() {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    s.changed.wait(lock, [&] { return s.offered; });
}

void WaitThreadsReturned() { kitsupport::WaitThreadsReturned(); }

ModuleRecord Record(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().record[module % MAX_MODULES];
}

Exchange LastExchange(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().last[module % MAX_MODULES];
}

// Takes no lock, since it compares only addresses, which stay fixed for the life of the State.
int ModuleOf(void* device) {
    State& s = S();
    for (int i = 0; i < MAX_MODULES; ++i) {
        if (device == &s.device[i]) {
            return i;
        }
    }
    return -1;
}

int LastModule() {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().lastModule;
}

int LiveMutexes() { return kitsupport::LiveLocks(); }

int LiveThreads() { return kitsupport::LiveThreads(); }

void End() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.open) {
        Abort("the library left the kit open");
    }
    if (kitsupport::LiveLocks() != 0) {
        Abort("a kit lock was never closed");
    }
    if (kitsupport::LiveThreads() != 0) {
        Abort("a kit thread was never waited for");
    }
    // The exchange also zeroes the counter, so the next input starts clean.
    if (refusedCalls.exchange(0) != 0) {
        Abort("a kit call the kit refused (no handle of its own, a wrong argument)");
    }
}

void ForgetRefusals() { refusedCalls.store(0); }

}  // namespace fuzzkit

using fuzzkit::S;

extern "C" {

KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry*, uint32_t, KitEventTable* events,
                            const char*, uint32_t) {
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Fails one call only and isn't counted as a refusal, so the library may try again.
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
    // The thread gets its own copy of the table. It first waits for the lock held here, so no
    // handler runs before the driver handle is set.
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
        // Moved out so the join happens after the lock is released; OfferModules needs that lock
        // to finish.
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
    // Held for the whole transfer, so the script bytes of two concurrent transfers don't mix.
    std::lock_guard<std::mutex> lock(s.lock);
    s.lastModule = m;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Pipe and direction must agree; a read on the out pipe, for instance, is refused.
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

// Threads and locks are real, from the shared kit support.
KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg) {
    return fuzzkit::StatusOf(kitsupport::StartThread(thread, fn, arg));
}

// There is no status to return, so a null handle shows only in the refusal counter.
void KIT_CALL ThreadWait(void* thread) {
    if (thread == nullptr) {
        fuzzkit::Refused();
    }
    kitsupport::WaitThread(thread);
}

KitStatus KIT_CALL OsMutexCreate(void** mutex) {
    return fuzzkit::StatusOf(kitsupport::CreateLock(mutex));
}

KitStatus KIT_CALL OsMutexLock(void* mutex) {
    return fuzzkit::StatusOf(kitsupport::Lock(mutex));
}

KitStatus KIT_CALL OsMutexUnlock(void* mutex) {
    return fuzzkit::StatusOf(kitsupport::Unlock(mutex));
}

void KIT_CALL OsMutexClose(void* mutex) {
    if (mutex == nullptr) {
        fuzzkit::Refused();
    }
    kitsupport::CloseLock(mutex);
}

}  // extern "C"
