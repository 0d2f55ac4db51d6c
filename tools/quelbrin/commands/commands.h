// commands/: the top floor, the program itself. The command line, each command, progress
// lines, summaries and recording plans; it may include every floor below.
//
// The commands. Each parses and bounds its arguments first, then opens the library, and
// returns the program's exit code; failures come as ToolError.
#ifndef QUELBRIN_TOOL_COMMANDS_H
#define QUELBRIN_TOOL_COMMANDS_H

#include "options.h"

namespace quelbrin_tool {

int RunList(const ListOptions& options);
int RunStatus(const ModuleOptions& options);
int RunDioRead(const ModuleOptions& options);
int RunDioWrite(const DioWriteOptions& options);
int RunTrigger(const ModuleOptions& options);
int RunConfig(const ConfigOptions& options);
int RunAcquire(const AcquireOptions& options);
int RunScope(const ScopeOptions& options);

} // namespace quelbrin_tool

#endif
