// The action table: every WebSocket action, its gate and its handler, in one place.
// Adding an action is one row; the handler named in the row is the function that serves it.
// An action whose area is not built yet is simply absent (it answers 1030).
#include "router/actions.h"

#include "ws/actions.h"
#include "ws/handler.h"

namespace kiv::router {

using ws::Gate;

namespace {

// clang-format off
const ws::Route kActions[] = {
    // action                    gate          handler
    {"clients.list",             Gate::Agent,  ws::ClientsList},
    {"clients.ban",              Gate::Agent,  ws::ClientsBan},
    {"clients.banInfo",          Gate::Agent,  ws::ClientsBanInfo},
    {"clients.changeStatus",     Gate::Agent,  ws::ClientsChangeStatus},
    {"subscriber",               Gate::Agent,  ws::Subscriber},
};
// clang-format on

}  // namespace

void RegisterActions() { ws::Register(kActions); }

}  // namespace kiv::router
