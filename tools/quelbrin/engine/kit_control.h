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

// The samples per second per channel of the module just started with these start
// arguments, when the loaded kit can tell (the simulated kit can) and exactly one of its
// modules is acquiring (or waiting to) with them; nullopt otherwise (a kit without the
// call, a manual clock, two modules that cannot be told apart).
std::optional<double> KitRate(uint32_t count1, uint32_t count2, uint8_t option,
                              uint8_t countSel);

// The kit that serves the modules, as the kit itself says (its identity call). A kit
// without the call is the vendor's: its version and whether it simulates are then not
// said, and nothing is guessed from a file name.
KitIdentity ServingKit();
// For people: "simulated kit 1.1.0, simulated modules", "libusb kit 1.1.0, real modules",
// "the vendor's kit, simulated: not said by the kit".
std::string KitText(const KitIdentity& kit);

} // namespace quelbrin_tool

#endif
