// The command line: commands, options and their help texts.
#ifndef QUELBRIN_TOOL_CLI_H
#define QUELBRIN_TOOL_CLI_H

#include <optional>

#include "options.h"

namespace quelbrin_tool {

enum class CommandKind { List, Acquire, Status, DioRead, DioWrite, Trigger, Config, Scope, Serve };

struct Invocation {
    CommandKind kind = CommandKind::List;
    ListOptions list;
    ModuleOptions module; // status, dio read, trigger
    DioWriteOptions dioWrite;
    ConfigOptions config;
    AcquireOptions acquire;
    ScopeOptions scope;
    ServeOptions serve;
};

// Parses the command line into `invocation`. Returns nullopt when a command is to run,
// otherwise the exit code to end with at once: 0 after --help or --version, EXIT_USAGE
// after a parse error (already reported on standard error).
std::optional<int> ParseCommandLine(int argc, char** argv, Invocation& invocation);

} // namespace quelbrin_tool

#endif
