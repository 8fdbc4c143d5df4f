#pragma once

namespace kiv::http {
class Server;
}

namespace kiv::router {

// The HTTP routes that follow "/ws", in their fixed order: the test-mode diagnostics, the signed
// "/api" group, the WeCom callback, then the served trees.
void RegisterHttpRoutes(http::Server& server);

}  // namespace kiv::router
