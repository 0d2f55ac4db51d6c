// The device command protocol: one request written on the OUT pipe, one response read on
// the IN pipe, and the operations built on that exchange.
#ifndef QUELBRIN_PROTOCOL_PROTOCOL_H
#define QUELBRIN_PROTOCOL_PROTOCOL_H

#include <cstdint>

#include "kit_wire.h"
#include "library.h"

namespace quelbrin {

// Pipes, command codes, lengths and status bits: the encoding every emulation shares.
using namespace wire;

// One buffer holds every request and every short response.
constexpr int32_t EXCHANGE_BUFFER_SIZE = int32_t(MAX_REQUEST_LENGTH);
static_assert(MAX_SHORT_RESPONSE_LENGTH <= MAX_REQUEST_LENGTH);
constexpr int32_t STATUS_RESPONSE_LENGTH = int32_t(ResponseLength(CmdStatus));

// Bytes a block read of n samples needs beyond the samples: the request shares the buffer.
constexpr int32_t BLOCK_BUFFER_EXTRA = 10;
inline int32_t BlockBufferSize(int32_t samples) { return 2 * samples + BLOCK_BUFFER_EXTRA; }

// One transfer each: ERR_NONE, or ERR_TRANSFER when the kit failed it (or, for a write,
// moved less than all). PipeRead never reports more bytes than were asked for.
Result PipeWrite(DeviceSlot& slot, uint8_t* buffer, int32_t length);
Result PipeRead(DeviceSlot& slot, uint8_t* buffer, int32_t length, int32_t* received);

// One request and its response under the slot's deviceLock; *responseLength goes in as
// the length asked for and comes back as the length received (only on success).
Result Transact(DeviceSlot& slot, uint8_t* buffer, int32_t requestLength, int32_t* responseLength);

// The module's reported ID, without a lock (the module has no slot yet): ERR_NONE, or
// ERR_TRANSFER when either transfer failed or the response lacks the ID byte.
Result QueryId(DeviceSlot& slot, uint8_t* id);

// Status flags and the samples waiting on each channel; outputs only on success.
Result QueryStatus(DeviceSlot& slot, uint8_t* flags, int32_t* count0, int32_t* count1);

// Reads up to *count samples (at most 0xFFFFFF) of one channel into samples, through a
// caller-owned wire buffer of at least BlockBufferSize(*count) bytes. On success *count
// becomes the number of whole samples received; on failure nothing changes. A response
// that ends in half a sample drops that byte, and *torn (when given) tells of it: the
// module handed over a sample that never arrives whole.
Result ReadBlock(DeviceSlot& slot, uint8_t channel, int32_t* samples, int32_t* count,
                 uint8_t* wire, bool* torn = nullptr);

// ReadBlock without the decode: the samples stay in wire as 16-bit big-endian values,
// for the caller to decode where they belong (the worker: straight into its ring). The
// count and torn as ReadBlock's; nothing changes on failure.
Result ReceiveBlock(DeviceSlot& slot, uint8_t channel, int32_t* count, uint8_t* wire,
                    bool* torn = nullptr);

// Decodes n 16-bit big-endian values into 0..65535, with the fastest variant this
// processor runs (chosen once, at the first call). Neither pointer needs any alignment.
void DecodeSamples(const uint8_t* wire, int32_t n, int32_t* samples);

// The decode variants of this build, for tests and benchmarks. Every variant gives exactly
// the same result; `usable` says whether this processor runs it.
using DecodeFunction = void (*)(const uint8_t* wire, int32_t n, int32_t* samples);
struct DecodeVariant {
    const char* name;
    DecodeFunction decode;
    bool usable;
};
// The variants, slowest first; the portable loop is the first and always usable.
int32_t DecodeVariants(const DecodeVariant** variants);
// The name of the variant DecodeSamples uses.
const char* DecodeInUse();

}  // namespace quelbrin

#endif
