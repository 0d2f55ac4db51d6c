#include "interrupt.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace quelbrin_tool {

namespace {

// Set from a signal handler or the console's control thread: it must be lock-free.
std::atomic<bool> interrupted{false};
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the interrupt flag must be lock-free");

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        // A second interrupt falls through to the default handler, which ends the process.
        return interrupted.exchange(true) ? FALSE : TRUE;
    default:
        return FALSE;
    }
}
#else
extern "C" void OnSignal(int) { interrupted.store(true); }
#endif

} // namespace

void InstallInterruptHandler() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // The handler is used once; a second Ctrl-C gets the default action and ends the program.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool Interrupted() { return interrupted.load(); }

} // namespace quelbrin_tool
