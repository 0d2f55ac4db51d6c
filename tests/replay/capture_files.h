// Captures made by hand for the replay tests: WAV and raw files built byte by byte from
// their layout (not by the tool's writers), with every header field open to a fault.
#ifndef QUELBRIN_TESTS_REPLAY_CAPTURE_FILES_H
#define QUELBRIN_TESTS_REPLAY_CAPTURE_FILES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace replay_test {

using Channels = std::vector<std::vector<uint16_t>>;  // module values, one vector a channel

struct WavLayout {
    uint16_t tag = 1;                     // 1 PCM, 3 float, 0xFFFE extensible
    std::optional<uint16_t> channels;     // default: as many as given
    uint32_t rate = 100000;
    uint16_t bits = 16;
    std::optional<uint16_t> blockAlign;   // default: channels * 2
    std::optional<uint32_t> dataSize;     // default: the bytes that follow
    std::string before;                   // chunks between fmt and data
    bool dataFirst = false;               // the data chunk ahead of fmt
    bool noData = false;
    uint16_t extensibleFormat = 1;        // the sub-format when tag is 0xFFFE

    // One fault a case: WavLayout().Tag(3).Bits(32).
    WavLayout& Tag(uint16_t v) { tag = v; return *this; }
    WavLayout& Rate(uint32_t v) { rate = v; return *this; }
    WavLayout& Bits(uint16_t v) { bits = v; return *this; }
    WavLayout& BlockAlign(uint16_t v) { blockAlign = v; return *this; }
    WavLayout& DataSize(uint32_t v) { dataSize = v; return *this; }
    WavLayout& Before(const std::string& v) { before = v; return *this; }
    WavLayout& DataFirst() { dataFirst = true; return *this; }
    WavLayout& NoData() { noData = true; return *this; }
    WavLayout& Extensible(uint16_t format) {
        tag = 0xFFFE;
        extensibleFormat = format;
        return *this;
    }
};

// PCM holds value - 32768 for each module value.
std::string WavBytes(const Channels& channels, const WavLayout& layout = {});
// 16-bit little-endian frames, channels interleaved.
std::string RawBytes(const Channels& channels);
// The side file as the tool writes it; `frames` null means a capture cut short.
std::string RawSide(int channels, double rate, std::optional<uint64_t> frames,
                    const std::string& data = "capture.raw");

// A fresh path under the folder of this test program's files.
std::string FixturePath(const std::string& name);
void WriteBytes(const std::string& path, const std::string& bytes);

// Two channels of a pattern that shows every misplaced sample: a ramp and a
// pseudo-random walk, `frames` long.
Channels Pattern(std::size_t frames, int channels = 2);

}  // namespace replay_test

#endif
