#pragma once
// Console actions over tickets.
namespace kiv::ws {
class Context;
}

namespace kiv::app::tickets {

void ActionSave(ws::Context& c);       // "ticket.save"
void ActionAddEvent(ws::Context& c);   // "ticket.addEvent"
void ActionEventData(ws::Context& c);  // "ticket.eventData"
void ActionFindByKey(ws::Context& c);  // "ticket.findByKey"

}  // namespace kiv::app::tickets
