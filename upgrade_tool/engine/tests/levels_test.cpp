// The level table against the step lists: the levels the steps write are the table's, the last
// one written is the final level, and each gate's steps end at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levels.h"
#include "upgrade.h"

namespace schemalift {
namespace {

// The levels the step lists write into UPGRADE_DATE, in order, with the step that writes each.
std::vector<std::pair<char, Text>> written_levels() {
    std::vector<std::pair<char, Text>> out;
    const std::string head = "update t_sys_system set sys_var_value = '";
    for (const UpgradeStatement& s : upgrade_statements()) {
        if (s.sql.rfind(head, 0) != 0 || s.sql.find("sys_var_id = 'UPGRADE_DATE'") == Text::npos) continue;
        out.emplace_back(s.item.front(),
                         s.sql.substr(head.size(), s.sql.find('\'', head.size()) - head.size()));
    }
    return out;
}

TEST(Levels, TheStepsWriteTheTablesLevelsAndEndAtTheFinalLevel) {
    const auto written = written_levels();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back().second, kFinalLevel);
    for (const auto& [step, level] : written) {
        const LevelGate* gate = level_gate(level);
        ASSERT_NE(gate, nullptr) << level;
        // A database at the level a step writes goes on with the steps after that one.
        EXPECT_EQ(gate->steps.front(), step + 1) << level;
    }
}

TEST(Levels, GatesAreExactAndEveryOneEndsWithTheLastStep) {
    for (const LevelGate& gate : kLevelGates) {
        EXPECT_EQ(level_gate(Text(gate.level)), &gate);
        EXPECT_EQ(gate.steps.back(), 'C') << gate.level;
    }
    EXPECT_EQ(level_gate(Text(kNeverUpgraded))->steps, "ABC");
    EXPECT_EQ(level_gate(std::nullopt), nullptr);
    EXPECT_EQ(level_gate(Text("20200405 ")), nullptr);
    EXPECT_EQ(level_gate(Text("20210130")), nullptr);
}

}  // namespace
}  // namespace schemalift
