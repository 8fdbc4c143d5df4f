#pragma once
// What a script node answers: its template messages in force, its notice or options, its text.
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dialog/msg.h"
#include "model/robots/script_tree.h"
#include "tables/composite.h"

namespace kiv::robot {

using MsgsMap = std::unordered_map<uint64_t, tables::ScriptsMsgRes>;

// A daily template (type 1) is in force strictly inside its window of local times of day, also when
// the window crosses midnight (22:00-06:00); a date-range template (type 2) from start to end.
bool InForce(const tables::ScriptsMsgs& m, std::time_t now);

std::vector<dialog::Msg> ToMsg(const model::robots::ScriptNode& node, const MsgsMap& msgs, std::time_t now);

}  // namespace kiv::robot
