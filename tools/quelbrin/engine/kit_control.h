// The tool's one way to the loaded kit's own calls beyond the ten the library uses.
//
// The tool links only the library; which kit serves the modules is decided by what is
// loaded beside it (the simulated kit, a kit for real modules, the vendor's). A kit may
// export further calls of its own (the simulated kit's control interface does); each is
// looked up here by name at run time, and every function below answers nullopt when the
// loaded kit does not have the call. No other file of the tool looks up a kit call or
// includes a kit's or the simulator's header: a new kit call is one more function here,
// built on LookUp in kit_control.cpp, and the rest of the tool stays unaware of kits.
#ifndef QUELBRIN_TOOL_KIT_CONTROL_H
#define QUELBRIN_TOOL_KIT_CONTROL_H

#include <cstdint>
#include <optional>
#include <string>

#include "capture_model.h"

namespace quelbrin_tool {

// The samples per second per channel that the loaded kit runs module `id` at now (its
// clock as last set), when the kit can tell (the simulated kit can, by the module's ID);
// nullopt otherwise (a kit without the calls, a manual clock, no module or two that answer
// to `id`).
std::optional<double> KitRate(int id);

// Samples of `channel` that the module `id` may still hold from before the first sample
// it dropped: 0 when the kit tells that the module itself dropped none since its start
// (a refusal then was the library's ring's), else what its FIFO holds now; nullopt when
// the kit cannot tell.
std::optional<uint64_t> ModuleMayHold(int id, int channel);

// Which module answers to `id` now, as the kit names it, when exactly one does; nullopt
// when the kit cannot tell. A module plugged in gets a name never used before.
std::optional<int64_t> ModuleInstance(int id);
// Whether the module of that name is still plugged in, when the kit can tell. Through the
// library's own calls a module unplugged and plugged back between two looks cannot be told
// from one that stopped: it answers again, idle, under its ID.
std::optional<bool> InstancePlugged(int64_t instance);

// The kit that serves the modules, as the kit itself says (its identity call). A kit
// without the call is the vendor's: its version and whether it simulates are then not
// said, and nothing is guessed from a file name.
KitIdentity ServingKit();
// For people: "simulated kit 1.1.0, simulated modules", "libusb kit 1.1.0, real modules",
// "the vendor's kit, simulated: not said by the kit".
std::string KitText(const KitIdentity& kit);

} // namespace quelbrin_tool

#endif
