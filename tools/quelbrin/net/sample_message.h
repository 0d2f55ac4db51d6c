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
constexpr uint16_t SAMPLE_VERSION = 1;
constexpr std::size_t SAMPLE_FIXED_HEADER_BYTES = 80;
constexpr uint8_t SAMPLE_ENCODING_U16LE = 1;
// Blocks larger than this are published as several messages, so that each stays well
// below a broker's usual largest payload (1 MiB).
constexpr std::size_t SAMPLE_MAX_FRAMES = 65536;

// Where the rate in the header came from, as the capture metadata names it.
enum class RateSource : uint8_t { Unknown = 0, Declared = 1, Kit = 2, Measured = 3 };
const char* RateSourceKey(RateSource source); // "unknown", "declared", "kit", "measured"

// Frames lost just before the message's first frame, by cause. Module overrun and library
// ring losses are seen as flags; their count is given where the host knows it (0: not known).
// Backlog losses are the host's own drops from its publishing queue and always counted.
enum LossCause : uint8_t {
    LOSS_MODULE_OVERRUN = 1,
    LOSS_LIBRARY_RING = 2,
    LOSS_PUBLISHING_BACKLOG = 4
};
constexpr uint8_t LOSS_CAUSES = LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING | LOSS_PUBLISHING_BACKLOG;

struct SampleLoss {
    uint8_t causes = 0;      // LossCause bits
    uint8_t channels = 0;    // bit 0 channel 0, bit 1 channel 1: where overrun or ring losses were seen
    uint64_t overrunFrames = 0;
    uint64_t ringFrames = 0;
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
// subject token, a module outside 0 to 15, a rate that is not finite, too many frames).
std::vector<uint8_t> EncodeSampleMessage(const SampleHeader& header, const uint16_t* channel0,
                                         const uint16_t* channel1, std::size_t frames);

// Reads a message from anyone on the network: every length and field is checked against the
// bytes received before it is used. On failure returns false, leaves `out` unspecified and
// says in `error` what is wrong.
bool DecodeSampleMessage(const uint8_t* data, std::size_t size, SampleMessage& out,
                         std::string& error);

} // namespace quelbrin_net

#endif
