// Where samples go: a file or standard output, fully buffered, every failure reported.
#ifndef QUELBRIN_TOOL_OUTPUT_FILE_H
#define QUELBRIN_TOOL_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quelbrin_tool {

// True for a file on disk (one that can be sought in and cut back).
bool IsRegularFile(std::FILE* file);

// True when `path` is a regular file already there, which a capture keeps until its first
// sample replaces it. Throws ToolError (EXIT_OUTPUT) when that file could not be written.
bool KeepUntilFirstSample(const std::string& path);

class OutputFile {
public:
    // "-" is standard output. Throws ToolError (EXIT_OUTPUT) when the file cannot be made.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Each throws ToolError (EXIT_OUTPUT) when the bytes cannot be written.
    void Write(const void* data, std::size_t size);
    // Hands the buffered bytes on to the file or pipe.
    void Flush();
    // Overwrites bytes already written, then carries on at the end. Seekable outputs only.
    void WriteAt(uint64_t offset, const void* data, std::size_t size);
    // Flushes and closes (standard output is only flushed).
    void Close();

    // Bytes the system has taken so far: after a failed write, what the file holds.
    uint64_t Committed() const { return committed_; }
    // After a failure: drops the buffered bytes and cuts a regular file back to `size`.
    // False when it could not.
    bool CutBack(uint64_t size);
    // Bytes [from, to) of a regular file as they are on disk; empty when unreadable.
    std::string ReadBack(uint64_t from, uint64_t to) const;

    bool Seekable() const { return seekable_; }
    bool IsStandardOutput() const { return file_ == stdout; }
    const std::string& Path() const { return path_; }
    // "standard output" or the file's path, for messages.
    std::string Name() const;

private:
    [[noreturn]] void Fail(const char* action);
    void Drain(); // hands the buffered bytes to the stream


    std::string path_;
    std::FILE* file_ = nullptr;
    bool seekable_ = false;
    bool closed_ = false;
    bool failed_ = false;
    uint64_t committed_ = 0;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

} // namespace quelbrin_tool

#endif
