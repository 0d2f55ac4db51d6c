// host/: the tool's bottom floor. What every floor above uses and nothing of the tool below
// it: errors with their exit codes, the option types the command line fills, module settings
// parsed and bounded, the terminal, interrupts and time as text. It includes only the
// public API and the standard library.
//
// Errors that end a command, each with its exit code and a message that says what to do.
#ifndef QUELBRIN_TOOL_ERRORS_H
#define QUELBRIN_TOOL_ERRORS_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "exit_codes.h"

namespace quelbrin_tool {

class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ExitCode Code() const { return code_; }

private:
    ExitCode code_;
};

// The reader of standard output went away (a closed pipe): the recording ends quietly.
class ReaderGone : public ToolError {
public:
    explicit ReaderGone(const std::string& message) : ToolError(EXIT_OK, message) {}
};

inline ToolError UsageError(const std::string& message) {
    return ToolError(EXIT_USAGE, message);
}

inline ToolError OutputError(const std::string& message) {
    return ToolError(EXIT_OUTPUT, message);
}

// The text for a failed library call: what failed, the result code and its meaning, and
// what the user can do about it. `call` is the library function, `id` the module.
std::string DeviceErrorText(const char* call, int id, unsigned resultCode);

inline ToolError DeviceError(const char* call, int id, unsigned resultCode) {
    return ToolError(EXIT_DEVICE, DeviceErrorText(call, id, resultCode));
}

// Throws DeviceError unless the call succeeded.
void Check(const char* call, int id, uint16_t resultCode);

} // namespace quelbrin_tool

#endif
