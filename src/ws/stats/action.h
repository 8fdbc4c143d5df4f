#pragma once
// The action of the runtime statistics.
namespace kiv::ws {
class Context;
class Client;
}

namespace kiv::ws::stats {

// "sys:status": the stored samples, then every new one. Host figures are for the server's own host
// (the terminal dashboard) and for logged-in agents (the console's live view).
void SysStatus(Context& c);

// A connection straight from this host: a loopback peer that names no other client address through
// forwarding headers (a local reverse proxy forwards outside clients).
bool FromThisHost(const Client& c);

}  // namespace kiv::ws::stats
