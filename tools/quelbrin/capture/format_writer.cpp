// Format names and the choice of writer.
#include "format_writer.h"

#include <algorithm>
#include <cctype>

namespace quelbrin_tool {

// Turns format names and file extensions into Format values and back, picks the writer for a
// format, and packs 16-bit samples into bytes for an OutputFile. FormatFromPath first asks
// HasExtension, then hands the text after the last dot to FormatFromName, which compares it with
// FormatName's own strings. WriteInterleaved16Within cuts a request down to its byte budget before
// WriteInterleaved16 packs it. No state is kept between calls.
std::unique_ptr<FormatWriter> MakeCsvWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape);
std::unique_ptr<FormatWriter> MakeRawWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape);
std::unique_ptr<FormatWriter> MakeWavWriter(std::unique_ptr<OutputFile> out,
                                            const StreamShape& shape);

const char* FormatName(Format format) {
    switch (format) {
    case Format::Csv: return "csv";
    case Format::Raw: return "raw";
    case Format::Wav: return "wav";
    case Format::Hdf5: return "hdf5";
    }
    return "?";
}

const char* FormatEncoding(Format format) {
    switch (format) {
    case Format::Csv: return "decimal";
    case Format::Raw: return "u16le";
    case Format::Wav: return "pcm16";
    case Format::Hdf5: return "u16le";
    }
    return "?";
}

std::optional<Format> FormatFromName(const std::string& name) {
    std::string lower = name;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A new format must be added to this list too, or its name is not recognized.
    for (const Format format : {Format::Csv, Format::Raw, Format::Wav, Format::Hdf5}) {
        if (lower == FormatName(format)) {
            return format;
        }
    }
    if (lower == "h5") {
        return Format::Hdf5;
    }
    return std::nullopt;
}

bool HasExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.find_last_of("/\\");
    // The dot must lie past the first character of the last component: in "dir/.csv" the slash is
    // at 3 and the dot at 4, not above 4, so there is no extension.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}

std::optional<Format> FormatFromPath(const std::string& path) {
    if (!HasExtension(path)) {
        return std::nullopt;
    }
    return FormatFromName(path.substr(path.rfind('.') + 1));
}

void WriteInterleaved16(OutputFile& out, const uint16_t* channel0, const uint16_t* channel1,
                        std::size_t frames, uint16_t flip) {
    constexpr std::size_t FRAMES_PER_BLOCK = 8192;
    // Sized for two channels; with one channel a full block fills half of it.
    unsigned char bytes[FRAMES_PER_BLOCK * 4];
    for (std::size_t done = 0; done < frames;) {
        const std::size_t part = std::min(FRAMES_PER_BLOCK, frames - done);
        unsigned char* p = bytes;
        for (std::size_t i = done; i < done + part; ++i) {
            // With flip 0x8000, 0 becomes 0x8000 (-32768 as signed) and 32768 becomes 0. Taking
            // bytes by shifts keeps the output little-endian on any host.
            const uint16_t v0 = channel0[i] ^ flip;
            p[0] = static_cast<unsigned char>(v0);
            p[1] = static_cast<unsigned char>(v0 >> 8);
            p += 2;
            if (channel1 != nullptr) {
                const uint16_t v1 = channel1[i] ^ flip;
                p[0] = static_cast<unsigned char>(v1);
                p[1] = static_cast<unsigned char>(v1 >> 8);
                p += 2;
            }
        }
        out.Write(bytes, static_cast<std::size_t>(p - bytes));
        done += part;
    }
}

std::size_t WriteInterleaved16Within(OutputFile& out, const FrameBlock& block, std::size_t from,
                                     std::size_t count, uint64_t budget, uint64_t frameBytes,
                                     uint16_t flip) {
    // Rounds down to whole frames: a budget of 10 with 4-byte frames gives 2. frameBytes must not
    // be zero and must match the block's channels, two bytes each.
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(count, budget / frameBytes));
    WriteInterleaved16(out, block.samples[0].data() + from,
                       block.channels == 2 ? block.samples[1].data() + from : nullptr, n, flip);
    return n;
}

std::unique_ptr<FormatWriter> MakeFormatWriter(Format format, std::unique_ptr<OutputFile> out,
                                               const StreamShape& shape) {
    switch (format) {
    case Format::Csv: return MakeCsvWriter(std::move(out), shape);
    case Format::Raw: return MakeRawWriter(std::move(out), shape);
    case Format::Wav: return MakeWavWriter(std::move(out), shape);
    case Format::Hdf5: break; // a sink of its own
    }
    // For Hdf5 the result is null, and the output, never moved from, is destroyed with the
    // parameter.
    return nullptr;
}

} // namespace quelbrin_tool
