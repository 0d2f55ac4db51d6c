// The program's exit codes. Scripts rely on them: they stay as they are.
#ifndef QUELBRIN_TOOL_EXIT_CODES_H
#define QUELBRIN_TOOL_EXIT_CODES_H

namespace quelbrin_tool {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_INTERNAL = 1,  // a fault of the program itself
    EXIT_USAGE = 2,     // bad command line; nothing was sent to any module
    EXIT_DEVICE = 3,    // the library, the kit or a module refused or failed
    EXIT_DATA_LOSS = 4, // samples the module produced never reached the file
    EXIT_OUTPUT = 5,    // the output could not be written
    EXIT_NOT_STARTED = 6, // the start condition (trigger, level) never came
    EXIT_NETWORK = 7      // the NATS broker could not be reached, or refused this client
};

} // namespace quelbrin_tool

#endif
