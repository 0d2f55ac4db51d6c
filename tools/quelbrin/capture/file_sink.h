// The file writers as a sink of the recording engine: one module's frames to one file, or
// to parts NAME-0001.EXT, NAME-0002.EXT, ... when split by size or duration, or when a WAV
// file reaches its 4 GiB. Each regular file gets its metadata beside it ("<file>.json"),
// written once the module has started, again when what is known changes, and when the file
// is finished; --meta names one more. A
// file already there is replaced only once the first sample arrives.
// A failed write cuts the file back to its last whole frame and ends the recording.
#ifndef QUELBRIN_TOOL_FILE_SINK_H
#define QUELBRIN_TOOL_FILE_SINK_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format_writer.h"
#include "metadata.h"
#include "capture_model.h"

namespace quelbrin_tool {

struct FileSinkOptions {
    std::string path = "-";               // "-": standard output
    Format format = Format::Csv;
    StreamShape shape;
    std::optional<uint64_t> splitBytes;   // a part holds at most this many bytes
    std::optional<double> splitSeconds;   // ... or this many seconds of samples
    std::optional<std::string> metaPath;  // the whole recording's metadata, also here
    std::optional<uint64_t> formatLimit;  // testing aid: a lower limit than the format's
};

// "capture.wav", 3 -> "capture-0003.wav".
std::string PartPath(const std::string& path, int part);
// The file of one module in a recording of several: "capture.wav", 3 -> "capture-m03.wav".
std::string ModulePath(const std::string& path, int module);
// The file of one event of a triggered recording: "capture.wav", 3 -> "capture-e0003.wav".
std::string EventPath(const std::string& path, int event);
// NAME-a-m03.EXT for module 3 of host a; a module of this host as above.
std::string ModulePath(const std::string& path, const ModulePlan& plan);

class FileSink : public Sink {
public:
    // Creates the first file; ToolError (EXIT_OUTPUT) when it cannot.
    FileSink(const ModulePlan& plan, FileSinkOptions options);
    ~FileSink() override;

    std::string Name() const override;
    void Write(const FrameBlock& block) override;
    void Flush() override;
    void Finish(const RecordingOutcome& outcome) override;
    void Abandon() override;
    uint64_t FramesWritten() const override { return done_ + partFrames_; }
    std::optional<uint64_t> FramesWrittenOf(int module) const override {
        return module == plan_.id ? std::optional<uint64_t>(FramesWritten()) : std::nullopt;
    }
    bool Takes(int module) const override { return module == plan_.id; }
    std::vector<std::string> Notes() const override;

    bool SamplesOnStandardOutput() const { return options_.path == "-"; }

private:
    struct Part {
        std::string path;
        std::string side; // empty: none (not a regular file)
        uint64_t first = 0;
        uint64_t frames = 0;
    };
    void OpenPart(uint64_t first);
    // After a failed write: the open part is cut back to its last whole frame.
    void Salvage();
    void ClosePart(const ModuleMetadata& meta, bool last, bool failed);
    PartDescription Describe(const Part& part, bool complete) const;
    void WriteSide(const Part& part, const ModuleMetadata& meta, bool complete);
    uint64_t PartByteLimit() const;
    // Room kept in a part of limited size for what its format writes after the samples.
    uint64_t TrailerReserve();
    bool Splitting() const { return options_.splitBytes || options_.splitSeconds || autoSplit_; }

    ModulePlan plan_;
    FileSinkOptions options_;
    std::unique_ptr<FormatWriter> writer_;
    std::vector<Part> parts_;
    std::shared_ptr<const ModuleMetadata> last_;
    uint64_t done_ = 0;        // frames in the parts already closed
    uint64_t partFrames_ = 0;  // frames in the open part
    SteadyClock::time_point partArrival_{};
    bool autoSplit_ = false;   // a WAV file reached its limit: the capture goes on in parts
    bool failed_ = false;
    bool waiting_ = false;     // the file there is kept until the first sample
    std::optional<uint64_t> recordingFrames_;
    std::vector<std::string> notes_;
    std::shared_ptr<const ModuleMetadata> sideFor_;    // what the open part's side file says
    std::shared_ptr<const ModuleMetadata> reserveFor_; // the metadata reserve_ is for
    std::size_t reservePart_ = 0;
    uint64_t reserve_ = 0;
};

} // namespace quelbrin_tool

#endif
