#include "protocol.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define QUELBRIN_DECODE_X86 1
#include <immintrin.h>
// 64-bit Windows cannot realign the stack to 32 bytes, so a spilled AVX register could
// fault there; that build stays with 16-byte vectors.
#if !defined(_WIN64)
#define QUELBRIN_DECODE_AVX2 1
#endif
#endif

namespace quelbrin {

Result PipeWrite(DeviceSlot& slot, uint8_t* buffer, int32_t length) {
    uint32_t written = 0;
    uint8_t setup[8] = {};  // the data pipes do not use the setup packet's contents
    const KitStatus status =
        WDU_Transfer(slot.device.load(std::memory_order_acquire), PIPE_OUT, 0, 0, buffer,
                     static_cast<uint32_t>(length), &written, setup, TRANSFER_TIMEOUT_MS);
    if (status != KIT_STATUS_SUCCESS) {
        return ERR_TRANSFER;
    }
    return written == static_cast<uint32_t>(length) ? ERR_NONE : ERR_TRANSFER;
}

Result PipeRead(DeviceSlot& slot, uint8_t* buffer, int32_t length, int32_t* received) {
    uint32_t got = 0;
    uint8_t setup[8] = {};
    const KitStatus status =
        WDU_Transfer(slot.device.load(std::memory_order_acquire), PIPE_IN, 1, 0, buffer,
                     static_cast<uint32_t>(length), &got, setup, TRANSFER_TIMEOUT_MS);
    if (status != KIT_STATUS_SUCCESS) {
        return ERR_TRANSFER;
    }
    // A kit that reports more than it was asked for cannot have put it in the buffer.
    if (got > static_cast<uint32_t>(length)) {
        got = static_cast<uint32_t>(length);
    }
    *received = static_cast<int32_t>(got);
    return ERR_NONE;
}

Result Transact(DeviceSlot& slot, uint8_t* buffer, int32_t requestLength, int32_t* responseLength) {
    slot.deviceLock.Lock();
    if (PipeWrite(slot, buffer, requestLength) != ERR_NONE) {
        slot.deviceLock.Unlock();
        return ERR_TRANSFER;
    }
    int32_t received = 0;
    if (PipeRead(slot, buffer, *responseLength, &received) != ERR_NONE) {
        slot.deviceLock.Unlock();
        return ERR_TRANSFER;
    }
    slot.deviceLock.Unlock();
    *responseLength = received;
    return ERR_NONE;
}

Result QueryId(DeviceSlot& slot, uint8_t* id) {
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdIdRead};
    if (PipeWrite(slot, buffer, int32_t(RequestLength(CmdIdRead))) != ERR_NONE) {
        return ERR_TRANSFER;
    }
    const int32_t expected = int32_t(ResponseLength(CmdIdRead));
    int32_t received = 0;
    // Without byte 1 there is no ID, only what the request left in the buffer.
    if (PipeRead(slot, buffer, expected, &received) != ERR_NONE || received < expected) {
        return ERR_TRANSFER;
    }
    *id = buffer[1];
    return ERR_NONE;
}

Result QueryStatus(DeviceSlot& slot, uint8_t* flags, int32_t* count0, int32_t* count1) {
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdStatus};
    int32_t length = STATUS_RESPONSE_LENGTH;
    if (Transact(slot, buffer, int32_t(RequestLength(CmdStatus)), &length) != ERR_NONE ||
        length < STATUS_RESPONSE_LENGTH) {
        return ERR_TRANSFER;
    }
    *flags = buffer[STATUS_FLAGS];
    *count0 = static_cast<int32_t>(Get24(buffer + STATUS_COUNT0));
    *count1 = static_cast<int32_t>(Get24(buffer + STATUS_COUNT1));
    return ERR_NONE;
}

// --- sample decode ------------------------------------------------------------------------
//
// A block of 50,000 samples goes through here at every read, so the vector variants turn
// whole registers of big-endian pairs into 32-bit values: a byte shuffle (or shifts) swaps
// each pair and widens it with zeros. Each variant is compiled for its own instruction set
// through a target attribute and picked at run time, so one binary runs everywhere, the
// 32-bit Windows DLL included. Loads and stores are unaligned, and a loop never reads past
// the 2n bytes it is given: the last few samples go through the portable loop.

namespace {

void DecodePortable(const uint8_t* wire, int32_t n, int32_t* samples) {
    for (int32_t i = 0; i < n; ++i) {
        samples[i] = (static_cast<int32_t>(wire[2 * i]) << 8) | wire[2 * i + 1];
    }
}

}  // namespace

#ifdef QUELBRIN_DECODE_X86
namespace {

__attribute__((target("sse2"))) void DecodeSse2(const uint8_t* wire, int32_t n,
                                                int32_t* samples) {
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 2 * i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_unpacklo_epi16(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i + 4), _mm_unpackhi_epi16(v, zero));
    }
    DecodePortable(wire + 2 * i, n - i, samples + i);
}

// Byte k of a result picks byte k of the mask's value from the source; 0x80 gives zero.
// Pair j (bytes 2j, 2j+1) becomes the 32-bit value with bytes 2j+1, 2j, 0, 0.
#define QUELBRIN_PAIRS_TO_WORDS(j)                                                        \
    (2 * (j) + 1), (2 * (j)), -128, -128, (2 * (j) + 3), (2 * (j) + 2), -128, -128,       \
        (2 * (j) + 5), (2 * (j) + 4), -128, -128, (2 * (j) + 7), (2 * (j) + 6), -128, -128

__attribute__((target("ssse3"))) void DecodeSsse3(const uint8_t* wire, int32_t n,
                                                  int32_t* samples) {
    const __m128i low = _mm_setr_epi8(QUELBRIN_PAIRS_TO_WORDS(0));
    const __m128i high = _mm_setr_epi8(QUELBRIN_PAIRS_TO_WORDS(4));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_shuffle_epi8(v, low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i + 4), _mm_shuffle_epi8(v, high));
    }
    DecodePortable(wire + 2 * i, n - i, samples + i);
}

#ifdef QUELBRIN_DECODE_AVX2
// Eight samples (16 bytes) are loaded into both halves of a register; one in-lane shuffle
// then makes the first four of them in the low half and the last four in the high half.
__attribute__((target("avx2"))) void DecodeAvx2(const uint8_t* wire, int32_t n,
                                                int32_t* samples) {
    const __m256i pairs =
        _mm256_setr_epi8(QUELBRIN_PAIRS_TO_WORDS(0), QUELBRIN_PAIRS_TO_WORDS(4));
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 2 * i)));
        const __m256i b = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(wire + 2 * i + 16)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + i), _mm256_shuffle_epi8(a, pairs));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + i + 8),
                            _mm256_shuffle_epi8(b, pairs));
    }
    DecodeSsse3(wire + 2 * i, n - i, samples + i);
}
#endif

#undef QUELBRIN_PAIRS_TO_WORDS

}  // namespace
#endif

namespace {

const DecodeVariant* Variants(int32_t* count) {
#ifdef QUELBRIN_DECODE_X86
    __builtin_cpu_init();
    static const DecodeVariant variants[] = {
        {"portable", DecodePortable, true},
        {"sse2", DecodeSse2, __builtin_cpu_supports("sse2") != 0},
        {"ssse3", DecodeSsse3, __builtin_cpu_supports("ssse3") != 0},
#ifdef QUELBRIN_DECODE_AVX2
        {"avx2", DecodeAvx2, __builtin_cpu_supports("avx2") != 0},
#endif
    };
#else
    static const DecodeVariant variants[] = {{"portable", DecodePortable, true}};
#endif
    *count = static_cast<int32_t>(sizeof variants / sizeof variants[0]);
    return variants;
}

const DecodeVariant& Chosen() {
    static const DecodeVariant& chosen = [] () -> const DecodeVariant& {
        int32_t count = 0;
        const DecodeVariant* variants = Variants(&count);
        int32_t best = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (variants[i].usable) {
                best = i;
            }
        }
        return variants[best];
    }();
    return chosen;
}

}  // namespace

int32_t DecodeVariants(const DecodeVariant** variants) {
    int32_t count = 0;
    *variants = Variants(&count);
    return count;
}

const char* DecodeInUse() { return Chosen().name; }

void DecodeSamples(const uint8_t* wire, int32_t n, int32_t* samples) {
    Chosen().decode(wire, n, samples);
}

Result ReceiveBlock(DeviceSlot& slot, uint8_t channel, int32_t* count, uint8_t* wire,
                    bool* torn) {
    const int32_t n = *count;
    wire[0] = CmdDataRead;
    Put24(wire + DATA_READ_COUNT, static_cast<uint32_t>(n));
    wire[DATA_READ_CHANNEL] = channel;
    slot.deviceLock.Lock();
    if (PipeWrite(slot, wire, int32_t(RequestLength(CmdDataRead))) != ERR_NONE) {
        slot.deviceLock.Unlock();
        return ERR_TRANSFER;
    }
    int32_t received = 0;
    if (PipeRead(slot, wire, 2 * n, &received) != ERR_NONE) {
        slot.deviceLock.Unlock();
        return ERR_TRANSFER;
    }
    slot.deviceLock.Unlock();
    *count = received / 2;
    if (torn != nullptr) {
        *torn = (received & 1) != 0;
    }
    return ERR_NONE;
}

Result ReadBlock(DeviceSlot& slot, uint8_t channel, int32_t* samples, int32_t* count,
                 uint8_t* wire, bool* torn) {
    int32_t got = *count;
    if (ReceiveBlock(slot, channel, &got, wire, torn) != ERR_NONE) {
        return ERR_TRANSFER;
    }
    DecodeSamples(wire, got, samples);
    *count = got;
    return ERR_NONE;
}

}  // namespace quelbrin
