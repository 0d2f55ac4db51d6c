/*
 * Collects output bytes in a 1 MiB buffer and hands them to an unbuffered C stream, counting what
 * the system has taken. Write fills the buffer and Drain empties it; Flush, WriteAt and Close
 * drain first, so bytes keep their order. Failures in these go through Fail, which throws. After
 * one, a caller can ask Committed how far the file got and use CutBack to end it at a whole frame.
 * Close has to be called to learn of a late failure, since the destructor reports none.
 */
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "errors.h"
#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quelbrin_tool {

namespace {

// Large enough that a second of two channels at 100 kS/s takes a few writes.
constexpr std::size_t BUFFER_BYTES = 1 << 20;

} // namespace

bool IsRegularFile(std::FILE* file) {
#ifdef _WIN32
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    // Pipes and consoles have other types, so only disk files pass.
    return GetFileType(handle) == FILE_TYPE_DISK;
#else
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

bool KeepUntilFirstSample(const std::string& path) {
    if (path == "-") {
        return false;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // It must take the samples when they come, as a new file must be made now.
    errno = 0;
    // "r+b" opens for writing without emptying the file, whereas "wb" would destroy the content
    // that is to be kept.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        throw OutputError("cannot create " + path + ": " +
                          (errno != 0 ? std::strerror(errno) : "cannot open it"));
    }
    std::fclose(file);
    return true;
}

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
    // Asked of the open stream and not of the path, so standard output redirected to a disk file
    // counts as seekable too.
    seekable_ = IsRegularFile(file_);
    // The program buffers; the stream hands each write straight to the system, so that
    // what a failed write left in the file is known to the byte.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

OutputFile::~OutputFile() {
    if (closed_ || file_ == nullptr) {
        return;
    }
    // Reached only when a failure ends the command: keep what can be kept, quietly.
    if (used_ != 0 && !failed_) {
        std::fwrite(buffer_.data(), 1, used_, file_);
    }
    // Standard output belongs to the whole process, so it is flushed and left open.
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
    // Saved before anything else, because building the message may change errno.
    const int error = errno;
    failed_ = true;
    std::string reason = error != 0 ? std::strerror(error) : "write error";
    const std::string message = std::string("cannot ") + action + " " + Name() + ": ";
    bool gone = false;
#ifdef EPIPE
    gone = error == EPIPE;
#endif
#ifdef _WIN32
    // A closed pipe shows as EINVAL (ERROR_NO_DATA) from the C library on Windows.
    gone = gone || (error == EINVAL && !seekable_ && GetLastError() == ERROR_NO_DATA);
#endif
    // A separate exception type lets callers tell a reader that closed its pipe from a real output
    // failure.
    if (gone) {
        throw ReaderGone(message + "the reader went away");
    }
    throw OutputError(message + reason);
}

void OutputFile::Drain() {
    errno = 0;
    const std::size_t size = used_;
    // Emptied before the write, so that bytes of a failed write are not sent a second time by a
    // later call or the destructor.
    used_ = 0;
    if (size == 0) {
        return;
    }
    if (file_ == nullptr) {
        Fail("write to"); // closed after a failure: nothing more goes in
    }
    const std::size_t done = std::fwrite(buffer_.data(), 1, size, file_);
    // Counted before the failure is raised: if 600000 of 1048576 bytes were taken, committed_
    // grows by 600000 and then Fail throws.
    committed_ += done;
    if (done != size) {
        Fail("write to");
    }
}

// The buffered bytes are dropped even when false is returned. `size` should not exceed what the
// file holds, as truncating to a larger size would lengthen it. With 1003 bytes committed and
// 4-byte frames, the raw writer cuts to 1000.
bool OutputFile::CutBack(uint64_t size) {
    used_ = 0;
    if (!seekable_ || file_ == nullptr) {
        return false;
    }
    std::fflush(file_);
#ifdef _WIN32
    const bool cut = _chsize_s(_fileno(file_), static_cast<long long>(size)) == 0;
#else
    const bool cut = ftruncate(fileno(file_), static_cast<off_t>(size)) == 0;
#endif
    if (cut) {
        committed_ = size;
    }
    return cut;
}

std::string OutputFile::ReadBack(uint64_t from, uint64_t to) const {
    std::string bytes;
    if (!seekable_ || to <= from) {
        return bytes;
    }
    // A second stream is needed because file_ is open for writing only. Bytes still in buffer_ are
    // not seen here.
    std::FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) {
        return bytes;
    }
#ifdef _WIN32
    const bool placed = _fseeki64(in, static_cast<long long>(from), SEEK_SET) == 0;
#else
    const bool placed = fseeko(in, static_cast<off_t>(from), SEEK_SET) == 0;
#endif
    if (placed) {
        bytes.resize(static_cast<std::size_t>(to - from));
        // Shrinks the result to what was read: asking for 100 to 150 of a 120-byte file returns 20
        // bytes.
        bytes.resize(std::fread(&bytes[0], 1, bytes.size(), in));
    }
    std::fclose(in);
    return bytes;
}

void OutputFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size != 0) {
        // Drained only when more bytes need the room, so an exactly full buffer stays until the
        // next call. With 576 bytes free, a write of 1000 copies 576, drains, then buffers the
        // other 424.
        if (used_ == buffer_.size()) {
            Drain();
        }
        const std::size_t part = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes, part);
        used_ += part;
        bytes += part;
        size -= part;
    }
}

void OutputFile::Flush() {
    Drain();
    // After Close with nothing buffered, this is a no-op.
    if (file_ == nullptr) {
        return;
    }
    errno = 0;
    if (std::fflush(file_) != 0) {
        Fail("write to");
    }
}

void OutputFile::WriteAt(uint64_t offset, const void* data, std::size_t size) {
    // The bytes to overwrite may still be in the buffer, and the end sought below must lie after
    // all earlier output. committed_ stays as it is, since the range was already counted when
    // first written.
    Drain();
    errno = 0;
    if (file_ == nullptr) {
        Fail("write to");
    }
#ifdef _WIN32
    const auto seek = [this](uint64_t at, int whence) {
        return _fseeki64(file_, static_cast<long long>(at), whence) == 0;
    };
#else
    const auto seek = [this](uint64_t at, int whence) {
        return fseeko(file_, static_cast<off_t>(at), whence) == 0;
    };
#endif
    if (std::fflush(file_) != 0 || !seek(offset, SEEK_SET)) {
        Fail("seek in");
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        Fail("write to");
    }
    // Back to the end, or the next Drain would write over existing samples.
    if (std::fflush(file_) != 0 || !seek(0, SEEK_END)) {
        Fail("seek in");
    }
}

void OutputFile::Close() {
    if (closed_) {
        return;
    }
    Drain();
    // Set only after Drain: if that throws, the destructor still closes the file.
    closed_ = true;
    errno = 0;
    if (file_ == stdout) {
        if (std::fflush(stdout) != 0) {
            Fail("write to");
        }
        return;
    }
    std::FILE* file = file_;
    // fclose ends the stream even when it fails, so the pointer is cleared first and the
    // destructor cannot close it again.
    file_ = nullptr;
    if (std::fclose(file) != 0) {
        Fail("write to");
    }
}

} // namespace quelbrin_tool
