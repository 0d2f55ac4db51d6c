// The module emulation: what a well-behaved module answers, and what the script makes a
// scripted transfer do. Records what the oracle needs as it goes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_kit_state.h"

namespace fuzzkit {

// The encoding only: what a well-behaved module answers is this kit's own.
using namespace quelbrin::wire;

namespace {

// 2 * MAX_BLOCK bytes and a margin for the offsets, the same in every run.
const uint8_t* SampleBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(2 * MAX_BLOCK + 4096);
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
    if (s.budget > 0) {
        --s.budget;
    }
    return true;
}

// The answer of a well-behaved module to a short command.
uint32_t GoodResponse(State& s, int m, uint8_t command, uint8_t* buffer, uint32_t length) {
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

}  // namespace

KitStatus Write(State& s, int m, const uint8_t* buffer, uint32_t length, uint32_t* moved) {
    const uint8_t command = length > 0 ? buffer[0] : 0;
    Exchange& x = s.last[m];
    const uint64_t seq = x.seq + 1;
    x = Exchange{};
    x.seq = seq;
    x.happened = true;
    x.command = command;
    s.pendingCommand[m] = command;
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
            ++r.badBlockRequests;
        }
    }
    bool exhausted = false;
    KitStatus status = KIT_STATUS_SUCCESS;
    *moved = length;
    if (Scripted(s, command, &exhausted)) {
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
    x.writeOk = status == KIT_STATUS_SUCCESS && *moved == length;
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
            switch ((c >> 2) & 3) {
                case 1: {
                    const uint8_t k = s.script.Byte();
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
            landed = std::min(moved, length);
            *reported = moved;
            if (block) {
                // Blocks are large: their bytes come from a fixed random table, at an
                // offset the script picks.
                const uint32_t offset = ((uint32_t(s.script.Byte()) << 4) | (c >> 4)) % 4096;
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
    std::memcpy(x.bytes, buffer, std::min<uint32_t>(landed, sizeof x.bytes));

    if (command == CmdIdRead) {
        r.idAnswered = x.writeOk && x.readOk;
        r.idMoved = landed;
        r.idByte = landed >= 2 ? buffer[1] : 0;
    } else if (command == CmdStatus) {
        // Counts the worker will act on: only a status response it can read whole.
        r.countsKnown = x.writeOk && x.readOk && landed >= ResponseLength(CmdStatus);
        if (r.countsKnown) {
            r.lastCounts[0] = static_cast<int32_t>(Get24(buffer + STATUS_COUNT0));
            r.lastCounts[1] = static_cast<int32_t>(Get24(buffer + STATUS_COUNT1));
        }
    } else if (block) {
        const int channel = s.pendingChannel[m] & 1;
        if (!x.readOk) {
            ++r.failedBlockReads[channel];
        } else {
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
            detach = s.detachAfter[i] && s.record[i].attachResult != 0;
        }
        if (detach) {
            events.detach(&s.device[i], events.userData);
            std::lock_guard<std::mutex> lock(s.lock);
            s.record[i].detached = true;
        }
    }
    std::lock_guard<std::mutex> lock(s.lock);
    s.offered = true;
    s.changed.notify_all();
}

}  // namespace fuzzkit
