// A USB kit for fuzzing: the ten kit calls, with real threads and locks, and modules whose
// answers come from the fuzzer's input. Commands named scripted take their transfer
// statuses, lengths and response bytes from the input; every other command gets the
// answer of a well-behaved module. Once the input is used up, scripted transfers fail,
// so that whatever loop reads them comes to an end.
//
// The kit also keeps what an oracle needs: what each module's attach returned, the last
// exchange of each command, and every whole sample it served, per channel.
#ifndef QUELBRIN_FUZZ_KIT_H
#define QUELBRIN_FUZZ_KIT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"

namespace fuzzkit {

constexpr int MAX_MODULES = 8;
constexpr uint32_t STATUS_ERROR = 0x20000001u;

// One request and its response as the kit carried them.
struct Exchange {
    uint64_t seq = 0;        // counts every request written to the module
    bool happened = false;
    uint8_t command = 0;
    bool writeOk = false;
    bool readOk = false;
    uint32_t asked = 0;      // bytes the read asked for
    uint32_t reported = 0;   // bytes the kit said it moved (may exceed asked)
    uint8_t bytes[16] = {};  // what landed in the buffer, from its start
};

struct ModuleRecord {
    uint8_t reportedId = 0;     // what the well-behaved module answers to the ID query
    bool offered = false;
    int32_t attachResult = -1;  // what the library's attach handler returned
    bool detached = false;      // the kit told the library it left
    bool idAnswered = false;    // the ID query's write and read both succeeded
    uint32_t idMoved = 0;       // bytes of the ID response that landed
    uint8_t idByte = 0;         // byte 1 of the ID response, when it landed
    // Block reads: whole samples served per channel, and reads that failed.
    std::vector<uint16_t> served[2];
    int blockRequests[2] = {0, 0};
    int failedBlockReads[2] = {0, 0};
    int tornBlockReads[2] = {0, 0};  // reads that ended in half a sample
    // A block request that asked for other than the last status counts allowed.
    int badBlockRequests = 0;
    int32_t lastCounts[2] = {-1, -1};
    bool countsKnown = false;
};

// Prepares the kit for one input: `modules` modules (1..MAX_MODULES) with the given IDs,
// scripted commands given by `scripted` (a command code per entry), a budget of scripted
// transfers (0: no limit) after which they all fail.
void Begin(const uint8_t* data, size_t size, int modules, const uint8_t* ids,
           const std::vector<uint8_t>& scripted, int budget);
// The kit's script, for the target's own choices before the library runs.
Script& Input();
// Detaches after attach: module i is reported gone once every module was offered.
void DetachAfterAttach(int module);
// Fails the next WDU_Init, or the nth OsMutexCreate from now (1 = the next).
void FailInit();
void FailMutexCreate(int nth);
// Changes which commands are scripted from now on.
void SetScripted(const std::vector<uint8_t>& scripted);

// Waits until the kit's event thread has offered every module (and sent its detaches).
void WaitOffered();
// Waits until every thread started with ThreadStart has returned from its function.
void WaitThreadsReturned();

ModuleRecord Record(int module);
Exchange LastExchange(int module);
// The module whose device handle this is, or -1.
int ModuleOf(void* device);
// The module the last transfer went to, or -1.
int LastModule();

int LiveMutexes();
int LiveThreads();  // started and not yet waited for

// Ends the input; aborts when a kit lock or thread was left behind, or when the library
// made a kit call that the kit refused.
void End();
// Forgets the refused calls so far (for tests that make such calls on purpose).
void ForgetRefusals();

}  // namespace fuzzkit

#endif
