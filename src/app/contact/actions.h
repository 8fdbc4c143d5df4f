#pragma once
// Console actions over each agent's own contacts and their activities.
namespace kiv::ws {
class Context;
}

namespace kiv::app::contact {

void ActionFindContactList(ws::Context& c);  // "contact.findContactList"
void ActionGetInfo(ws::Context& c);          // "contact.getInfo"
void ActionSaveContact(ws::Context& c);      // "contact.saveContact"
void ActionUpdate(ws::Context& c);           // "contact.update"
void ActionDelete(ws::Context& c);           // "contact.delete"
void ActionActivityPageList(ws::Context& c); // "cActivity.pageList"
void ActionAddActivity(ws::Context& c);      // "cActivity.addActivity"

}  // namespace kiv::app::contact
