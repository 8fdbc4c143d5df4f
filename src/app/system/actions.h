#pragma once
// Settings actions: the system status, the peer list, reading and changing the configuration.
namespace kiv::ws {
class Context;
}

namespace kiv::app::system {

void ActionStatus(ws::Context& c);    // "systems.status"
void ActionDiscover(ws::Context& c);  // "systems.agents"
void ActionConfigs(ws::Context& c);   // "systems.configs"
void ActionUpdates(ws::Context& c);   // "systems.updates"

}  // namespace kiv::app::system
