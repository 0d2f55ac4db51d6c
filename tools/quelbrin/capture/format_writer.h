// The sample formats. A FormatWriter writes one file (one part of a capture): whole frames
// as they come, within a byte budget, then completes its header when finished. Splitting,
// side files and failures are the file sink's (file_sink.h).
#ifndef QUELBRIN_TOOL_FORMAT_WRITER_H
#define QUELBRIN_TOOL_FORMAT_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "capture_model.h"

namespace quelbrin_tool {

// Hdf5 holds every module of a recording in one file and is a sink of its own (hdf5_sink.h),
// not a FormatWriter.
enum class Format { Csv, Raw, Wav, Hdf5 };

const char* FormatName(Format format);
// What the metadata calls the samples' encoding: "decimal", "u16le", "pcm16".
const char* FormatEncoding(Format format);
std::optional<Format> FormatFromName(const std::string& name);
// The format a file's extension names (.csv, .raw, .wav, .h5, .hdf5, any case); nullopt
// for others.
std::optional<Format> FormatFromPath(const std::string& path);
// True when the path's last component has an extension.
bool HasExtension(const std::string& path);
// True in builds with the HDF5 library (native ones); Windows builds have none.
constexpr bool HaveHdf5() {
#ifdef QUELBRIN_TOOL_HDF5
    return true;
#else
    return false;
#endif
}
// The formats this build writes, and their extensions, for messages.
constexpr const char* FORMAT_NAMES = HaveHdf5() ? "csv, raw, wav or hdf5" : "csv, raw or wav";
constexpr const char* FORMAT_EXTENSIONS = HaveHdf5() ? ".csv, .raw, .wav or .h5"
                                                     : ".csv, .raw or .wav";

struct StreamShape {
    int channels = 2;                 // 1: channel 0 only
    std::optional<double> rate;       // known before the first sample (--rate)
    bool timeColumn = false;          // CSV: a first column of seconds from the first sample
    std::optional<uint64_t> frames;   // the capture's length, when known before the start
    ModuleCalibration calibration;    // CSV: the header names each channel and its unit
    bool values = false;              // CSV: values in each scaled channel's unit (--units)
};

class FormatWriter {
public:
    virtual ~FormatWriter() = default;
    // Writes frames [from, from + count) of the block, as many whole ones as fit in
    // `budget` more bytes; returns how many it wrote.
    virtual std::size_t Write(const FrameBlock& block, std::size_t from, std::size_t count,
                              uint64_t budget) = 0;
    // Bytes of the file so far, header included.
    virtual uint64_t Bytes() const = 0;
    // The most bytes the format lets a file have.
    virtual uint64_t Limit() const { return UINT64_MAX; }
    // Hands what is written on to the file; a format with a header keeps it current, so
    // that a capture killed on the way reads as far as it was flushed.
    virtual void Flush(double rate) {
        (void)rate;
        Output().Flush();
    }
    // Bytes Finish adds after the frames when given this metadata.
    virtual uint64_t TrailerBytes(const std::string& metadataJson) const {
        (void)metadataJson;
        return 0;
    }
    // Completes the file: the header with the final rate and lengths, the metadata where
    // the format holds it. Closes the output.
    virtual void Finish(double rate, const std::string& metadataJson) = 0;
    // After a failed write: cuts the file back to its last whole frame and makes its
    // header say so; returns the frames the file now holds.
    virtual uint64_t Salvage(uint64_t framesBefore) = 0;
    virtual std::vector<std::string> Notes() const { return {}; }
    virtual OutputFile& Output() = 0;
};

std::unique_ptr<FormatWriter> MakeFormatWriter(Format format, std::unique_ptr<OutputFile> out,
                                               const StreamShape& shape);

// Writes frames as interleaved 16-bit little-endian words (channel 0 first), each sample
// exclusive-or'ed with `flip`: 0 keeps the module's unsigned values, 0x8000 makes signed PCM.
void WriteInterleaved16(OutputFile& out, const uint16_t* channel0, const uint16_t* channel1,
                        std::size_t frames, uint16_t flip);

// Writes as many of the `count` frames of `block` from frame `from` as `budget` bytes hold,
// frames of `frameBytes` each, as WriteInterleaved16 does; returns how many it wrote.
std::size_t WriteInterleaved16Within(OutputFile& out, const FrameBlock& block, std::size_t from,
                                     std::size_t count, uint64_t budget, uint64_t frameBytes,
                                     uint16_t flip);

} // namespace quelbrin_tool

#endif
