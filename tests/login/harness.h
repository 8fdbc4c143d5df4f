#pragma once
// The login suites' view of the in-process test server: a configuration for a fresh data directory,
// the stores following it, and connections that the server side can be told apart by.
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "ws/client.h"

namespace kiv::testing {

class WsClient;

enum class Store { Embedded, MariaDB };

const char* Env(const char* k);
bool HaveServices();

// A configuration for a fresh data directory: the embedded stores, or the MariaDB and Redis of the
// test run (a database of the running test's own).
config::Config FreshConfig(const std::filesystem::path& dir, Store store);
// The data directory of this process's tests (tag + pid). The process ends without static
// destructors (the server's threads still run), so a suite removes it in its TearDownTestSuite.
std::filesystem::path ProcessDir(const std::string& tag);
void RemoveProcessDir(const std::string& tag);
config::Config MariaDBSettings(config::Config c);

// Starts the in-process server once (stores, action table, hub, "/ws") and moves the stores to the
// running configuration; call after config::Set.
void StartServerOnConfig();

// One WebSocket connection to the test server. Each carries its own client address, so the
// server's side of it can be found (ServerSide).
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SendRaw(std::string_view text);
  std::optional<boost::json::object> WaitFor(std::string_view action,
                                             std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Sends and waits for the reply; a missing reply reads as code -999.
  boost::json::object Call(std::string_view action, const boost::json::value& params = nullptr);
  bool ClosedWithin(std::chrono::milliseconds wait);
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<WsClient> ws_;
  std::string address_;
};

// The server's connection object of c.
std::shared_ptr<ws::Client> ServerSide(const Conn& c);

int64_t Code(const boost::json::object& reply);
std::string Msg(const boost::json::object& reply);

}  // namespace kiv::testing
