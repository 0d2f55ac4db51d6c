// A recording plan: the modules of one recording and each one's own settings, from a JSON
// file (--plan FILE; its schema is tools/plan.schema.json). Everything is checked and
// bounded before any module is touched.
#ifndef QUELBRIN_TOOL_PLAN_H
#define QUELBRIN_TOOL_PLAN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace quelbrin_tool {

// What a plan says about one module; what it leaves out comes from the command line.
struct PlannedModule {
    int id = 0;
    SettingsText settings;         // as the command line spells them
    std::optional<int> channels;   // 1 or 2
    std::optional<int> option;     // start option 0-3
    std::optional<int64_t> count;  // CountSel 1, Count1
    std::optional<int64_t> count2; // CountSel 0, Count2
    std::optional<double> rate;    // what the module's file records
};

// The most a plan file may hold.
constexpr std::size_t PLAN_MAX_BYTES = 1 << 20;

// Parses a plan's text; ToolError (EXIT_USAGE) naming `origin` and what is wrong.
std::vector<PlannedModule> ParsePlan(const std::string& text, const std::string& origin);
// Reads and parses a plan file (a regular file of at most PLAN_MAX_BYTES).
std::vector<PlannedModule> ReadPlan(const std::string& path);

// The module IDs of --id: "3" or "0,3,5", each 0-15, none twice.
std::vector<int> ParseIdList(const std::string& text);

} // namespace quelbrin_tool

#endif
