// The text form of a bus configuration, as QUELBRIN_SIM and qsim_configure take it.
#ifndef QUELBRIN_SIM_CONFIG_TEXT_H
#define QUELBRIN_SIM_CONFIG_TEXT_H

#include "quelbrin_sim.h"

#include <string>
#include <vector>

namespace qsim {

// The longest configuration text (and configuration file) the kit takes, in bytes.
constexpr size_t kConfigTextLimit = 1u << 20;

// Parses `text` into module configurations, each starting from the default module. On
// error returns false, names the module (by its ID) and the bad token in `error`, and
// leaves `modules` empty.
bool ParseConfig(const std::string& text, std::vector<QsimModuleConfig>& modules,
                 std::string& error);

// The configuration of a process whose QUELBRIN_SIM is unset or empty.
std::vector<QsimModuleConfig> DefaultBus();

// Resolves the value of QUELBRIN_SIM (null when unset) into configurations: empty gives
// the default bus, "@path" the contents of that regular file, anything else is
// configuration text.
bool EnvironmentConfig(const char* value, std::vector<QsimModuleConfig>& modules,
                       std::string& error);

}  // namespace qsim

#endif
