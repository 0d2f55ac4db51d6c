// The sample formats: each writer takes whole frames (one sample of every channel) and
// completes its file when finished.
#ifndef QUELBRIN_TOOL_SAMPLE_WRITER_H
#define QUELBRIN_TOOL_SAMPLE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"

namespace quelbrin_tool {

enum class Format { Csv, Raw, Wav };

const char* FormatName(Format format);
std::optional<Format> FormatFromName(const std::string& name);
// The format a file's extension names (.csv, .raw, .wav, any case); nullopt for others.
std::optional<Format> FormatFromPath(const std::string& path);

struct StreamInfo {
    int channels = 2;          // 1: channel 0 only
    double rate = 0;           // samples per second per channel, as the user gave it
    int moduleId = 0;
    std::optional<uint64_t> expectedFrames; // when the length is known before the start
};

class SampleWriter {
public:
    virtual ~SampleWriter() = default;
    // Writes `frames` frames; `channel1` is null for a one-channel stream.
    virtual void Write(const uint16_t* channel0, const uint16_t* channel1,
                       std::size_t frames) = 0;
    // Hands what is buffered to the file or pipe, so that a reader sees it soon.
    virtual void Flush() = 0;
    // Completes headers and side files and closes the output.
    virtual void Finish() = 0;
    // The most frames the format can hold.
    virtual uint64_t MaxFrames() const { return UINT64_MAX; }
    // What the user should know about the result (side files, headers left open).
    virtual std::vector<std::string> Notes() const { return {}; }
};

std::unique_ptr<SampleWriter> MakeCsvWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info);
std::unique_ptr<SampleWriter> MakeRawWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info);
std::unique_ptr<SampleWriter> MakeWavWriter(std::unique_ptr<OutputFile> out,
                                            const StreamInfo& info);
std::unique_ptr<SampleWriter> MakeWriter(Format format, std::unique_ptr<OutputFile> out,
                                         const StreamInfo& info);

// Writes frames as interleaved 16-bit little-endian words (channel 0 first), each sample
// exclusive-or'ed with `flip`: 0 keeps the module's unsigned values, 0x8000 makes signed PCM.
void WriteInterleaved16(OutputFile& out, const uint16_t* channel0, const uint16_t* channel1,
                        std::size_t frames, uint16_t flip);

// The side file of a raw capture: "<capture>.json".
std::string RawSidePath(const std::string& capturePath);

} // namespace quelbrin_tool

#endif
