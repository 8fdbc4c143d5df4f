#pragma once
// The console's robots, events, scripts and message templates.

namespace kiv::ws {
class Context;
}

namespace kiv::app::robots {

void ActionRobotList(ws::Context& c);          // "robot.list"
void ActionRobotEnableList(ws::Context& c);    // "robot.enableList"
void ActionRobotSave(ws::Context& c);          // "robot.save"
void ActionRobotChangeStatus(ws::Context& c);  // "robot.changeStatus"
void ActionRobotDelete(ws::Context& c);        // "robot.delete"
void ActionEventAllEvents(ws::Context& c);     // "event.allEvents"
void ActionEventSave(ws::Context& c);          // "event.save"
void ActionScriptPageList(ws::Context& c);     // "script.pageList"
void ActionScriptDetail(ws::Context& c);       // "script.detail"
void ActionScriptUpdate(ws::Context& c);       // "script.update"
void ActionScriptDelete(ws::Context& c);       // "script.delete"
void ActionMsgPageList(ws::Context& c);        // "scriptMsg.pageList"
void ActionMsgFindByIds(ws::Context& c);       // "scriptMsg.findByIds"
void ActionMsgSave(ws::Context& c);            // "scriptMsg.save"
void ActionMsgDelete(ws::Context& c);          // "scriptMsg.delete"

}  // namespace kiv::app::robots
