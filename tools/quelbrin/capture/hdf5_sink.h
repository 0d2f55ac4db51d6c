// HDF5 as a sink of the recording engine: every module of the recording in one file
// (hdf5_capture.h has the layout). The file is made, with every module's group and
// datasets, before any module starts (a file already there is replaced only once the first
// sample arrives); from the first sample on it only grows, and a reader can follow it. At the end each module's group gets its final description: the
// same metadata a side file of the other formats holds, as attributes and as one JSON text.
#ifndef QUELBRIN_TOOL_HDF5_SINK_H
#define QUELBRIN_TOOL_HDF5_SINK_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdf5_capture.h"
#include "capture_model.h"

namespace quelbrin_tool {

struct Hdf5SinkOptions {
    std::string path;
    bool compress = false;
};

class Hdf5Sink : public Sink {
public:
    // Creates the file; ToolError (EXIT_OUTPUT) when it cannot.
    Hdf5Sink(const std::vector<ModulePlan>& plans, Hdf5SinkOptions options);
    ~Hdf5Sink() override;

    std::string Name() const override { return options_.path; }
    void Write(const FrameBlock& block) override;
    void Flush() override;
    void Finish(const RecordingOutcome& outcome) override;
    void Abandon() override;
    uint64_t FramesWritten() const override;
    std::optional<uint64_t> FramesWrittenOf(int module) const override;
    // Asked from the command's thread while the sink writes: reads only what the
    // constructor set.
    bool Takes(int module) const override;
    std::vector<std::string> Notes() const override;

private:
    struct Module {
        int id = 0;
        int channels = 2;
        std::size_t index = 0;       // in the capture
        uint64_t next = 0;           // the frame index the next block should begin with
        uint64_t dropped = 0;        // frames this sink never received
        std::size_t lossesSeen = 0;  // of the module's metadata, already in loss_events
        // (frame index, frames dropped before it): to place later losses in the dataset.
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
    };
    // Makes the file with every module's group and datasets.
    void Create();
    Module& Find(int module);
    void TakeLosses(Module& m, const ModuleMetadata& meta);
    uint64_t DatasetIndex(const Module& m, uint64_t frame) const;

    Hdf5SinkOptions options_;
    std::unique_ptr<Hdf5Capture> capture_;
    std::vector<Module> modules_;
    std::chrono::steady_clock::time_point lastFlush_{};
    bool failed_ = false;
    std::vector<ModulePlan> plans_;
    bool waiting_ = false; // the file there is kept until the first sample
};

} // namespace quelbrin_tool

#endif
