#pragma once

namespace kiv::http {
class Server;
}

namespace kiv::router {

// Fills the action table (once, at start, before the server listens).
void RegisterActions();
// The "/ws" route: upgraded connections become clients of the hub.
void RegisterWebSocket(http::Server& server);

}  // namespace kiv::router
