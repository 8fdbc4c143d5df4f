// The WebSocket actions of the dialog engine (rows of the router's action table).
#pragma once

namespace kiv::ws {
class Context;
}

namespace kiv::dialog {

void Initialize(ws::Context& c);     // "initialize"
void SessionStart(ws::Context& c);   // "session.start"
void DialogMsg(ws::Context& c);      // "dialog.msg"
void DialogResMsg(ws::Context& c);   // "dialog.resMsg"
void DialogEvent(ws::Context& c);    // "dialog.event"
void DialogSwitch(ws::Context& c);   // "dialog.switch"
void DialogAssume(ws::Context& c);   // "dialog.assume"
void DialogClose(ws::Context& c);    // "dialog.close"
void SessionList(ws::Context& c);    // "session.list"
void SessionCountAction(ws::Context& c);  // "session.count"
void KnowledgeReload(ws::Context& c);     // "knowledge.reload"
void RecordsFindByIds(ws::Context& c);    // "records.findByIds"
void RecordsFindRecords(ws::Context& c);  // "records.findRecords"
void RecordsPageList(ws::Context& c);     // "records.pageList"

}  // namespace kiv::dialog
