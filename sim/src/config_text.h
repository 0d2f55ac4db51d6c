// The text form of a bus configuration, as QUELBRIN_SIM and qsim_configure take it.
#ifndef QUELBRIN_SIM_CONFIG_TEXT_H
#define QUELBRIN_SIM_CONFIG_TEXT_H

#include "quelbrin_sim.h"

#include <string>
#include <vector>

namespace qsim {

// Parses `text` into module configurations. On error returns false and names the bad
// token in `error`; `modules` is then unspecified.
bool ParseConfig(const std::string& text, std::vector<QsimModuleConfig>& modules,
                 std::string& error);

// The configuration of a process whose QUELBRIN_SIM is unset or empty.
std::vector<QsimModuleConfig> DefaultBus();

// Resolves the value of QUELBRIN_SIM (null when unset) into configurations: empty gives
// the default bus, "@path" the file's contents, anything else is configuration text.
bool EnvironmentConfig(const char* value, std::vector<QsimModuleConfig>& modules,
                       std::string& error);

}  // namespace qsim

#endif
