// The sample message: what is encoded comes back field for field, the bytes sit where the
// documented layout says, a version 1 message is still read, and hostile bytes are refused
// with a reason, never read past.
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample_message.h"
#include "sample_v1.h"

namespace quelbrin_net {
namespace {

// A header that the encoder accepts, with a value other than zero in nearly all its fields, so
// that a field dropped or swapped on the way shows up. The tests copy it and change what they
// need; a change must keep the loss fields in agreement with each other, or EncodeSampleMessage
// throws before the test reaches its own point.
SampleHeader TwoChannelHeader() {
    SampleHeader h;
    // Seven bytes, so the name needs one byte of padding to fill a multiple of 8, and the header
    // becomes 144 + 8 = 152 bytes.
    h.host = "rig-a_2";
    h.module = 13;
    h.channels = 2;
    // Eight different bytes, so a reversed, shifted or truncated field cannot read back as the
    // same number.
    h.firstFrame = 0x0102030405060708ull;
    h.rateSource = RateSource::Measured;
    h.rate = 1000000.5;
    h.loss.causes = LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING | LOSS_PUBLISHING_BACKLOG;
    // A bit mask with bit 0 for channel 0 and bit 1 for channel 1, so 3 names both. It has to
    // match the two ranges below, because a range whose channel bit is clear is refused.
    h.loss.channels = 3;
    // Channel 0's count not known, its range ahead of the message; channel 1's behind it.
    h.loss.overrun[0] = {LOSS_MODULE_OVERRUN, true, 0x0102030405060800ull,
                         0x0102030405070000ull, 0};
    h.loss.overrun[1] = {LOSS_LIBRARY_RING, false, 17, 17, 9};
    h.loss.backlogFrames = 4096;
    h.utcNs = 1798200000123456789;
    h.monotonicNs = -5; // the monotonic clock's zero is the host's own
    return h;
}

// Encodes `frames` frames of a pattern that the tests can recompute from the index alone. Channel
// 0 climbs by 3 from 0x8001 and channel 1 falls by 1 from 0xFFFF, both modulo 65536, so exchanged
// channels or a shifted frame give other values. Frame 2, for example, holds 0x8007 and 0xFFFD.
// Both arrays are passed even when the header names one channel.
std::vector<uint8_t> Encode(const SampleHeader& h, std::size_t frames) {
    std::vector<uint16_t> c0(frames), c1(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        c0[i] = static_cast<uint16_t>(i * 3 + 0x8001);
        c1[i] = static_cast<uint16_t>(0xFFFF - i);
    }
    return EncodeSampleMessage(h, c0.data(), c1.data(), frames);
}

// Sends each header through the encoder and the decoder and compares field by field, so a failure
// names the field. The cases cover the limits too: the longest host name, a message without frames
// and the largest block allowed.
TEST(SampleMessage, DecodesWhatWasEncoded) {
    SampleHeader one = TwoChannelHeader();
    one.channels = 1;
    // The losses are cleared before channel 0's are set: channel 1's range left in place would
    // make the encoder refuse a header that carries one channel.
    one.loss = {};
    one.loss.causes = LOSS_LIBRARY_RING;
    one.loss.channels = 1;
    one.loss.overrun[0] = {LOSS_LIBRARY_RING, true, 5, 40, 77};
    SampleHeader longHost = TwoChannelHeader();
    // The longest name accepted; EncoderRefusesWhatCannotBeSent shows that 65 bytes are refused.
    longHost.host = std::string(64, 'h');
    longHost.loss = {};
    struct Case {
        const char* name;
        SampleHeader header;
        std::size_t frames;
    } cases[] = {{"two channels", TwoChannelHeader(), 5},
                 {"one channel, ring loss", one, 3},
                 {"64-byte host, no frames", longHost, 0},
                 {"largest block", TwoChannelHeader(), SAMPLE_MAX_FRAMES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Encode(c.header, c.frames);
        // The header is padded to a multiple of 8 and a sample takes two bytes, so the size stays
        // even whatever the host name's length.
        EXPECT_EQ(bytes.size() % 2, 0u);
        SampleMessage m;
        std::string error;
        ASSERT_TRUE(DecodeSampleMessage(bytes.data(), bytes.size(), m, error)) << error;
        const SampleHeader& h = m.header;
        EXPECT_EQ(h.host, c.header.host);
        EXPECT_EQ(h.module, c.header.module);
        EXPECT_EQ(h.channels, c.header.channels);
        EXPECT_EQ(h.firstFrame, c.header.firstFrame);
        EXPECT_EQ(h.rateSource, c.header.rateSource);
        // Exact comparison is right for this double: the rate travels as its 64 bits, with no
        // rounding on the way.
        EXPECT_EQ(h.rate, c.header.rate);
        EXPECT_EQ(h.loss.causes, c.header.loss.causes);
        EXPECT_EQ(h.loss.channels, c.header.loss.channels);
        for (int ch = 0; ch < 2; ++ch) {
            const OverrunRange &got = h.loss.overrun[ch], &sent = c.header.loss.overrun[ch];
            EXPECT_EQ(got.causes, sent.causes) << ch;
            EXPECT_EQ(got.laterUndetectable, sent.laterUndetectable) << ch;
            EXPECT_EQ(got.frame, sent.frame) << ch;
            EXPECT_EQ(got.lastFrame, sent.lastFrame) << ch;
            EXPECT_EQ(got.samples, sent.samples) << ch;
        }
        EXPECT_EQ(h.loss.backlogFrames, c.header.loss.backlogFrames);
        EXPECT_EQ(h.utcNs, c.header.utcNs);
        EXPECT_EQ(h.monotonicNs, c.header.monotonicNs);
        // These two are assertions because the loop below indexes both vectors by the case's frame
        // count. With one channel the second vector must come back empty, although Encode supplied
        // samples for it.
        ASSERT_EQ(m.Frames(), c.frames);
        ASSERT_EQ(m.samples[1].size(), c.header.channels == 2 ? c.frames : 0u);
        for (std::size_t i = 0; i < c.frames; ++i) {
            // An assertion rather than an expectation, so a shifted block stops at its first bad
            // frame instead of printing a failure for each one.
            ASSERT_EQ(m.samples[0][i], static_cast<uint16_t>(i * 3 + 0x8001)) << i;
            if (c.header.channels == 2) {
                ASSERT_EQ(m.samples[1][i], static_cast<uint16_t>(0xFFFF - i)) << i;
            }
        }
    }
}

// The documented layout is the one the encoder writes: every field read back at its
// documented offset and width holds what was encoded.
TEST(SampleMessage, LayoutIsTheDocumentedOne) {
    // Reads the schema file that documents the layout and uses its offsets and types to pick the
    // encoded bytes apart. Encoder and document are thus held against each other without the
    // decoder, which could share a mistake with the encoder.
    std::ifstream in(QUELBRIN_SAMPLE_SCHEMA);
    ASSERT_TRUE(in) << QUELBRIN_SAMPLE_SCHEMA;
    nlohmann::json schema = nlohmann::json::parse(in);
    EXPECT_EQ(schema["schema"], "quelbrin-sample-message/" + std::to_string(SAMPLE_VERSION));

    SampleHeader h = TwoChannelHeader();
    std::vector<uint8_t> bytes = Encode(h, 2);
    uint64_t rateBits;
    // The schema loop compares each number as an unsigned integer, so the rate is taken as its bit
    // pattern. Signed times are cast for the same reason: -5 becomes 0xFFFFFFFFFFFFFFFB.
    std::memcpy(&rateBits, &h.rate, 8);
    const std::size_t headerBytes = 144 + 8; // "rig-a_2" padded to 8
    const OverrunRange* r = h.loss.overrun;
    // Expected values by the schema's field names. A field added to the schema header needs an
    // entry here, or the lookup below stops the test. magic and host have none, since they are
    // compared as text.
    std::map<std::string, uint64_t> expected = {
        {"version", SAMPLE_VERSION}, {"header_bytes", headerBytes}, {"module", 13},
        {"channels", 2}, {"encoding", 1}, {"rate_source", 3}, {"host_bytes", 7},
        {"loss_causes", 7}, {"loss_channels", 3}, {"first_frame", h.firstFrame},
        {"frame_count", 2}, {"rate", rateBits}, {"lost_backlog", 4096},
        {"utc_ns", static_cast<uint64_t>(h.utcNs)},
        {"monotonic_ns", static_cast<uint64_t>(h.monotonicNs)}, {"reserved", 0},
        {"ch0_overrun_causes", 1}, {"ch0_overrun_flags", 1}, {"ch0_overrun_frame", r[0].frame},
        {"ch0_overrun_last_frame", r[0].lastFrame}, {"ch0_overrun_samples", 0},
        {"ch1_overrun_causes", 2}, {"ch1_overrun_flags", 0}, {"ch1_overrun_frame", 17},
        {"ch1_overrun_last_frame", 17}, {"ch1_overrun_samples", 9}};
    std::size_t reserved = 0;
    // Width in bytes of each schema type. A type not listed fails the test, as its width would be
    // unknown.
    const std::map<std::string, int> widths = {{"u8", 1}, {"u16", 2}, {"u32", 4},
                                               {"u64", 8}, {"i64", 8}, {"f64", 8}};
    std::size_t checked = 0;
    for (const auto& field : schema["header"]) {
        const std::string name = field["name"];
        const std::string type = field["type"];
        const std::size_t offset = field["offset"];
        SCOPED_TRACE(name);
        if (name == "magic") {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[offset]), 4),
                      field["value"].get<std::string>());
        } else if (name == "host") {
            // Compares the seven bytes of the name without the padding byte after it.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[offset]), 7), h.host);
        } else {
            ASSERT_TRUE(widths.count(type)) << type;
            // Must come before expected[name] below: operator[] would insert a zero for an unknown
            // name, which could match the bytes and would change the size counted at the end.
            ASSERT_TRUE(expected.count(name));
            uint64_t value = 0;
            for (int i = 0; i < widths.at(type); ++i) {
                // Builds the number from its lowest byte up: header_bytes is stored as 0x98 0x00
                // and gives 0x98 = 152. The cast widens the byte before the shift, which reaches
                // 56 bits for the 8-byte types.
                value |= uint64_t(bytes[offset + i]) << (8 * i);
            }
            EXPECT_EQ(value, expected[name]);
            // Where the schema itself fixes a field's value, the encoder must write that value
            // too.
            if (field.contains("value")) {
                EXPECT_EQ(value, field["value"].get<uint64_t>());
            }
            reserved += name == "reserved" ? 1 : 0;
        }
        ++checked;
    }
    // Reserved fields share one entry: offsets 15, 28, 40, 48 and two in each range.
    EXPECT_EQ(reserved, 8u);
    // Shows that the schema left no expected field out: 26 entries, less the one shared by the
    // reserved fields, plus those 8 fields, plus magic and host, make 35.
    EXPECT_EQ(checked, expected.size() - 1 + reserved + 2);
    // The first frame's channel 0 sample right after the header, little-endian.
    EXPECT_EQ(bytes[headerBytes], 0x01);
    EXPECT_EQ(bytes[headerBytes + 1], 0x80);
    // Two frames of two channels at two bytes each: 152 + 8 = 160 bytes, with nothing after the
    // samples.
    EXPECT_EQ(bytes.size(), headerBytes + 2 * 2 * 2);
}

// Overwrites `bytes` bytes from offset `at` with the value, lowest byte first, as the message
// stores its numbers: Set(b, 4, 3, 2) writes 03 00. It does not grow the vector, so the whole
// field must lie inside it.
void Set(std::vector<uint8_t>& b, std::size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

TEST(SampleMessage, RefusesMalformedMessages) {
    // Each case spoils one thing of a valid two-channel message of 4 frames with host
    // "rig-a_2" (header 152 bytes) and an overrun on channel 0: its range at 80, channel
    // 1's at 112.
    using Spoil = std::function<void(std::vector<uint8_t>&)>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Returns a spoiler that writes the rate's bit pattern at offset 32. The rate is captured by
    // value because the returned lambda is called long after setRate has returned.
    auto setRate = [](double rate) {
        return [rate](std::vector<uint8_t>& b) {
            uint64_t bits;
            std::memcpy(&bits, &rate, 8);
            Set(b, 32, bits, 8);
        };
    };
    // `error` is a part of the reason that the decoder must give. Some numbers sit just beyond a
    // limit: a header length of 148 is less than 144 + 7 = 151 for the name, and four frames
    // starting at UINT64_MAX - 2 would need an index one past UINT64_MAX. A case that changes one
    // field of a related pair, such as a cause and its range, expects the disagreement to be
    // reported.
    struct Case {
        const char* name;
        Spoil spoil;
        const char* error;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "shorter"},
        {"header cut short", [](auto& b) { b.resize(143); }, "144-byte header"},
        {"wrong magic", [](auto& b) { b[0] = 'X'; }, "magic"},
        {"unknown version", [](auto& b) { Set(b, 4, 3, 2); }, "version 3"},
        {"version 0", [](auto& b) { Set(b, 4, 0, 2); }, "version 0"},
        {"header shorter than the host", [](auto& b) { Set(b, 6, 148, 2); }, "header length"},
        {"header of version 1's length", [](auto& b) { Set(b, 6, 88, 2); }, "header length"},
        {"header past the end", [](auto& b) { Set(b, 6, 0xFFFF, 2); }, "header length"},
        {"host longer than the header", [](auto& b) { b[12] = 200; }, "header length"},
        {"empty host", [](auto& b) { b[12] = 0; }, "host name"},
        {"host with a subject dot", [](auto& b) { b[147] = '.'; }, "host name"},
        {"host with a wildcard", [](auto& b) { b[144] = '*'; }, "host name"},
        {"module 16", [](auto& b) { b[8] = 16; }, "module ID 16"},
        {"no channels", [](auto& b) { b[9] = 0; }, "channels 0"},
        {"three channels", [](auto& b) { b[9] = 3; }, "channels 3"},
        {"unknown encoding", [](auto& b) { b[10] = 2; }, "encoding"},
        {"unknown rate source", [](auto& b) { b[11] = 4; }, "rate source"},
        {"NaN rate", setRate(nan), "rate"},
        {"infinite rate", setRate(std::numeric_limits<double>::infinity()), "rate"},
        {"negative rate", setRate(-1.0), "rate"},
        {"unknown loss cause", [](auto& b) { b[13] |= 8; }, "loss cause"},
        {"loss on a channel not carried", [](auto& b) { b[9] = 1; b[14] = 2; }, "channel"},
        {"a reserved byte set", [](auto& b) { b[15] = 1; }, "reserved"},
        {"version 1's overrun count", [](auto& b) { Set(b, 40, 1, 8); }, "reserved"},
        {"version 1's ring count", [](auto& b) { Set(b, 48, 9, 8); }, "reserved"},
        {"a range's reserved byte set", [](auto& b) { b[87] = 1; }, "reserved"},
        {"unknown range cause", [](auto& b) { b[80] = 4; }, "overrun cause"},
        {"unknown range flag", [](auto& b) { b[81] = 2; }, "range flag"},
        {"a range without its channel", [](auto& b) { b[14] = 0; }, "disagree"},
        {"a channel without its range", [](auto& b) { b[14] = 3; }, "disagree"},
        {"a range's cause not among the causes", [](auto& b) { b[80] = 3; }, "disagree"},
        {"a cause without its range", [](auto& b) { b[13] |= LOSS_LIBRARY_RING; }, "disagree"},
        {"an empty range with a frame", [](auto& b) { Set(b, 128, 1, 8); }, "without its cause"},
        {"an empty range with a flag", [](auto& b) { b[113] = 1; }, "without its cause"},
        {"a range ending before it begins", [](auto& b) { Set(b, 96, 2, 8); }, "ends before"},
        {"backlog cause without a count", [](auto& b) { b[13] |= LOSS_PUBLISHING_BACKLOG; },
         "without"},
        {"backlog count without its cause", [](auto& b) { Set(b, 56, 3, 8); }, "without"},
        {"more frames than bytes", [](auto& b) { Set(b, 24, 0xFFFFFFFF, 4); }, "frames need"},
        {"one byte missing", [](auto& b) { b.pop_back(); }, "frames need"},
        {"one byte extra", [](auto& b) { b.push_back(0); }, "frames need"},
        {"one channel with two channels' bytes", [](auto& b) { b[9] = 1; }, "frames need"},
        {"indices past the largest", [](auto& b) { Set(b, 16, UINT64_MAX - 2, 8); },
         "largest index"},
    };
    SampleHeader h = TwoChannelHeader();
    // Leaves channel 1's range empty, which the cases that put a frame or a flag into an empty
    // range depend on. Channel 0's range runs from frame 3 to 9, so writing 2 as its last frame
    // makes it end before it begins.
    h.loss = {};
    h.loss.causes = LOSS_MODULE_OVERRUN;
    h.loss.channels = 1;
    h.loss.overrun[0] = {LOSS_MODULE_OVERRUN, true, 3, 9, 0};
    const std::vector<uint8_t> valid = Encode(h, 4);
    SampleMessage m;
    std::string error;
    // The message must decode before it is spoiled; otherwise the refusals below would prove
    // nothing about the spoiled field.
    ASSERT_TRUE(DecodeSampleMessage(valid.data(), valid.size(), m, error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = valid;
        c.spoil(bytes);
        error.clear();
        // A copy of exactly its size, so that AddressSanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        // The empty case passes a null pointer with size 0, which the decoder must refuse like any
        // other message that is too short.
        EXPECT_FALSE(DecodeSampleMessage(bytes.empty() ? nullptr : exact.get(), bytes.size(), m,
                                         error));
        // Checking the reason as well as the refusal shows that the intended check caught the
        // damage, not another one that happened to fail first.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Builds a version 1 message with the same sample pattern as Encode. The losses come from `loss`,
// since that version stores counts for the whole message rather than a range per channel; losses
// left in `h` do not show up in the result.
std::vector<uint8_t> Version1(const SampleHeader& h, const quelbrin_test::Version1Loss& loss,
                              std::size_t frames) {
    std::vector<uint16_t> c0(frames), c1(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        c0[i] = static_cast<uint16_t>(i * 3 + 0x8001);
        c1[i] = static_cast<uint16_t>(0xFFFF - i);
    }
    return quelbrin_test::EncodeVersion1(h, loss, c0.data(), c1.data(), frames);
}

// A version 1 message knows no ranges: each flagged channel's loss is read as one at the
// message's first frame, of the ring when the ring was full, later losses not detectable.
TEST(SampleMessage, ReadsVersion1AsOneFrameRanges) {
    SampleHeader h = TwoChannelHeader();
    // Not zero, so a range placed at the message's first frame can be told from an empty range,
    // whose frames are 0.
    h.firstFrame = 5000;
    // `causes` and `samples` are what each channel's range should hold after decoding. In the last
    // case channel mask 3 flags both channels and the counts are 7 for the overrun and 5 for the
    // ring; the ring takes precedence, so both ranges carry the ring's cause and 5 samples. In the
    // case before it, mask 2 leaves channel 0 empty and gives channel 1 the 6 samples.
    struct Case {
        const char* name;
        quelbrin_test::Version1Loss loss;
        uint8_t causes[2];
        uint64_t samples[2];
    } cases[] = {
        {"none", {}, {0, 0}, {0, 0}},
        {"backlog only", {LOSS_PUBLISHING_BACKLOG, 0, 0, 0, 12}, {0, 0}, {0, 0}},
        {"overrun on channel 1, counted",
         {LOSS_MODULE_OVERRUN, 2, 6, 0, 0}, {0, LOSS_MODULE_OVERRUN}, {0, 6}},
        {"ring and overrun on both, with backlog",
         {LOSS_MODULE_OVERRUN | LOSS_LIBRARY_RING | LOSS_PUBLISHING_BACKLOG, 3, 7, 5, 20},
         {LOSS_LIBRARY_RING, LOSS_LIBRARY_RING}, {5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Version1(h, c.loss, 3);
        SampleMessage m;
        std::string error;
        ASSERT_TRUE(DecodeSampleMessage(bytes.data(), bytes.size(), m, error)) << error;
        EXPECT_EQ(m.header.host, h.host);
        EXPECT_EQ(m.header.firstFrame, 5000u);
        EXPECT_EQ(m.header.rate, h.rate);
        EXPECT_EQ(m.header.utcNs, h.utcNs);
        ASSERT_EQ(m.Frames(), 3u);
        EXPECT_EQ(m.samples[0][2], 0x8007);
        EXPECT_EQ(m.samples[1][2], 0xFFFD);
        EXPECT_EQ(m.header.loss.backlogFrames, c.loss.backlog);
        EXPECT_EQ(m.header.loss.channels, c.loss.channels);
        for (int ch = 0; ch < 2; ++ch) {
            const OverrunRange& r = m.header.loss.overrun[ch];
            EXPECT_EQ(r.causes, c.causes[ch]) << ch;
            EXPECT_EQ(r.samples, c.samples[ch]) << ch;
            // A range with a loss must carry the flag and an empty one must not, so the expected
            // value is simply whether the range holds anything.
            EXPECT_EQ(r.laterUndetectable, r.Any()) << ch;
            EXPECT_EQ(r.frame, r.Any() ? 5000u : 0u) << ch;
            EXPECT_EQ(r.lastFrame, r.frame) << ch;
        }
    }
    // What version 1 refused it still refuses, by its own layout.
    const quelbrin_test::Version1Loss overrun{LOSS_MODULE_OVERRUN, 1, 0, 0, 0};
    // Offsets here follow version 1's layout: byte 48 begins the ring count, which version 2 keeps
    // reserved. A header length of 84 is too short for 80 + 7 = 87.
    struct Bad {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        const char* error;
    } bad[] = {
        {"cut inside its 80-byte header", [](auto& b) { b.resize(79); }, "80-byte header"},
        {"header shorter than the host", [](auto& b) { b[6] = 84; }, "header length"},
        {"ring count without its cause", [](auto& b) { b[48] = 1; }, "without"},
        {"an overrun on no channel", [](auto& b) { b[14] = 0; }, "channel"},
        {"a channel with no overrun", [](auto& b) { b[13] = 0; }, "channel"},
        {"loss on a channel not carried", [](auto& b) { b[9] = 1; b[14] = 2; }, "channel"},
        {"one byte missing", [](auto& b) { b.pop_back(); }, "frames need"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = Version1(h, overrun, 3);
        c.spoil(bytes);
        // The block ends with the message's last byte, so after the cut to 79 bytes a sanitizer
        // build reports a read at offset 79.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        SampleMessage m;
        std::string error;
        EXPECT_FALSE(DecodeSampleMessage(exact.get(), bytes.size(), m, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Every cut of a valid message is refused, and random damage is either refused or read
// within its bytes (the sanitizer builds watch the reads), in either version.
TEST(SampleMessage, SurvivesCutsAndRandomDamage) {
    SampleHeader v1Header = TwoChannelHeader();
    v1Header.loss = {};
    // One message per version, each with 16 frames and so 64 bytes of samples, and each with
    // losses set so that damage can also break the agreement between the loss fields.
    const std::vector<uint8_t> messages[] = {
        Encode(TwoChannelHeader(), 16),
        Version1(v1Header, {LOSS_MODULE_OVERRUN | LOSS_PUBLISHING_BACKLOG, 3, 0, 0, 4096}, 16)};
    for (const std::vector<uint8_t>& valid : messages) {
        SampleMessage m;
        std::string error;
        ASSERT_TRUE(DecodeSampleMessage(valid.data(), valid.size(), m, error)) << error;
        // Tries each shorter length from 0 up. A cut among the samples leaves the header intact
        // and must still be refused, because the frame count then needs more bytes than there are.
        for (std::size_t size = 0; size < valid.size(); ++size) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[size + 1]);
            std::memcpy(cut.get(), valid.data(), size);
            EXPECT_FALSE(DecodeSampleMessage(cut.get(), size, m, error)) << size;
        }
        // The header's own length, padding included, from its two little-endian bytes at offset 6.
        const std::size_t headerBytes = valid[6] | valid[7] << 8;
        // A fixed seed: std::mt19937 yields the same sequence on every platform, so a failing
        // round can be repeated.
        std::mt19937 random(25);
        std::size_t accepted = 0;
        for (int round = 0; round < 20000; ++round) {
            std::vector<uint8_t> bytes = valid;
            // One to four header bytes are overwritten, by the round's number modulo 4. The
            // samples are spared because any 16-bit value is valid there. A new byte may equal the
            // old one, so a few rounds can leave the message unchanged and be accepted rightly.
            for (int flips = 1 + round % 4; flips > 0; --flips) {
                bytes[random() % headerBytes] = static_cast<uint8_t>(random());
            }
            if (DecodeSampleMessage(bytes.data(), bytes.size(), m, error)) {
                ++accepted;
                // An accepted message must account for its whole size. Undamaged, 16 frames * 2
                // bytes * 2 channels plus the header length give the total; the header length is
                // read from the damaged bytes, as the decoder saw it.
                EXPECT_EQ(m.Frames() * 2u * static_cast<std::size_t>(m.header.channels) +
                              (bytes[6] | bytes[7] << 8),
                          bytes.size());
                for (const OverrunRange& r : m.header.loss.overrun) {
                    // Holds for empty ranges too, where both frames are 0.
                    EXPECT_LE(r.frame, r.lastFrame);
                }
            }
        }
        EXPECT_LT(accepted, 20000u); // damage to checked fields was refused
    }
}

// The encoder applies the rules on its own side, so a sender learns of a bad header by an
// exception instead of publishing a message that receivers would refuse.
TEST(SampleMessage, EncoderRefusesWhatCannotBeSent) {
    // Each case breaks one rule of a valid header. Setting lastFrame to 16 puts it before channel
    // 1's first lost frame, 17. The last case leaves the header alone and asks for one frame more
    // than the largest block that DecodesWhatWasEncoded sends.
    struct Case {
        const char* name;
        std::function<void(SampleHeader&)> spoil;
        std::size_t frames;
    } cases[] = {
        {"host with a dot", [](SampleHeader& h) { h.host = "a.b"; }, 1},
        {"host too long", [](SampleHeader& h) { h.host = std::string(65, 'x'); }, 1},
        {"empty host", [](SampleHeader& h) { h.host.clear(); }, 1},
        {"module 16", [](SampleHeader& h) { h.module = 16; }, 1},
        {"module -1", [](SampleHeader& h) { h.module = -1; }, 1},
        {"three channels", [](SampleHeader& h) { h.channels = 3; }, 1},
        {"NaN rate", [](SampleHeader& h) { h.rate = std::nan(""); }, 1},
        {"unknown loss cause", [](SampleHeader& h) { h.loss.causes |= 0x10; }, 1},
        {"a range the causes do not name",
         [](SampleHeader& h) { h.loss.causes &= ~LOSS_LIBRARY_RING; }, 1},
        {"a range without its channel", [](SampleHeader& h) { h.loss.channels = 1; }, 1},
        {"a range ending before it begins",
         [](SampleHeader& h) { h.loss.overrun[1].lastFrame = 16; }, 1},
        {"a range on a channel not sent", [](SampleHeader& h) { h.channels = 1; }, 1},
        {"too many frames", [](SampleHeader&) {}, SAMPLE_MAX_FRAMES + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh header for each case, so that one case's damage cannot cause the next one's
        // refusal.
        SampleHeader h = TwoChannelHeader();
        c.spoil(h);
        EXPECT_THROW(Encode(h, c.frames), std::invalid_argument);
    }
}

} // namespace
} // namespace quelbrin_net
