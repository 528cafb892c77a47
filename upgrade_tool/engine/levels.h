// The upgrade's levels in one table: each value of UPGRADE_DATE the driver starts from, with
// the steps a run from it sends, and the level a complete upgrade leaves. The driver picks its
// entry point here, the check expects the final level, and the command line's status and plan
// name the steps and refuse the levels that are not here.
#pragma once

#include <span>
#include <string_view>

#include "../host/session.h"
#include "../host/suite.h"

namespace schemalift {

// The level of a database that has never been upgraded (and of one without the row).
inline constexpr std::string_view kNeverUpgraded = "00000000";
// The level every database reaches at the end of a complete upgrade (step B4 writes it).
inline constexpr std::string_view kFinalLevel = "20200702";

// An entry point of the driver: from level, the steps of the step lists that run, in order.
struct LevelGate {
    std::string_view level;
    std::string_view steps;  // "ABC", "BC", "C": each letter one step list
};

inline constexpr LevelGate kLevelGates[] = {
    {kNeverUpgraded, "ABC"},
    {"20171118", "ABC"},
    {"20200405", "BC"},
    {kFinalLevel, "C"},
};

// The gate of a level as the level select reads it (exactly, blanks included); null when the
// upgrade does not know the level.
inline const LevelGate* level_gate(const Target& level) {
    if (!level) return nullptr;
    for (const LevelGate& gate : kLevelGates)
        if (*level == gate.level) return &gate;
    return nullptr;
}

// The level select reads a missing row as the level of a database never upgraded.
constexpr bool level_select_defaults_to_never_upgraded() {
    const std::string_view select = kLevelSelect;
    for (std::size_t i = 0; i + kNeverUpgraded.size() + 2 <= select.size(); ++i)
        if (select[i] == '\'' && select.substr(i + 1, kNeverUpgraded.size()) == kNeverUpgraded &&
            select[i + 1 + kNeverUpgraded.size()] == '\'')
            return true;
    return false;
}
static_assert(level_select_defaults_to_never_upgraded());

}  // namespace schemalift
