// Ctrl-C during an acquisition: the first one asks the acquisition to end cleanly (stop the
// module, drain the rings, close the file); a second one ends the program at once.
#ifndef QUELBRIN_TOOL_INTERRUPT_H
#define QUELBRIN_TOOL_INTERRUPT_H

namespace quelbrin_tool {

// Catches SIGINT and SIGTERM (Ctrl-C, Ctrl-Break and console close on Windows).
void InstallInterruptHandler();

// True once an interrupt has arrived.
bool Interrupted();

} // namespace quelbrin_tool

#endif
