#include "kit_control.h"

#include <algorithm>
#include <cmath>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "kit_identity.h"
#include "quelbrin_sim.h"

namespace quelbrin_tool {

namespace {

// The loaded kit's call of this name as a function of type Fn, or null when the kit does
// not export it.
template <typename Fn>
Fn LookUp(const char* name) {
#ifdef _WIN32
    HMODULE kit = GetModuleHandleA("WDAPI1021.dll");
    return kit == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kit, name)));
#else
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
#endif
}

// The simulated kit's control interface, as far as the tool uses it.
using ModulesFn = int32_t (*)(int32_t*, int32_t);
using StateFn = int32_t (*)(int32_t, QsimModuleState*);
using ReportedIdFn = int32_t (*)(int32_t);

// The one plugged module of the loaded kit that answers to `id`, by its control handle
// and state; nullopt when the kit has no such calls, or none or two answer to `id`.
struct KitModule {
    int32_t handle = 0;
    QsimModuleState state{};
};

std::optional<KitModule> FindModule(int id) {
    const auto modules = LookUp<ModulesFn>("qsim_modules");
    const auto state = LookUp<StateFn>("qsim_state");
    const auto reportedId = LookUp<ReportedIdFn>("qsim_reported_id");
    if (modules == nullptr || state == nullptr || reportedId == nullptr) {
        return std::nullopt;
    }
    constexpr int32_t CAPACITY = 64; // the simulated bus holds this many
    int32_t handles[CAPACITY];
    const int32_t n = modules(handles, CAPACITY);
    std::optional<KitModule> found;
    int candidates = 0;
    for (int32_t i = 0; i < n && i < CAPACITY; ++i) {
        QsimModuleState s{};
        if (reportedId(handles[i]) != id || state(handles[i], &s) != 0 || !s.plugged) {
            continue;
        }
        ++candidates; // two modules answering to one ID cannot be told apart
        found = KitModule{handles[i], s};
    }
    if (candidates != 1) {
        return std::nullopt;
    }
    return found;
}

} // namespace

std::optional<double> KitRate(int id) {
    const auto found = FindModule(id);
    if (!found) {
        return std::nullopt;
    }
    const double rate = found->state.sampleRate;
    if (!(rate > 0) || !std::isfinite(rate)) {
        return std::nullopt;
    }
    return rate;
}

std::optional<uint64_t> ModuleMayHold(int id, int channel) {
    const auto found = FindModule(id);
    if (!found || channel < 0 || channel > 1) {
        return std::nullopt;
    }
    const QsimModuleState& s = found->state;
    if (s.overrun[channel] == 0) {
        return 0;
    }
    return static_cast<uint64_t>(std::max(s.fifoCount[channel], 0));
}

std::optional<int64_t> ModuleInstance(int id) {
    const auto found = FindModule(id);
    if (!found) {
        return std::nullopt;
    }
    return found->handle;
}

std::optional<bool> InstancePlugged(int64_t instance) {
    const auto state = LookUp<StateFn>("qsim_state");
    if (state == nullptr || instance <= 0 || instance > INT32_MAX) {
        return std::nullopt;
    }
    QsimModuleState s{};
    if (state(static_cast<int32_t>(instance), &s) != 0) {
        return std::nullopt;
    }
    return s.plugged != 0;
}

KitIdentity ServingKit() {
    const auto identity = LookUp<KitIdentityCall>(KIT_IDENTITY_NAME);
    if (identity == nullptr) {
        return KitIdentity{"vendor", std::nullopt, std::nullopt};
    }
    char name[KIT_IDENTITY_TEXT_MAX] = {};
    char version[KIT_IDENTITY_TEXT_MAX] = {};
    int32_t simulated = -1;
    const int32_t result = identity(name, KIT_IDENTITY_TEXT_MAX, version, KIT_IDENTITY_TEXT_MAX,
                                    &simulated);
    if (result != KIT_IDENTITY_OK || (simulated != 0 && simulated != 1)) {
        return KitIdentity{"unknown (its identity call answered " + std::to_string(result) + ")",
                           std::nullopt, std::nullopt};
    }
    return KitIdentity{name, std::string(version), simulated == 1};
}

std::string KitText(const KitIdentity& kit) {
    if (!kit.simulated) {
        return (kit.name == "vendor" ? std::string("the vendor's kit") : kit.name) +
               ", simulated: not said by the kit";
    }
    return kit.name + " kit " + kit.version.value_or("") +
           (*kit.simulated ? ", simulated modules" : ", real modules");
}

} // namespace quelbrin_tool
