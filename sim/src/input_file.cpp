/*
 * Opens regular files through the C runtime and reads them at given byte offsets, with one
 * implementation for Windows and one for POSIX up to the open stream. Open must succeed before a
 * read can; it refuses folders and devices, records size and modification time from the opened
 * file itself, and leaves a stdio stream behind. ReadAt and ReadTextFile both loop over ReadSome,
 * which seeks through Seek only when the wanted offset differs from the tracked stream position.
 * StampOf builds the same kind of stamp from a path alone, so a caller can compare it with the
 * stamp of a file opened earlier.
 */
#include "input_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qsim {
namespace {

std::string CannotRead(const std::string& path, const std::string& why) {
    return "cannot read " + Quoted(path) + ": " + why;
}

#ifdef _WIN32
std::string SystemText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
            return "the file is in use";
        default:
            return "error " + std::to_string(code);
    }
}

int64_t Ticks(const FILETIME& t) {
    // Joins the two halves into one count of 100 ns units: high 1 and low 5 give 4294967301.
    return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}
#else
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "it is a folder, not a regular file";
    if (S_ISFIFO(mode))
        return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    return "it is a device, not a regular file";
}

FileStamp StampFrom(const struct stat& st) {
    FileStamp s;
    s.size = uint64_t(st.st_size);
    // Whole nanoseconds, so 2 s and 5 ns become 2000000005; two writes within the same second can
    // still differ.
    s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Inode numbers are unique only within one device, so the device number is mixed into the
    // upper bits.
    s.node = uint64_t(st.st_ino) ^ (uint64_t(st.st_dev) << 40);
    return s;
}
#endif

}  // namespace

std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

#ifdef _WIN32

bool StampOf(const std::string& path, FileStamp& stamp) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a) ||
        (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    stamp.size = (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    stamp.modified = Ticks(a.ftLastWriteTime);
    // Must match what Open stores, or equal files would compare as different; here only size and
    // write time tell versions apart.
    stamp.node = 0;
    return true;
}

bool InputFile::Open(const std::string& path, std::string& error) {
    path_ = path;
    // Asked before opening because CreateFileA, without backup semantics, refuses a folder with
    // "access denied", which would read as a permission problem.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = CannotRead(path, "it is a folder, not a regular file");
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = CannotRead(path, SystemText(GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        error = CannotRead(path, "it is a device, not a regular file");
        return false;
    }
    stamp_.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp_.modified = Ticks(info.ftLastWriteTime);
    stamp_.node = 0;
    // On success the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // Hence a failure here closes the handle, while a later one closes only the descriptor.
    const int fd = _open_osfhandle(intptr_t(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        error = CannotRead(path, "cannot open");
        return false;
    }
    file_ = _fdopen(fd, "rb");
    if (!file_) {
        _close(fd);
        error = CannotRead(path, "cannot open");
        return false;
    }
    return true;
}

bool InputFile::Seek(uint64_t offset) {
    if (offset == position_)
        return true;
    if (offset > uint64_t(INT64_MAX) || _fseeki64(file_, int64_t(offset), SEEK_SET) != 0)
        return false;
    position_ = offset;
    return true;
}

#else

bool StampOf(const std::string& path, FileStamp& stamp) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp = StampFrom(st);
    return true;
}

bool InputFile::Open(const std::string& path, std::string& error) {
    path_ = path;
    // Non-blocking, so that a FIFO without a writer opens at once and is then refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = CannotRead(path, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = CannotRead(path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = CannotRead(path, KindOf(st.st_mode));
        ::close(fd);
        return false;
    }
    // Taken from the descriptor, not the path, so it describes the file being read even if the
    // path is replaced meanwhile.
    stamp_ = StampFrom(st);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = ::fdopen(fd, "rb");
    if (!file_) {
        // The message is built before the close, which may overwrite errno.
        error = CannotRead(path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    return true;
}

bool InputFile::Seek(uint64_t offset) {
    // Sequential reads end here, which keeps the stream's buffered data in use.
    if (offset == position_)
        return true;
    // The range check comes first because the offset is converted to a signed type; larger values
    // could turn negative.
    if (offset > uint64_t(INT64_MAX) || ::fseeko(file_, off_t(offset), SEEK_SET) != 0)
        return false;
    position_ = offset;
    return true;
}

#endif

InputFile::~InputFile() {
    if (file_)
        std::fclose(file_);
}

size_t InputFile::ReadSome(uint64_t offset, void* out, size_t n, bool& failed) {
    failed = false;
    if (!file_ || !Seek(offset)) {
        failed = true;
        return 0;
    }
    const size_t got = std::fread(out, 1, n, file_);
    position_ += got;
    // A short count means either end of file or an error; only ferror tells them apart. The flag
    // is cleared so that a later short read is not taken for a failure.
    if (got < n && std::ferror(file_)) {
        failed = true;
        std::clearerr(file_);
        position_ = UINT64_MAX;  // unknown: the next read seeks
    }
    return got;
}

// Repeats partial reads until n bytes have come; n of 0 succeeds without touching the file. With a
// 60-byte file, offset 44 and n 100, the first pass gets 16 bytes and the second 0, so the message
// says 60 held, 144 needed.
bool InputFile::ReadAt(uint64_t offset, void* out, size_t n, std::string& error) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
        bool failed = false;
        const size_t got = ReadSome(offset + done, bytes + done, n - done, failed);
        if (failed) {
            error = CannotRead(path_, "read error");
            return false;
        }
        if (got == 0) {
            error = Quoted(path_) + " is cut short: it holds " +
                    std::to_string(offset + done) + " bytes, " +
                    std::to_string(offset + n) + " are needed";
            return false;
        }
        done += got;
    }
    return true;
}

bool ReadTextFile(const std::string& path, size_t limit, const char* what, std::string& text,
                  std::string& error) {
    InputFile file;
    if (!file.Open(path, error))
        return false;
    // Checked before the text is allocated, so an oversized file costs no memory; a size equal to
    // the limit passes.
    if (file.Size() > limit) {
        error = Quoted(path) + " holds " + std::to_string(file.Size()) + " bytes: " + what +
                " holds at most " + std::to_string(limit);
        return false;
    }
    // The file may have grown since its size was taken; what lies past the size is not read.
    text.assign(size_t(file.Size()), '\0');
    bool failed = false;
    size_t got = 0;
    while (got < text.size()) {
        const size_t n = file.ReadSome(got, &text[got], text.size() - got, failed);
        if (failed) {
            error = "cannot read " + Quoted(path) + ": read error";
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    // Drops the unfilled zero bytes if the file shrank after opening: 80 of 100 expected bytes
    // leave a text of 80, and this counts as success.
    text.resize(got);
    return true;
}

}  // namespace qsim
