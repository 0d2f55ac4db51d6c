// quelbrin: entry point. Parses the command line, runs the command and turns its outcome
// into the exit code.
#include <cstdio>
#include <exception>

#include "cli.h"
#include "commands.h"
#include "errors.h"

namespace quelbrin_tool {

namespace {

int Dispatch(const Invocation& inv) {
    switch (inv.kind) {
    case CommandKind::List: return RunList(inv.list);
    case CommandKind::Acquire: return RunAcquire(inv.acquire);
    case CommandKind::Status: return RunStatus(inv.module);
    case CommandKind::DioRead: return RunDioRead(inv.module);
    case CommandKind::DioWrite: return RunDioWrite(inv.dioWrite);
    case CommandKind::Trigger: return RunTrigger(inv.module);
    case CommandKind::Config: return RunConfig(inv.config);
    case CommandKind::Scope: return RunScope(inv.scope);
    case CommandKind::Serve: return RunServe(inv.serve);
    }
    // Reached only when the kind matches no case above, since the switch has no default to catch
    // it.
    return EXIT_INTERNAL;
}

} // namespace

} // namespace quelbrin_tool

int main(int argc, char** argv) {
    using namespace quelbrin_tool;
    try {
        Invocation invocation;
        // A value here ends the program at once with that exit code. Otherwise the invocation has
        // been filled in and goes on to Dispatch.
        if (const auto done = ParseCommandLine(argc, argv, invocation)) {
            return *done;
        }
        return Dispatch(invocation);
    } catch (const ToolError& e) {
        // Output still buffered goes out first, so that results already printed come before the
        // error line when both streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "quelbrin: %s\n", e.what());
        return e.Code();
    } catch (const std::exception& e) {
        // Exceptions that no command turned into a ToolError end here, and all share one exit
        // code.
        std::fprintf(stderr, "quelbrin: internal error: %s\n", e.what());
        return EXIT_INTERNAL;
    }
}
