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
int RunServe(const ServeOptions& options);
int RunRemoteList(const ListOptions& options); // list --nats

// Windows builds have no NATS client (Debian builds it for the host only): what serve and
// list --nats say there.
constexpr const char* NO_NATS_TEXT =
    "this build of quelbrin has no NATS (Debian has no NATS client for the Windows "
    "compilers): run quelbrin serve and the --nats commands on Linux";

// What `acquire` sends to module `id` and when it ends its recording, from the command
// line's module options (settings, channels, samples or duration, count, option, trigger,
// rate, start timeout), with acquire's own checks; ToolError (EXIT_USAGE) when refused.
struct ModulePlan;
ModulePlan MakeModulePlan(const AcquireOptions& options, int id);

} // namespace quelbrin_tool

#endif
