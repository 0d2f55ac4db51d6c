// The sample message: one block of one module's frames as a host publishes it on
// quelbrin.HOST.ID.samples. A fixed little-endian header, the host name, then the frames
// interleaved as 16-bit little-endian words (channel 0 first). The layout, field by field,
// is in tools/quelbrin/sample-message.schema.json, beside the capture metadata's schema.
//
// Frame indices count every frame the host's drain handed on, so frames the host dropped
// from its publishing queue still take their indices: the gap between one message's end and
// the next one's first frame is exactly the backlog loss that next message reports.
#ifndef QUELBRIN_TOOL_NET_SAMPLE_MESSAGE_H
#define QUELBRIN_TOOL_NET_SAMPLE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelbrin_net {

constexpr char SAMPLE_MAGIC[4] = {'Q', 'B', 'S', 'M'};
// Version 2 carries each overrun's range of frames; version 1 messages are still read.
constexpr uint16_t SAMPLE_VERSION = 2;
constexpr uint16_t SAMPLE_VERSION_1 = 1;
constexpr std::size_t SAMPLE_FIXED_HEADER_BYTES = 144;
constexpr std::size_t SAMPLE_FIXED_HEADER_BYTES_V1 = 80;
constexpr uint8_t SAMPLE_ENCODING_U16LE = 1;
// Blocks larger than this are published as several messages, so that each stays well
// below a broker's usual largest payload (1 MiB).
constexpr std::size_t SAMPLE_MAX_FRAMES = 65536;

// Where the rate in the header came from, as the capture metadata names it.
enum class RateSource : uint8_t { Unknown = 0, Declared = 1, Kit = 2, Measured = 3 };
const char* RateSourceKey(RateSource source); // "unknown", "declared", "kit", "measured"

// Frames lost, by cause. Module overrun and library ring losses are the host's overrun
// events, each a range of the host's frame indices on one channel; backlog losses are the
// host's own drops from its publishing queue just before the message's first frame, and
// always counted.
enum LossCause : uint8_t {
    LOSS_MODULE_OVERRUN = 1,
    LOSS_LIBRARY_RING = 2,
    LOSS_PUBLISHING_BACKLOG = 4
};
constexpr uint8_t LOSS_CAUSES = LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING | LOSS_PUBLISHING_BACKLOG;
constexpr uint8_t LOSS_OVERRUN_CAUSES = LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING;

// One channel's overrun as the host placed it, in the host's frame indices: every frame
// before `frame` is whole, and the missing samples lie just before a frame no later than
// `lastFrame`. A version 1 message knows no range: its overrun is read as one at the
// message's first frame.
struct OverrunRange {
    uint8_t causes = 0;             // LOSS_MODULE_OVERRUN and/or LOSS_LIBRARY_RING; 0: none
    bool laterUndetectable = false; // later refusals on the channel cannot be seen
    uint64_t frame = 0;
    uint64_t lastFrame = 0;
    uint64_t samples = 0;           // how many, where the host counted them (0: not known)

    bool Any() const { return causes != 0; }
};

struct SampleLoss {
    uint8_t causes = 0;      // LossCause bits: those of the ranges, and backlog
    uint8_t channels = 0;    // bit 0 channel 0, bit 1 channel 1: the channels with a range
    OverrunRange overrun[2]; // by channel
    uint64_t backlogFrames = 0;

    bool Any() const { return causes != 0; }
};

struct SampleHeader {
    std::string host;
    int module = 0;
    int channels = 2;          // 1: channel 0 only
    uint64_t firstFrame = 0;
    RateSource rateSource = RateSource::Unknown;
    double rate = 0;           // frames per second; 0 while not known
    SampleLoss loss;
    int64_t utcNs = 0;         // the host's UTC of the first frame, ns since 1970
    int64_t monotonicNs = 0;   // the host's monotonic clock at the first frame, ns
};

struct SampleMessage {
    SampleHeader header;
    std::vector<uint16_t> samples[2]; // [1] empty with one channel

    std::size_t Frames() const { return samples[0].size(); }
};

// The message for `frames` frames; `channel1` is ignored with one channel. Throws
// std::invalid_argument for a header that cannot be sent (a host name that is not one
// subject token, a module outside 0 to 15, a rate that is not finite, too many frames, a
// loss whose causes, channels and ranges do not agree). `loss.causes` and `loss.channels`
// are written as the ranges and the backlog count say.
std::vector<uint8_t> EncodeSampleMessage(const SampleHeader& header, const uint16_t* channel0,
                                         const uint16_t* channel1, std::size_t frames);

// Reads a message from anyone on the network, of version 2 or 1: every length and field is
// checked against the bytes received before it is used. On failure returns false, leaves
// `out` unspecified and says in `error` what is wrong.
bool DecodeSampleMessage(const uint8_t* data, std::size_t size, SampleMessage& out,
                         std::string& error);

} // namespace quelbrin_net

#endif
