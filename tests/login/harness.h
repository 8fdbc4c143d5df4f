#pragma once
// The real server inside the test process (HTTP, "/ws", the action table, the hub, the stores), and a
// WebSocket client that talks to it. Tests drive actions over real connections and may look at the
// server's side (the hub, the stores) directly.
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace kiv::testing {

enum class Store { Embedded, MariaDB };

const char* Env(const char* k);
bool HaveServices();

// A configuration for a fresh data directory: the embedded stores, or the MariaDB and Redis of the
// test run (a database of this suite's own, emptied).
config::Config FreshConfig(const std::filesystem::path& dir, Store store);
config::Config MariaDBSettings(config::Config c);

// Starts the server once per process on a free port (the stores follow the running configuration).
class Server {
 public:
  static Server& Start();
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
};

// One WebSocket connection.
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(std::string_view action, const boost::json::value& params = nullptr);
  void SendRaw(std::string_view text);
  // The next message (reply or push); nullopt after the time-out or when the connection closed.
  std::optional<boost::json::object> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // Sends and waits for the reply of that action; pushes met on the way are kept for Pushes().
  boost::json::object Call(std::string_view action, const boost::json::value& params = nullptr);
  std::vector<boost::json::object> Pushes() const { return pushes_; }
  // True when the server closed the connection within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait);
  // The local port, which the server sees as the connection's peer port.
  uint16_t LocalPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<boost::json::object> pushes_;
};

int64_t Code(const boost::json::object& reply);
std::string Msg(const boost::json::object& reply);

}  // namespace kiv::testing
