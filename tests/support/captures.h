// Reading back what the tool wrote, independently of how it writes: CSV text, raw
// little-endian frames, WAV files checked chunk by chunk.
#ifndef QUELBRIN_TESTS_CAPTURES_H
#define QUELBRIN_TESTS_CAPTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

struct Capture {
    int channels = 0;
    uint32_t rate = 0;                // WAV only
    std::vector<uint16_t> samples[2]; // module values, 0..65535
    std::size_t Frames() const { return samples[0].size(); }
};

// A header line "ch0" or "ch0,ch1", then one line per frame.
::testing::AssertionResult ParseCsv(const std::string& text, Capture& capture);
// 16-bit little-endian unsigned samples, channels interleaved.
::testing::AssertionResult ParseRaw(const std::string& bytes, int channels, Capture& capture);
// RIFF/WAVE with a 16-bit PCM fmt chunk and a data chunk, every size consistent with the
// file; PCM values are mapped back to module values as pcm + 32768.
::testing::AssertionResult ParseWav(const std::string& bytes, Capture& capture);

// The text of a LIST/INFO sub-chunk (`id` such as "ICMT") of a WAV file; empty when absent.
std::string WavInfo(const std::string& bytes, const std::string& id);

// Every channel holds the counter from 0: sample i is i mod 65536. `frames` 0: any
// number above 0.
::testing::AssertionResult HoldsCounter(const Capture& capture, std::size_t frames = 0);

// Where a counter first skips, or the channel's size when it never does.
std::size_t FirstGap(const std::vector<uint16_t>& samples);

} // namespace tool_test

#endif
