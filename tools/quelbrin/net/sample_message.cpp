#include "sample_message.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "subjects.h"

namespace quelbrin_net {
namespace {

// Offsets of the fixed header, as sample-message.schema.json lists them.
enum Offset : std::size_t {
    OFF_MAGIC = 0,
    OFF_VERSION = 4,
    OFF_HEADER_BYTES = 6,
    OFF_MODULE = 8,
    OFF_CHANNELS = 9,
    OFF_ENCODING = 10,
    OFF_RATE_SOURCE = 11,
    OFF_HOST_BYTES = 12,
    OFF_LOSS_CAUSES = 13,
    OFF_LOSS_CHANNELS = 14,
    OFF_FIRST_FRAME = 16,
    OFF_FRAME_COUNT = 24,
    OFF_RATE = 32,
    OFF_LOST_OVERRUN = 40,
    OFF_LOST_RING = 48,
    OFF_LOST_BACKLOG = 56,
    OFF_UTC = 64,
    OFF_MONOTONIC = 72,
    OFF_HOST = SAMPLE_FIXED_HEADER_BYTES
};

void Put(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Get(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= uint64_t(at[i]) << (8 * i);
    }
    return value;
}

uint64_t DoubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double BitsDouble(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::size_t HeaderBytes(std::size_t hostBytes) {
    return SAMPLE_FIXED_HEADER_BYTES + (hostBytes + 7) / 8 * 8;
}

bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

} // namespace

const char* RateSourceKey(RateSource source) {
    switch (source) {
    case RateSource::Declared: return "declared";
    case RateSource::Kit: return "kit";
    case RateSource::Measured: return "measured";
    case RateSource::Unknown: break;
    }
    return "unknown";
}

std::vector<uint8_t> EncodeSampleMessage(const SampleHeader& header, const uint16_t* channel0,
                                         const uint16_t* channel1, std::size_t frames) {
    if (!ValidHostName(header.host)) {
        throw std::invalid_argument("host name '" + header.host +
                                    "' is not 1 to 64 letters, digits, '-' or '_'");
    }
    if (header.module < 0 || header.module > MODULE_ID_MAX) {
        throw std::invalid_argument("module ID outside 0 to 15");
    }
    if (header.channels != 1 && header.channels != 2) {
        throw std::invalid_argument("channels must be 1 or 2");
    }
    if (!std::isfinite(header.rate) || header.rate < 0) {
        throw std::invalid_argument("rate must be finite and not negative");
    }
    if (frames > SAMPLE_MAX_FRAMES) {
        throw std::invalid_argument("more frames than one message holds");
    }
    if ((header.loss.causes & ~LOSS_CAUSES) != 0 || (header.loss.channels & ~3u) != 0) {
        throw std::invalid_argument("unknown loss cause or channel");
    }
    const std::size_t headerBytes = HeaderBytes(header.host.size());
    const std::size_t channels = static_cast<std::size_t>(header.channels);
    std::vector<uint8_t> out(headerBytes + frames * channels * 2, 0);
    uint8_t* p = out.data();
    std::memcpy(p + OFF_MAGIC, SAMPLE_MAGIC, sizeof SAMPLE_MAGIC);
    Put(p + OFF_VERSION, SAMPLE_VERSION, 2);
    Put(p + OFF_HEADER_BYTES, headerBytes, 2);
    p[OFF_MODULE] = static_cast<uint8_t>(header.module);
    p[OFF_CHANNELS] = static_cast<uint8_t>(header.channels);
    p[OFF_ENCODING] = SAMPLE_ENCODING_U16LE;
    p[OFF_RATE_SOURCE] = static_cast<uint8_t>(header.rateSource);
    p[OFF_HOST_BYTES] = static_cast<uint8_t>(header.host.size());
    p[OFF_LOSS_CAUSES] = header.loss.causes;
    p[OFF_LOSS_CHANNELS] = header.loss.channels;
    Put(p + OFF_FIRST_FRAME, header.firstFrame, 8);
    Put(p + OFF_FRAME_COUNT, frames, 4);
    Put(p + OFF_RATE, DoubleBits(header.rate), 8);
    Put(p + OFF_LOST_OVERRUN, header.loss.overrunFrames, 8);
    Put(p + OFF_LOST_RING, header.loss.ringFrames, 8);
    Put(p + OFF_LOST_BACKLOG, header.loss.backlogFrames, 8);
    Put(p + OFF_UTC, static_cast<uint64_t>(header.utcNs), 8);
    Put(p + OFF_MONOTONIC, static_cast<uint64_t>(header.monotonicNs), 8);
    std::memcpy(p + OFF_HOST, header.host.data(), header.host.size());
    uint8_t* w = p + headerBytes;
    for (std::size_t i = 0; i < frames; ++i) {
        Put(w, channel0[i], 2);
        w += 2;
        if (channels == 2) {
            Put(w, channel1[i], 2);
            w += 2;
        }
    }
    return out;
}

bool DecodeSampleMessage(const uint8_t* data, std::size_t size, SampleMessage& out,
                         std::string& error) {
    if (data == nullptr || size < SAMPLE_FIXED_HEADER_BYTES) {
        return Fail(error, "shorter than the " + std::to_string(SAMPLE_FIXED_HEADER_BYTES) +
                               "-byte header");
    }
    if (std::memcmp(data + OFF_MAGIC, SAMPLE_MAGIC, sizeof SAMPLE_MAGIC) != 0) {
        return Fail(error, "not a sample message (wrong magic)");
    }
    const uint64_t version = Get(data + OFF_VERSION, 2);
    if (version != SAMPLE_VERSION) {
        return Fail(error, "sample message version " + std::to_string(version) +
                               " (this program reads version 1)");
    }
    const std::size_t headerBytes = Get(data + OFF_HEADER_BYTES, 2);
    const std::size_t hostBytes = data[OFF_HOST_BYTES];
    if (headerBytes < SAMPLE_FIXED_HEADER_BYTES + hostBytes || headerBytes > size) {
        return Fail(error, "header length " + std::to_string(headerBytes) +
                               " does not fit the host name and the message");
    }
    SampleHeader& h = out.header;
    h.host.assign(reinterpret_cast<const char*>(data + OFF_HOST), hostBytes);
    if (!ValidHostName(h.host)) {
        return Fail(error, "host name is not 1 to 64 letters, digits, '-' or '_'");
    }
    h.module = data[OFF_MODULE];
    if (h.module > MODULE_ID_MAX) {
        return Fail(error, "module ID " + std::to_string(h.module) + " outside 0 to 15");
    }
    h.channels = data[OFF_CHANNELS];
    if (h.channels != 1 && h.channels != 2) {
        return Fail(error, "channels " + std::to_string(h.channels) + " (1 or 2)");
    }
    if (data[OFF_ENCODING] != SAMPLE_ENCODING_U16LE) {
        return Fail(error, "unknown encoding " + std::to_string(data[OFF_ENCODING]));
    }
    if (data[OFF_RATE_SOURCE] > static_cast<uint8_t>(RateSource::Measured)) {
        return Fail(error, "unknown rate source " + std::to_string(data[OFF_RATE_SOURCE]));
    }
    h.rateSource = static_cast<RateSource>(data[OFF_RATE_SOURCE]);
    h.rate = BitsDouble(Get(data + OFF_RATE, 8));
    if (!std::isfinite(h.rate) || h.rate < 0) {
        return Fail(error, "rate is not a finite, non-negative number");
    }
    SampleLoss& loss = h.loss;
    loss.causes = data[OFF_LOSS_CAUSES];
    loss.channels = data[OFF_LOSS_CHANNELS];
    loss.overrunFrames = Get(data + OFF_LOST_OVERRUN, 8);
    loss.ringFrames = Get(data + OFF_LOST_RING, 8);
    loss.backlogFrames = Get(data + OFF_LOST_BACKLOG, 8);
    if ((loss.causes & ~LOSS_CAUSES) != 0) {
        return Fail(error, "unknown loss cause");
    }
    if ((loss.channels >> h.channels) != 0) {
        return Fail(error, "loss on a channel the message does not carry");
    }
    if ((loss.overrunFrames != 0 && !(loss.causes & LOSS_MODULE_OVERRUN)) ||
        (loss.ringFrames != 0 && !(loss.causes & LOSS_LIBRARY_RING)) ||
        ((loss.backlogFrames != 0) != ((loss.causes & LOSS_PUBLISHING_BACKLOG) != 0))) {
        return Fail(error, "lost frames counted without their cause");
    }
    h.firstFrame = Get(data + OFF_FIRST_FRAME, 8);
    const uint64_t frames = Get(data + OFF_FRAME_COUNT, 4);
    if (h.firstFrame > UINT64_MAX - frames) {
        return Fail(error, "frame indices run past the largest index");
    }
    const uint64_t frameBytes = frames * 2 * static_cast<uint64_t>(h.channels);
    if (frameBytes != size - headerBytes) {
        return Fail(error, std::to_string(frames) + " frames need " +
                               std::to_string(frameBytes) + " bytes, the message has " +
                               std::to_string(size - headerBytes));
    }
    h.utcNs = static_cast<int64_t>(Get(data + OFF_UTC, 8));
    h.monotonicNs = static_cast<int64_t>(Get(data + OFF_MONOTONIC, 8));
    out.samples[0].resize(frames);
    out.samples[1].resize(h.channels == 2 ? frames : 0);
    const uint8_t* r = data + headerBytes;
    for (uint64_t i = 0; i < frames; ++i) {
        out.samples[0][i] = static_cast<uint16_t>(Get(r, 2));
        r += 2;
        if (h.channels == 2) {
            out.samples[1][i] = static_cast<uint16_t>(Get(r, 2));
            r += 2;
        }
    }
    return true;
}

} // namespace quelbrin_net
