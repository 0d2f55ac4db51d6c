// Sample messages of version 1, as hosts sent them before overruns carried their ranges:
// readers still take them. The tool itself sends only the current version, so the tests
// build these bytes here, field by field as version 1 laid them out.
#ifndef QUELBRIN_TESTS_NET_SAMPLE_V1_H
#define QUELBRIN_TESTS_NET_SAMPLE_V1_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "sample_message.h"

namespace quelbrin_test {

struct Version1Loss {
    uint8_t causes = 0;   // LossCause bits
    uint8_t channels = 0; // where an overrun or ring loss was seen
    uint64_t overrun = 0; // frames counted per cause (0: not known)
    uint64_t ring = 0;
    uint64_t backlog = 0;
};

inline std::vector<uint8_t> EncodeVersion1(const quelbrin_net::SampleHeader& h,
                                           const Version1Loss& loss, const uint16_t* c0,
                                           const uint16_t* c1, std::size_t frames) {
    const std::size_t headerBytes = 80 + (h.host.size() + 7) / 8 * 8;
    const std::size_t channels = static_cast<std::size_t>(h.channels);
    std::vector<uint8_t> b(headerBytes + frames * channels * 2, 0);
    auto put = [&b](std::size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    uint64_t rateBits;
    std::memcpy(&rateBits, &h.rate, sizeof rateBits);
    std::memcpy(b.data(), "QBSM", 4);
    put(4, 1, 2);
    put(6, headerBytes, 2);
    b[8] = static_cast<uint8_t>(h.module);
    b[9] = static_cast<uint8_t>(h.channels);
    b[10] = quelbrin_net::SAMPLE_ENCODING_U16LE;
    b[11] = static_cast<uint8_t>(h.rateSource);
    b[12] = static_cast<uint8_t>(h.host.size());
    b[13] = loss.causes;
    b[14] = loss.channels;
    put(16, h.firstFrame, 8);
    put(24, frames, 4);
    put(32, rateBits, 8);
    put(40, loss.overrun, 8);
    put(48, loss.ring, 8);
    put(56, loss.backlog, 8);
    put(64, static_cast<uint64_t>(h.utcNs), 8);
    put(72, static_cast<uint64_t>(h.monotonicNs), 8);
    std::memcpy(b.data() + 80, h.host.data(), h.host.size());
    std::size_t at = headerBytes;
    for (std::size_t i = 0; i < frames; ++i) {
        put(at, c0[i], 2);
        at += 2;
        if (channels == 2) {
            put(at, c1[i], 2);
            at += 2;
        }
    }
    return b;
}

} // namespace quelbrin_test

#endif
