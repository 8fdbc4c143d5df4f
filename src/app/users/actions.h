#pragma once
// Console actions over the people the system knows.
namespace kiv::ws {
class Context;
}

namespace kiv::app::users {

void ActionList(ws::Context& c);    // "user.list"
void ActionInfo(ws::Context& c);    // "user.info"
void ActionUpdate(ws::Context& c);  // "user.update"
void ActionDelete(ws::Context& c);  // "user.delete"

}  // namespace kiv::app::users
