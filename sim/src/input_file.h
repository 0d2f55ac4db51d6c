// Files the kit reads from outside: configuration texts and captures. Only regular files
// are read, and opening one never waits (a FIFO without a writer, a device), so nothing a
// user names can hang the process or feed it without end.
#ifndef QUELBRIN_SIM_INPUT_FILE_H
#define QUELBRIN_SIM_INPUT_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace qsim {

// What identifies one version of a file: when its size or modification time changes, a
// capture read from it is read again.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;  // in the platform's finest unit
    uint64_t node = 0;     // the file's identity where the platform gives one
    bool operator==(const FileStamp& o) const {
        return size == o.size && modified == o.modified && node == o.node;
    }
};

// The stamp of the regular file at `path`; false when there is none.
bool StampOf(const std::string& path, FileStamp& stamp);

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens `path` for reading when it names a regular file; else false and why, naming it.
    bool Open(const std::string& path, std::string& error);
    const std::string& Path() const { return path_; }
    uint64_t Size() const { return stamp_.size; }
    const FileStamp& Stamp() const { return stamp_; }

    // Reads exactly `n` bytes at `offset`; false (and why) when the file holds fewer or
    // a read fails.
    bool ReadAt(uint64_t offset, void* out, size_t n, std::string& error);
    // Reads the next up to `n` bytes from `offset` on; returns how many came (0 at the end
    // or on an error, which `failed` then tells).
    size_t ReadSome(uint64_t offset, void* out, size_t n, bool& failed);

private:
    bool Seek(uint64_t offset);

    std::FILE* file_ = nullptr;
    std::string path_;
    FileStamp stamp_;
    uint64_t position_ = 0;
};

// The whole text of the regular file at `path`, refused (with why) when it is larger than
// `limit` bytes; `what` names the kind of file in that message ("a configuration file").
bool ReadTextFile(const std::string& path, size_t limit, const char* what, std::string& text,
                  std::string& error);

// `path` in quotes, as messages name files.
std::string Quoted(const std::string& path);

}  // namespace qsim

#endif
