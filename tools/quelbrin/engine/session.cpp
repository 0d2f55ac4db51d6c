/*
 * Opens the library for one command, finds the modules the kit reports and sends settings to one
 * of them. A LibrarySession brackets the library's load and unload, so the module calls here
 * belong within its lifetime. Discovery is by polling: each round asks for every ID, and a result
 * counts once it has held still or the budget is gone. ResolveModule builds on that to settle on
 * one ID, which ApplySettings can then take.
 */
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "errors.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr auto STABLE_FOR = std::chrono::milliseconds(150);

// IDs come out in ascending order, so two results can be compared directly as sets. Any status
// other than QUELBRIN_ERR_NONE leaves the ID out.
std::vector<int> ModulesPresent() {
    std::vector<int> ids;
    for (int id = 0; id < MODULE_IDS; ++id) {
        if (Quelbrin_Chk(static_cast<int16_t>(id)) == QUELBRIN_ERR_NONE) {
            ids.push_back(id);
        }
    }
    return ids;
}

} // namespace

std::string IdText(const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids) {
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    }
    return text;
}

// The cast truncates to whole milliseconds: 1.5 gives 1500, 0.0025 gives 2.
std::chrono::milliseconds WaitBudget(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

LibrarySession::LibrarySession() {
    const uint32_t status = Quelbrin_Load();
    if (status != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
        const char* sim = std::getenv("QUELBRIN_SIM");
        // The simulated kit says itself, just above, why it refused its configuration.
        const std::string advice =
            sim != nullptr && *sim != '\0'
                ? "the simulated kit refused QUELBRIN_SIM (its message above says why)"
                : "check that the kit's driver is installed and that no other program holds "
                  "it";
        // Throwing from the constructor means the destructor never runs, so Quelbrin_Unload is
        // called only after a successful load.
        throw ToolError(EXIT_DEVICE,
                        std::string("cannot open the library: the USB kit answered status ") +
                            hex + "; " + advice);
    }
}

LibrarySession::~LibrarySession() { Quelbrin_Unload(); }

std::vector<int> WaitForModules(std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + budget;
    auto ids = ModulesPresent();
    // Any change restarts the quiet period. With module 0 there at once and module 3 seen at 100
    // ms, the set is returned at about 250 ms, budget permitting; a zero budget returns the first
    // look.
    auto stableSince = Clock::now();
    // An empty set waits for the whole budget: the first module may simply be late.
    while (Clock::now() < end && (ids.empty() || Clock::now() - stableSince < STABLE_FOR)) {
        std::this_thread::sleep_for(POLL_INTERVAL);
        auto now = ModulesPresent();
        if (now != ids) {
            ids = std::move(now);
            stableSince = Clock::now();
        }
    }
    return ids;
}

int ResolveModule(std::optional<int> id, std::chrono::milliseconds budget) {
    if (id) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + budget;
        uint16_t rc = Quelbrin_Chk(static_cast<int16_t>(*id));
        // Only "no device" is worth waiting out; any other status leaves the loop at once and goes
        // to Check.
        while (rc == QUELBRIN_ERR_NO_DEVICE && Clock::now() < end) {
            std::this_thread::sleep_for(POLL_INTERVAL);
            rc = Quelbrin_Chk(static_cast<int16_t>(*id));
        }
        Check("Quelbrin_Chk", *id, rc);
        return *id;
    }
    const auto ids = WaitForModules(budget);
    if (ids.empty()) {
        throw ToolError(EXIT_DEVICE,
                        "no module is present: plug one in, or see quelbrin list");
    }
    if (ids.size() > 1) {
        throw UsageError("modules " + IdText(ids) + " are present: choose one with --id");
    }
    return ids.front();
}

// Settings not given are not sent, and nothing sent before a refusal is undone here.
void ApplySettings(int id, const ModuleSettings& settings) {
    const auto module = static_cast<int16_t>(id);
    if (settings.clock) {
        Check("Quelbrin_Clock_Select", id,
              Quelbrin_Clock_Select(module, settings.clock->type, settings.clock->value,
                                    settings.clock->param));
    }
    if (settings.threshold) {
        Check("Quelbrin_ThLevel_Set", id,
              Quelbrin_ThLevel_Set(module, settings.threshold->level, settings.threshold->band));
    }
    if (settings.inputTypes) {
        Check("Quelbrin_InputType", id,
              Quelbrin_InputType(module, settings.inputTypes->type1, settings.inputTypes->type2));
    }
}

} // namespace quelbrin_tool
