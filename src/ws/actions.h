#pragma once
// Actions of the connection layer itself.
namespace kiv::ws {
class Context;

void ClientsList(Context& c);          // "clients.list"
void ClientsBan(Context& c);           // "clients.ban"
void ClientsBanInfo(Context& c);       // "clients.banInfo"
void ClientsChangeStatus(Context& c);  // "clients.changeStatus"
void Subscriber(Context& c);           // "subscriber"

}  // namespace kiv::ws
