// An input's setup and what the oracle reads back (fuzz_kit.h), and the checks that end
// an input: nothing of the kit left behind, no call the kit had to refuse.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "fuzz_kit_state.h"

namespace fuzzkit {
namespace {

// Atomic because Refused() adds to it without the state lock. Begin() does not reset it: a count
// lasts until End() consumes it or ForgetRefusals() drops it.
std::atomic<int> refusedCalls{0};

}  // namespace

// Allocated once and never deleted, so the state and its lock outlive static destructors and
// device addresses stay fixed.
State& S() {
    static State* state = new State;
    return *state;
}

void Abort(const char* what) {
    std::fprintf(stderr, "fuzz kit: %s\n", what);
    std::abort();
}

void Refused() { refusedCalls.fetch_add(1); }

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
    // Zero and negative budgets are both stored as -1; a positive one such as 24 is kept.
    s.budget = budget > 0 ? budget : -1;
    // Clamped before the loop because the ID lookup there takes a remainder by this count; 0 would
    // divide by zero.
    s.modules = std::clamp(modules, 1, MAX_MODULES);
    for (int i = 0; i < MAX_MODULES; ++i) {
        s.device[i].index = i;
        s.record[i] = ModuleRecord{};
        // IDs repeat over all slots: with two modules and IDs 5 and 9, slots 0 to 3 get 5, 9, 5,
        // 9. A non-null array needs one entry per module after clamping.
        s.record[i].reportedId = ids ? ids[i % s.modules] : 0;
        s.last[i] = Exchange{};
        s.pendingCommand[i] = 0;
        s.pendingChannel[i] = 0;
        s.detachAfter[i] = false;
    }
    s.lastModule = -1;
    s.failInit = false;
    kitsupport::ClearFailures();
    s.offered = false;
}

Script& Input() { return S().script; }

// Call after Begin(), which clears this flag for every slot.
void DetachAfterAttach(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    S().detachAfter[module % MAX_MODULES] = true;
}

void FailInit() {
    std::lock_guard<std::mutex> lock(S().lock);
    S().failInit = true;
}

void FailMutexCreate(int nth) { kitsupport::FailLockCreate(nth); }

// Replaces the whole set instead of adding to it, so an empty list leaves no command scripted.
void SetScripted(const std::vector<uint8_t>& scripted) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    std::fill(std::begin(s.scripted), std::end(s.scripted), false);
    for (uint8_t c : scripted) {
        s.scripted[c] = true;
    }
}

void WaitOffered() {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.lock);
    // The predicate is tested before sleeping, so an offer made earlier is not missed. There is no
    // time limit.
    s.changed.wait(lock, [&] { return s.offered; });
}

void WaitThreadsReturned() { kitsupport::WaitThreadsReturned(); }

// Returns a copy made under the lock, so the caller can inspect it unlocked.
ModuleRecord Record(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().record[module % MAX_MODULES];
}

Exchange LastExchange(int module) {
    std::lock_guard<std::mutex> lock(S().lock);
    return S().last[module % MAX_MODULES];
}

// Compares addresses only, so it needs no lock; a pointer to anything else, null included, gives
// -1.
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
    // Exchange reads and zeroes in one step, so the next input starts from no refusals.
    if (refusedCalls.exchange(0) != 0) {
        Abort("a kit call the kit refused (no handle of its own, a wrong argument)");
    }
}

void ForgetRefusals() { refusedCalls.store(0); }

}  // namespace fuzzkit
