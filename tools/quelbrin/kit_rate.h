// The rate a module runs at, where the kit can tell: the simulated kit answers through its
// control API, which is looked up in the loaded kit at run time (a real kit has none, and
// the tool links nothing but the library).
#ifndef QUELBRIN_TOOL_KIT_RATE_H
#define QUELBRIN_TOOL_KIT_RATE_H

#include <cstdint>
#include <optional>

namespace quelbrin_tool {

// The samples per second per channel of the module just started with these start
// arguments, when the loaded kit is the simulated one and exactly one of its modules is
// acquiring (or waiting to) with them; nullopt otherwise (a real kit, a manual clock, two
// modules that cannot be told apart).
std::optional<double> KitRate(uint32_t count1, uint32_t count2, uint8_t option,
                              uint8_t countSel);

} // namespace quelbrin_tool

#endif
