#pragma once
// Actions of the connection layer itself.
namespace kiv::ws {
class Context;

void ActionClientsList(Context& c);          // "clients.list"
void ActionClientsBan(Context& c);           // "clients.ban"
void ActionClientsBanInfo(Context& c);       // "clients.banInfo"
void ActionClientsChangeStatus(Context& c);  // "clients.changeStatus"
void ActionSubscriber(Context& c);           // "subscriber"

}  // namespace kiv::ws
