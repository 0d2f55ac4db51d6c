// An HDF5 capture: one file, a group per module (/modules/03), one extendible dataset of
// uint16 module values per channel, the loss events as rows of (channel, first and last
// index the gap may lie just before, whether later losses of its kind are undetectable), the
// capture's metadata as attributes. The file is written in single-writer/multiple-reader
// mode, so a reader can follow it while it grows; a file cut off by a crash holds what was
// flushed. Only native builds have HDF5 (QUELBRIN_TOOL_HDF5).
#ifndef QUELBRIN_TOOL_HDF5_CAPTURE_H
#define QUELBRIN_TOOL_HDF5_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quelbrin_tool {

// Rows of numbers, `columns` a row: an attribute of shape (rows, columns).
struct NumberRows {
    std::size_t columns = 1;
    std::vector<double> values;
};

// One attribute: text (UTF-8), an integer, a number, a flag, a list of texts or rows of
// numbers.
struct Attribute {
    using Value = std::variant<std::string, int64_t, double, bool, std::vector<std::string>,
                               NumberRows>;
    std::string name;
    Value value;
};
using Attributes = std::vector<Attribute>;

struct Hdf5Layout {
    // Samples per chunk of a channel's dataset.
    std::size_t chunkSamples = 131072;
    // Shuffle and deflate on every sample dataset.
    bool compress = false;
    int deflateLevel = 1;
    // Threads that compress whole chunks; 0: up to 4, by the machine's cores.
    int compressThreads = 0;
};

// Not thread-safe: one thread at a time uses a capture (the sink thread). Compressed, the
// chunks are shuffled and deflated on a few threads of the capture's own, exactly as HDF5's
// filters would store them, and that one thread writes them to the file as they are: the
// HDF5 library is never called from two threads.
class Hdf5Capture {
public:
    // Creates (truncates) the file with its file-level attributes. Throws ToolError
    // (EXIT_OUTPUT) when it cannot be made.
    Hdf5Capture(const std::string& path, const Hdf5Layout& layout, const Attributes& file);
    ~Hdf5Capture();
    Hdf5Capture(const Hdf5Capture&) = delete;
    Hdf5Capture& operator=(const Hdf5Capture&) = delete;

    // Adds /modules/NN with `channels` sample datasets and its loss events; returns the index
    // the other calls take. `channelAttributes[c]`, where given, go on channel c's dataset.
    // Every module is added before Begin.
    std::size_t AddModule(int moduleId, int channels, const Attributes& attributes,
                          const std::vector<Attributes>& channelAttributes = {});
    // The same as /modules/TAG: "a-03" for module 3 of host a.
    std::size_t AddModule(const std::string& tag, int channels, const Attributes& attributes,
                          const std::vector<Attributes>& channelAttributes = {});
    // Switches to single-writer/multiple-reader mode: from here on the file only grows.
    void Begin();

    // Appends whole frames; `channel1` is null for a one-channel module. A full disk is met
    // with room kept to end the file: each channel then ends at the same frame.
    void Append(std::size_t module, const uint16_t* channel0, const uint16_t* channel1,
                std::size_t frames);
    // Records that `channel` lost samples just before a frame from `frameIndex` to
    // `lastIndex`, and whether later losses of that kind on it could not be seen.
    void AddLoss(std::size_t module, int channel, uint64_t frameIndex, uint64_t lastIndex,
                 bool laterUndetectable);
    // Makes everything appended so far visible to readers and durable in the file.
    void Flush();
    // Sets (or replaces) attributes of a module once the recording has ended.
    void SetModuleAttributes(std::size_t module, const Attributes& attributes);
    // Writes what is buffered, leaves the reader mode, writes the attributes given since
    // Begin and closes. Throws ToolError (EXIT_OUTPUT) on a failure; the file then holds
    // what was flushed.
    void Close();

    // Frames appended; after a failure, those every channel's dataset holds.
    uint64_t Frames(std::size_t module) const;
    const std::string& Path() const { return path_; }

private:
    struct Module;
    struct Handles;
    class Compressor;
    void WriteBuffered(Module& module, bool whole);
    [[noreturn]] void Fail(const std::string& action);
    // Makes sure the disk holds room for `bytes` more and the file's ending; ToolError
    // (EXIT_OUTPUT) when it has not, after which nothing more is written.
    void MakeRoom(uint64_t bytes);
    // Writes the compressed chunks that are ready, in the order they were handed over;
    // with `all`, waits for every one. Also waits while too many are on their way.
    void WriteCompressed(bool all);

    std::string path_;
    Hdf5Layout layout_;
    std::unique_ptr<Handles> handles_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::unique_ptr<Compressor> compressor_; // when compressed chunks go to the file whole
    bool directChunks_ = false; // whole chunks go to the file as they are
    bool begun_ = false;
    bool closed_ = false;
    bool failed_ = false;  // a write failed: the file ends at what every channel holds
    int room_ = -1;        // the file, to keep room on disk ahead of HDF5's writes
};

// The group of a module: "/modules/03".
std::string Hdf5ModuleGroup(int moduleId);
std::string Hdf5ModuleGroup(const std::string& tag); // "/modules/a-03"

} // namespace quelbrin_tool

#endif
