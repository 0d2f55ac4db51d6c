/*
 * Handles terminals, binary streams and closed pipes on Windows and POSIX.
 */
#include "terminal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace quelbrin_tool {

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void SetBinaryMode(std::FILE* stream) {
#ifdef _WIN32
    // Text mode would write byte 10 as 13, 10.
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

void IgnoreBrokenPipe() {
#ifndef _WIN32
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace quelbrin_tool
