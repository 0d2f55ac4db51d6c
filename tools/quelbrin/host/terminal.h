// What the program needs to know about its standard streams, on Linux and Windows alike.
#ifndef QUELBRIN_TOOL_TERMINAL_H
#define QUELBRIN_TOOL_TERMINAL_H

#include <cstdio>

namespace quelbrin_tool {

// True when the stream is an interactive terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);

// True when the terminal takes the escape sequences that move the cursor up and clear
// lines (every terminal on Linux; a Windows console once asked to, where it can).
bool TerminalMovesCursor(std::FILE* stream);

// Puts the stream into binary mode, so that Windows writes bytes and line ends unchanged.
void SetBinaryMode(std::FILE* stream);

// A broken pipe then shows as a failed write instead of ending the program, so that an
// acquisition still stops its module when the reader of standard output goes away.
void IgnoreBrokenPipe();

} // namespace quelbrin_tool

#endif
