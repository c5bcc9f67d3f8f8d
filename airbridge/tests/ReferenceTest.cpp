// The README's command reference against the bridge's own command table: every command the bridge
// knows has its row, no row names a command it does not know, and the plug-ins a row says serve it are
// those the bridge lets through.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AIRCommand.h"
#include "AIRCommandNames.h"

using quorvant::airplugin::AIRCommand;

namespace {

// The rows of the reference: each command a row names (several, separated by ", ") with the row's
// plug-ins cell.
std::multimap<std::string, std::string> ReferenceRows(const std::string& path) {
    std::ifstream file(path);
    std::multimap<std::string, std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Command reference";
        if (!inside || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream in(line.substr(1));
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell.substr(1, cell.size() - 2));
        if (cells.size() < 5) {
            ADD_FAILURE() << "a row without its five cells: " << line;
            continue;
        }
        std::istringstream names(cells[0]);
        for (std::string name; std::getline(names, name, ',');) {
            const auto open = name.find('`');
            const auto close = name.rfind('`');
            rows.emplace(name.substr(open + 1, close - open - 1), cells[1]);
        }
    }
    return rows;
}

TEST(CommandReference, EveryCommandOfTheBridgeHasOneRowAndNoOther) {
    const auto rows = ReferenceRows(KV_README);
    const std::vector<std::string> commands = {
#define KV_NAME_TEXT(name) #name,
        KV_AIR_COMMANDS(KV_NAME_TEXT)
#undef KV_NAME_TEXT
    };
    AIRCommand command;
    for (const std::string& name : commands) {
        ASSERT_EQ(rows.count(name), 1u)
            << name << " has no row, or several, in the README's command reference";
        const std::string plugins = rows.find(name)->second;
        const bool both = !command.isGipsOnly(AIRCommand::commandToInt(name));
        EXPECT_EQ(plugins, both ? "both" : "A/V") << name;
    }
    for (const auto& [name, plugins] : rows) {
        EXPECT_NE(AIRCommand::commandToInt(name), -1) << name << " is in the reference, not in the bridge";
    }
    EXPECT_EQ(rows.size(), commands.size());
}

}  // namespace
