/*
 * Turns a header and up to two channels of samples into one little-endian byte message, and such
 * bytes back into a message. Encoding writes only the current version and throws on bad arguments;
 * decoding reads versions 1 and 2, returns false and leaves the reason in `error`. Decoding learns
 * the version first, since that fixes the header's length, then checks the header, the loss record
 * and the total size before it copies samples. Both directions put a version 2 loss through
 * LossFault, while DecodeLossV1 rewrites a version 1 loss as ranges, so callers handle one form.
 * Calls share no state.
 */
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
    OFF_RESERVED_15 = 15,
    OFF_FIRST_FRAME = 16,
    OFF_FRAME_COUNT = 24,
    OFF_RESERVED_28 = 28,
    OFF_RATE = 32,
    OFF_LOST_OVERRUN_V1 = 40, // version 2: reserved, with OFF_LOST_RING_V1
    OFF_LOST_RING_V1 = 48,
    // Read the same way in both versions, unlike the two counts before it.
    OFF_LOST_BACKLOG = 56,
    OFF_UTC = 64,
    OFF_MONOTONIC = 72,
    // Two ranges of 32 bytes, so they take bytes 80 to 143. A version 1 header has no such field,
    // so these offsets may be read only once the version is known.
    OFF_OVERRUN = 80,         // version 2: one range per channel
    OFF_HOST = SAMPLE_FIXED_HEADER_BYTES
};

// A channel's overrun range, from OFF_OVERRUN + channel x RANGE_BYTES.
constexpr std::size_t RANGE_BYTES = 32;
// Offsets within one range, not within the message; the last count ends at byte 32, which is
// RANGE_BYTES.
enum RangeOffset : std::size_t {
    RANGE_CAUSES = 0,
    RANGE_FLAGS = 1,
    RANGE_RESERVED = 2, // six bytes
    RANGE_FRAME = 8,
    RANGE_LAST_FRAME = 16,
    RANGE_SAMPLES = 24
};
// The only flag bit in use; the decoder refuses a range with another bit set.
constexpr uint8_t RANGE_LATER_UNDETECTABLE = 1;

// Writes the low `bytes` bytes, lowest first, whatever the machine's byte order: 0x1234 in 2 bytes
// becomes 34 12. Higher bits are dropped silently, so the caller must know that the value fits.
void Put(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The inverse of Put, for at most 8 bytes; the caller has checked that they lie within the
// message.
uint64_t Get(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // Widened before the shift: a byte promoted to int could not be shifted by 32 or more.
        value |= uint64_t(at[i]) << (8 * i);
    }
    return value;
}

// Copies the bits, as reading a double through an integer pointer would be undefined. Put then
// fixes the byte order.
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

// Rounds the host name's room up to a multiple of 8, so a name of 5 letters takes 8 bytes and one
// of 9 takes 16. With a fixed part that is itself a multiple of 8, the samples start on one too.
std::size_t HeaderBytes(std::size_t fixedBytes, std::size_t hostBytes) {
    return fixedBytes + (hostBytes + 7) / 8 * 8;
}

// Returns false so that a failed check can set its reason and leave in one statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

bool Zero(const uint8_t* at, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

// What is wrong with a loss for a message of `channels` channels; empty when nothing. The
// causes and channels bytes must say what the ranges and the backlog count say, so that a
// reader of either learns the same.
std::string LossFault(const SampleLoss& loss, int channels) {
    if ((loss.causes & ~LOSS_CAUSES) != 0) {
        return "unknown loss cause";
    }
    // Bit c stands for channel c. With one channel, a channels byte of 2 leaves 1 after the shift
    // and is refused; 1 leaves 0 and passes.
    if ((loss.channels >> channels) != 0) {
        return "loss on a channel the message does not carry";
    }
    uint8_t rangeCauses = 0;
    // Both ranges are checked even for a one-channel message: its channel 1 bit is known to be 0
    // by now, so a range with a cause there is refused as a disagreement.
    for (int c = 0; c < 2; ++c) {
        const OverrunRange& r = loss.overrun[c];
        if ((r.causes & ~LOSS_OVERRUN_CAUSES) != 0) {
            return "unknown overrun cause on channel " + std::to_string(c);
        }
        if (((loss.channels >> c) & 1) != (r.Any() ? 1 : 0)) {
            return "loss channels and channel " + std::to_string(c) + "'s range disagree";
        }
        // A range without a cause must be entirely 0, or a reader that looks at the causes would
        // miss what the other fields say.
        if (!r.Any() && (r.laterUndetectable || r.frame != 0 || r.lastFrame != 0 ||
                         r.samples != 0)) {
            return "a range without its cause on channel " + std::to_string(c);
        }
        // Equal ends are allowed: the last frame belongs to the range, so that is a range of one
        // frame.
        if (r.frame > r.lastFrame) {
            return "channel " + std::to_string(c) + "'s range ends before it begins";
        }
        rangeCauses |= r.causes;
    }
    // The message's overrun causes must be the union of the ranges' causes: an overrun on channel
    // 0 and a full ring on channel 1 need both bits. The backlog bit is left out here, as it
    // belongs to no channel.
    if ((loss.causes & LOSS_OVERRUN_CAUSES) != rangeCauses) {
        return "loss causes and the ranges' causes disagree";
    }
    // Holds both ways: a count needs its cause, and the cause needs a count above 0.
    if ((loss.backlogFrames != 0) != ((loss.causes & LOSS_PUBLISHING_BACKLOG) != 0)) {
        return "lost frames counted without their cause";
    }
    return {};
}

// Version 1 knew no ranges: an overrun or ring loss was flagged per channel, counted per
// cause, and said to lie before the message's first frame.
bool DecodeLossV1(const uint8_t* data, SampleHeader& h, std::string& error) {
    SampleLoss& loss = h.loss;
    const uint64_t overrun = Get(data + OFF_LOST_OVERRUN_V1, 8);
    const uint64_t ring = Get(data + OFF_LOST_RING_V1, 8);
    if ((loss.causes & ~LOSS_CAUSES) != 0) {
        return Fail(error, "unknown loss cause");
    }
    if ((loss.channels >> h.channels) != 0) {
        return Fail(error, "loss on a channel the message does not carry");
    }
    const uint8_t seen = loss.causes & LOSS_OVERRUN_CAUSES;
    // An overrun or ring count needs its cause, but the cause may stand with a count of 0. The
    // backlog is stricter and needs both or neither.
    if ((overrun != 0 && !(seen & LOSS_MODULE_OVERRUN)) ||
        (ring != 0 && !(seen & LOSS_LIBRARY_RING)) ||
        ((loss.backlogFrames != 0) != ((loss.causes & LOSS_PUBLISHING_BACKLOG) != 0))) {
        return Fail(error, "lost frames counted without their cause");
    }
    if ((seen != 0) != (loss.channels != 0)) {
        return Fail(error, "an overrun without its channel, or a channel without its cause");
    }
    for (int c = 0; c < 2; ++c) {
        if (((loss.channels >> c) & 1) == 0) {
            continue;
        }
        // As version 1 readers took it: the ring's when the ring was full, on every channel
        // flagged, and the flag stays set on the host until its next start.
        OverrunRange& r = loss.overrun[c];
        // One cause per range. With both causes flagged, counts of 5 overrun and 7 ring, and first
        // frame 1000, each flagged channel gets the ring cause, frames 1000 to 1000 and 7 samples;
        // the 5 is not carried over.
        r.causes = (seen & LOSS_LIBRARY_RING) ? LOSS_LIBRARY_RING : LOSS_MODULE_OVERRUN;
        r.laterUndetectable = true;
        r.frame = r.lastFrame = h.firstFrame;
        r.samples = r.causes == LOSS_LIBRARY_RING ? ring : overrun;
    }
    // Rebuilt from the ranges, since an overrun bit set beside the ring's was dropped above. This
    // keeps the rule LossFault checks for version 2, which is not run on this path.
    loss.causes = static_cast<uint8_t>((loss.causes & LOSS_PUBLISHING_BACKLOG) |
                                       loss.overrun[0].causes | loss.overrun[1].causes);
    return true;
}

} // namespace

// Without a default case, a compiler that warns about unhandled enumerators can point out a new
// one. A value outside the enum also gives "unknown".
const char* RateSourceKey(RateSource source) {
    switch (source) {
    case RateSource::Declared: return "declared";
    case RateSource::Kit: return "kit";
    case RateSource::Measured: return "measured";
    case RateSource::Unknown: break;
    }
    return "unknown";
}

// `channel0` must hold `frames` samples; `channel1` is read only when the header says 2 channels,
// and may be null otherwise. All checks come before the buffer is made, so a throw leaves nothing
// half written.
std::vector<uint8_t> EncodeSampleMessage(const SampleHeader& header, const uint16_t* channel0,
                                         const uint16_t* channel1, std::size_t frames) {
    // The limit of 64 characters also lets the name's length fit its single byte.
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
    // The decoder refuses such a rate as well, so a message built here does not fail there for it.
    if (!std::isfinite(header.rate) || header.rate < 0) {
        throw std::invalid_argument("rate must be finite and not negative");
    }
    if (frames > SAMPLE_MAX_FRAMES) {
        throw std::invalid_argument("more frames than one message holds");
    }
    const std::string lossFault = LossFault(header.loss, header.channels);
    if (!lossFault.empty()) {
        throw std::invalid_argument(lossFault);
    }
    const std::size_t headerBytes = HeaderBytes(SAMPLE_FIXED_HEADER_BYTES, header.host.size());
    const std::size_t channels = static_cast<std::size_t>(header.channels);
    // Filled with 0, which the reserved bytes and the padding after the host name rely on: they
    // are not written below, and the decoder refuses a reserved byte that is not 0. Ten frames of
    // 2 channels add 40 bytes to the header.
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
    Put(p + OFF_LOST_BACKLOG, header.loss.backlogFrames, 8);
    Put(p + OFF_UTC, static_cast<uint64_t>(header.utcNs), 8);
    Put(p + OFF_MONOTONIC, static_cast<uint64_t>(header.monotonicNs), 8);
    for (int c = 0; c < 2; ++c) {
        const OverrunRange& r = header.loss.overrun[c];
        uint8_t* at = p + OFF_OVERRUN + RANGE_BYTES * static_cast<std::size_t>(c);
        at[RANGE_CAUSES] = r.causes;
        at[RANGE_FLAGS] = r.laterUndetectable ? RANGE_LATER_UNDETECTABLE : 0;
        Put(at + RANGE_FRAME, r.frame, 8);
        Put(at + RANGE_LAST_FRAME, r.lastFrame, 8);
        Put(at + RANGE_SAMPLES, r.samples, 8);
    }
    std::memcpy(p + OFF_HOST, header.host.data(), header.host.size());
    uint8_t* w = p + headerBytes;
    // Samples are interleaved by frame: channel 0 then channel 1 of frame 0, then both of frame 1.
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

// `out` is filled as the checks go on, so after false its header may be partly new while its
// samples are still the old ones; use it only after true.
bool DecodeSampleMessage(const uint8_t* data, std::size_t size, SampleMessage& out,
                         std::string& error) {
    // The version first: a version 1 header is shorter than this one.
    if (data == nullptr || size < OFF_HEADER_BYTES) {
        return Fail(error, "shorter than a sample message's header");
    }
    if (std::memcmp(data + OFF_MAGIC, SAMPLE_MAGIC, sizeof SAMPLE_MAGIC) != 0) {
        return Fail(error, "not a sample message (wrong magic)");
    }
    const uint64_t version = Get(data + OFF_VERSION, 2);
    if (version != SAMPLE_VERSION && version != SAMPLE_VERSION_1) {
        return Fail(error, "sample message version " + std::to_string(version) +
                               " (this program reads versions 1 and 2)");
    }
    const bool v1 = version == SAMPLE_VERSION_1;
    const std::size_t fixedBytes = v1 ? SAMPLE_FIXED_HEADER_BYTES_V1 : SAMPLE_FIXED_HEADER_BYTES;
    if (size < fixedBytes) {
        return Fail(error, "shorter than the " + std::to_string(fixedBytes) + "-byte header of version " +
                               std::to_string(version));
    }
    const std::size_t headerBytes = Get(data + OFF_HEADER_BYTES, 2);
    const std::size_t hostBytes = data[OFF_HOST_BYTES];
    // Guards the read of the name below and keeps `size - headerBytes` from wrapping later. A
    // header longer than needed is accepted, because the samples are found by this length and not
    // by a computed one.
    if (headerBytes < fixedBytes + hostBytes || headerBytes > size) {
        return Fail(error, "header length " + std::to_string(headerBytes) +
                               " does not fit the host name and the message");
    }
    SampleHeader& h = out.header;
    h.host.assign(reinterpret_cast<const char*>(data + fixedBytes), hostBytes);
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
    // Checked before the cast, so that no number above the last enumerator gets into the enum.
    if (data[OFF_RATE_SOURCE] > static_cast<uint8_t>(RateSource::Measured)) {
        return Fail(error, "unknown rate source " + std::to_string(data[OFF_RATE_SOURCE]));
    }
    h.rateSource = static_cast<RateSource>(data[OFF_RATE_SOURCE]);
    h.rate = BitsDouble(Get(data + OFF_RATE, 8));
    if (!std::isfinite(h.rate) || h.rate < 0) {
        return Fail(error, "rate is not a finite, non-negative number");
    }
    h.firstFrame = Get(data + OFF_FIRST_FRAME, 8);
    const uint64_t frames = Get(data + OFF_FRAME_COUNT, 4);
    // Makes sure that first frame plus frame count, the index after the last frame, cannot wrap
    // round to a small number.
    if (h.firstFrame > UINT64_MAX - frames) {
        return Fail(error, "frame indices run past the largest index");
    }
    SampleLoss& loss = h.loss;
    // Cleared first, as `out` may be reused and DecodeLossV1 fills only the ranges of flagged
    // channels.
    loss = SampleLoss{};
    loss.causes = data[OFF_LOSS_CAUSES];
    loss.channels = data[OFF_LOSS_CHANNELS];
    loss.backlogFrames = Get(data + OFF_LOST_BACKLOG, 8);
    if (v1) {
        if (!DecodeLossV1(data, h, error)) {
            return false;
        }
    } else {
        // Version 2 only: in version 1 the 16 bytes from offset 40 hold the overrun and ring
        // counts.
        if (!Zero(data + OFF_RESERVED_15, 1) || !Zero(data + OFF_RESERVED_28, 4) ||
            !Zero(data + OFF_LOST_OVERRUN_V1, 16)) {
            return Fail(error, "a reserved header byte is not 0");
        }
        for (int c = 0; c < 2; ++c) {
            const uint8_t* at = data + OFF_OVERRUN + RANGE_BYTES * static_cast<std::size_t>(c);
            OverrunRange& r = loss.overrun[c];
            if (!Zero(at + RANGE_RESERVED, RANGE_FRAME - RANGE_RESERVED)) {
                return Fail(error, "a reserved byte of channel " + std::to_string(c) +
                                       "'s range is not 0");
            }
            if ((at[RANGE_FLAGS] & ~RANGE_LATER_UNDETECTABLE) != 0) {
                return Fail(error, "unknown range flag on channel " + std::to_string(c));
            }
            r.causes = at[RANGE_CAUSES];
            r.laterUndetectable = (at[RANGE_FLAGS] & RANGE_LATER_UNDETECTABLE) != 0;
            r.frame = Get(at + RANGE_FRAME, 8);
            r.lastFrame = Get(at + RANGE_LAST_FRAME, 8);
            r.samples = Get(at + RANGE_SAMPLES, 8);
        }
        const std::string fault = LossFault(loss, h.channels);
        if (!fault.empty()) {
            return Fail(error, fault);
        }
    }
    // Cannot overflow: the count comes from 4 bytes and is multiplied by at most 4.
    const uint64_t frameBytes = frames * 2 * static_cast<uint64_t>(h.channels);
    // Must match exactly, so neither a cut message nor trailing bytes pass. Coming before the
    // resize, it also bounds the memory by what really arrived, whatever count the header claims.
    if (frameBytes != size - headerBytes) {
        return Fail(error, std::to_string(frames) + " frames need " +
                               std::to_string(frameBytes) + " bytes, the message has " +
                               std::to_string(size - headerBytes));
    }
    h.utcNs = static_cast<int64_t>(Get(data + OFF_UTC, 8));
    h.monotonicNs = static_cast<int64_t>(Get(data + OFF_MONOTONIC, 8));
    out.samples[0].resize(frames);
    // Emptied for one channel, so a reused message keeps no samples of an earlier one.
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
