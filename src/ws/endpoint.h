#pragma once
// The "/ws" endpoint: takes an upgraded HTTP connection and runs it as a Client.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kiv::ws {

// The upgrade request as the HTTP server parsed it.
struct UpgradeRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<void> hold;  // kept for the connection's life (its place in the per-address count)
};

// Completes the WebSocket handshake on the socket and starts the connection's reader and writer.
void Accept(boost::asio::ip::tcp::socket socket, UpgradeRequest request);

}  // namespace kiv::ws
