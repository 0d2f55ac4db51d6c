// The library opened for the length of one command, and the modules it finds.
#ifndef QUELBRIN_TOOL_SESSION_H
#define QUELBRIN_TOOL_SESSION_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "settings.h"

namespace quelbrin_tool {

constexpr int MODULE_IDS = 16;

// Opens the library on construction (ToolError with EXIT_DEVICE when it cannot), closes it
// on destruction.
class LibrarySession {
public:
    LibrarySession();
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
};

// The kit reports modules on a thread of its own after the opening, so the set is polled
// until it has stayed the same for a short while, or the budget is spent; while no module
// has appeared, the whole budget.
std::vector<int> WaitForModules(std::chrono::milliseconds budget);

// The module a command works on: `id` when given (waiting up to the budget for it to
// appear), otherwise the only module present. Throws ToolError when there is none, or when
// several are present and none was chosen.
int ResolveModule(std::optional<int> id, std::chrono::milliseconds budget);

// "0, 3, 5", for messages.
std::string IdText(const std::vector<int>& ids);

// Sends the settings that are given, in the order clock, threshold, input types; throws
// ToolError (EXIT_DEVICE) at the first the module refuses.
void ApplySettings(int id, const ModuleSettings& settings);

// The --wait option as a budget.
std::chrono::milliseconds WaitBudget(double seconds);

} // namespace quelbrin_tool

#endif
