// The WebSocket actions of the dialog engine (rows of the router's action table).
#pragma once

namespace kiv::ws {
class Context;
}

namespace kiv::dialog {

void ActionInitialize(ws::Context& c);     // "initialize"
void ActionSessionStart(ws::Context& c);   // "session.start"
void ActionDialogMsg(ws::Context& c);      // "dialog.msg"
void ActionDialogResMsg(ws::Context& c);   // "dialog.resMsg"
void ActionDialogEvent(ws::Context& c);    // "dialog.event"
void ActionDialogSwitch(ws::Context& c);   // "dialog.switch"
void ActionDialogAssume(ws::Context& c);   // "dialog.assume"
void ActionDialogClose(ws::Context& c);    // "dialog.close"
void ActionSessionList(ws::Context& c);    // "session.list"
void ActionSessionCount(ws::Context& c);  // "session.count"
void ActionKnowledgeReload(ws::Context& c);     // "knowledge.reload"
void ActionRecordsFindByIds(ws::Context& c);    // "records.findByIds"
void ActionRecordsFindRecords(ws::Context& c);  // "records.findRecords"
void ActionRecordsPageList(ws::Context& c);     // "records.pageList"

}  // namespace kiv::dialog
