/*
 * Gathers output in one large memory buffer and passes it on to a C stream, which is either a file
 * created at the given path or standard output for "-". Write copies into the buffer and drains it
 * when it is full; Flush, WriteAt and Close drain first, so that bytes reach the stream in the
 * order they were written. Failures become an OutputError through Fail, which reads errno, so
 * these methods zero errno before the calls that may set it.
 */
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"
#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quelbrin_tool {

namespace {

// Large enough that a second of two channels at 100 kS/s takes a few writes.
constexpr std::size_t BUFFER_BYTES = 1 << 20;

// Asks about the open stream and not the path, so standard output redirected into a file counts as
// a regular file, while a pipe or a terminal does not.
bool IsRegularFile(std::FILE* file) {
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return GetFileType(handle) == FILE_TYPE_DISK;
#else
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

} // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), buffer_(BUFFER_BYTES) {
    if (path == "-") {
        file_ = stdout;
        SetBinaryMode(stdout);
    } else {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            Fail("create");
        }
    }
    seekable_ = IsRegularFile(file_);
}

OutputFile::~OutputFile() {
    if (closed_ || file_ == nullptr) {
        return;
    }
    // Reached only when a failure ends the command: keep what can be kept, quietly.
    if (used_ != 0) {
        std::fwrite(buffer_.data(), 1, used_, file_);
    }
    // Standard output belongs to the whole process, so it is flushed but left open.
    if (file_ == stdout) {
        std::fflush(file_);
    } else {
        std::fclose(file_);
    }
}

std::string OutputFile::Name() const {
    return file_ == stdout ? std::string("standard output") : path_;
}

void OutputFile::Fail(const char* action) {
    // Saved first, because building the message below may change errno.
    const int error = errno;
    std::string reason = error != 0 ? std::strerror(error) : "write error";
#ifdef EPIPE
    if (error == EPIPE) {
        reason = "the reader went away";
    }
#endif
    throw OutputError(std::string("cannot ") + action + " " + Name() + ": " + reason);
}

void OutputFile::Drain() {
    errno = 0;
    const std::size_t size = used_;
    // Reset before the write: if it fails and throws, the destructor must not write the same bytes
    // again.
    used_ = 0;
    if (size != 0 && std::fwrite(buffer_.data(), 1, size, file_) != size) {
        Fail("write to");
    }
}

void OutputFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size != 0) {
        if (used_ == buffer_.size()) {
            Drain();
        }
        // With 1,048,000 bytes used of 1,048,576, a write of 1,000 copies 576, drains, then copies
        // the other 424.
        const std::size_t part = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes, part);
        used_ += part;
        bytes += part;
        size -= part;
    }
}

void OutputFile::Flush() {
    Drain();
    errno = 0;
    if (std::fflush(file_) != 0) {
        Fail("write to");
    }
}

void OutputFile::WriteAt(uint64_t offset, const void* data, std::size_t size) {
    Drain();
    errno = 0;
    if (std::fflush(file_) != 0 || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
        Fail("seek in");
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        Fail("write to");
    }
    // Back to the end, so that later writes append instead of overwriting what follows the patch.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_END) != 0) {
        Fail("seek in");
    }
}

void OutputFile::Close() {
    if (closed_) {
        return;
    }
    Drain();
    // Set before the calls that can fail, so that after a throw the destructor does not touch the
    // stream again.
    closed_ = true;
    errno = 0;
    if (file_ == stdout) {
        if (std::fflush(stdout) != 0) {
            Fail("write to");
        }
        return;
    }
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
        Fail("write to");
    }
}

} // namespace quelbrin_tool
