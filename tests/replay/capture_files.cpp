/*
 * Builds WAV and raw captures in memory, byte by byte and low byte first, then puts them on disk
 * for the tests. A test takes samples from Pattern or its own vectors, turns them into bytes with
 * WavBytes or RawBytes, asks FixturePath for a path and passes both to WriteBytes; a raw capture
 * also gets the JSON of RawSide. Both byte builders take the frame count from channel 0, so there
 * must be a channel 0, and a shorter second channel makes at() throw.
 */
#include "capture_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace replay_test {
namespace {

void Put16(std::string& out, uint32_t v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A given size goes into the header in place of the body's length and leaves the body as it is. No
// pad byte follows an odd body.
std::string Chunk(const char* id, const std::string& body, std::optional<uint32_t> size = {}) {
    std::string out(id, 4);
    Put32(out, size.value_or(uint32_t(body.size())));
    return out + body;
}

}  // namespace

std::string RawBytes(const Channels& channels) {
    std::string out;
    for (std::size_t i = 0; i < channels.at(0).size(); ++i)
        for (const auto& ch : channels)
            Put16(out, ch.at(i));
    return out;
}

std::string WavBytes(const Channels& channels, const WavLayout& layout) {
    const uint16_t count = layout.channels.value_or(uint16_t(channels.size()));
    const uint16_t align = layout.blockAlign.value_or(uint16_t(count * 2));
    std::string fmt;
    Put16(fmt, layout.tag);
    Put16(fmt, count);
    Put32(fmt, layout.rate);
    Put32(fmt, layout.rate * align);
    Put16(fmt, align);
    Put16(fmt, layout.bits);
    if (layout.tag == 0xFFFE) {
        Put16(fmt, 22);  // extension size
        Put16(fmt, layout.bits);
        Put32(fmt, count == 1 ? 0x4 : 0x3);  // channel mask
        Put16(fmt, layout.extensibleFormat);
        // The fixed rest of the sub-format GUID; the length is given because the bytes hold zeros.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string pcm;
    // Flipping the top bit subtracts 32768: 0 becomes 0x8000, which is -32768, and 32768 becomes
    // 0.
    for (std::size_t i = 0; i < channels.at(0).size(); ++i)
        for (const auto& ch : channels)
            Put16(pcm, uint16_t(ch.at(i) ^ 0x8000u));
    std::string body = "WAVE";
    const std::string fmtChunk = Chunk("fmt ", fmt);
    const std::string dataChunk = layout.noData ? "" : Chunk("data", pcm, layout.dataSize);
    // With the data first, layout.before is left out.
    if (layout.dataFirst)
        body += dataChunk + fmtChunk;
    else
        body += fmtChunk + layout.before + dataChunk;
    std::string out = "RIFF";
    Put32(out, uint32_t(body.size()));
    return out + body;
}

std::string RawSide(int channels, double rate, std::optional<uint64_t> frames,
                    const std::string& data) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"format\":\"raw\",\"encoding\":\"u16le\",\"interleaved\":true,"
                  "\"channels\":%d,\"rate\":%.10g,\"module\":0,\"data\":\"%s\","
                  "\"samples_per_channel\":%s}\n",
                  channels, rate, data.c_str(),
                  frames ? std::to_string(*frames).c_str() : "null");
    return text;
}

std::string FixturePath(const std::string& name) {
    static int serial = 0;
    std::filesystem::create_directories("replay_files");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = test ? std::string(test->test_suite_name()) + "." + test->name() : "x";
    // The slashes in a parameterised test's name would otherwise make folders.
    for (char& c : stem)
        if (c == '/')
            c = '_';
    const auto path = std::filesystem::path("replay_files") /
                      (stem + "." + std::to_string(++serial) + "." + name);
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + ".json");
    return path.generic_string();
}

// A failed ASSERT ends only this function; the calling test goes on, marked as failed.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

Channels Pattern(std::size_t frames, int channels) {
    Channels out(static_cast<std::size_t>(channels));
    uint32_t walk = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        // The ramp wraps at 65536: frame 9362 gives 65537, stored as 1.
        out[0].push_back(uint16_t(i * 7 + 3));
        if (channels > 1) {
            walk = walk * 1103515245u + 12345u;
            out[1].push_back(uint16_t(walk >> 16));
        }
    }
    return out;
}

}  // namespace replay_test
