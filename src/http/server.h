#pragma once
// The HTTP server: routes by method and path (or path prefix), hands WebSocket upgrades to their
// owner, applies the cross-origin rules and recovery to every request. Handlers run on the worker
// pool, never on the I/O threads. Beast stays inside server.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/status.h"
#include "util/time.h"

namespace kiv {
class WorkerPool;
}

namespace kiv::protocol {
struct HttpReply;
}

namespace kiv::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the path, percent-decoded
  std::string rawTarget;  // path and query as received
  std::string query;   // raw query text after "?"
  std::vector<http::Header> headers;
  std::string body;
  std::string remote;  // peer address, without port
  bool keepAlive = true;
  // The connection's place in the per-address count: whoever takes over the socket (an upgrade)
  // keeps it for the connection's life.
  std::shared_ptr<void> hold;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A decoded query parameter ("+" is a blank); `found` tells presence apart from an empty value.
  std::string Query(std::string_view key, bool* found = nullptr) const;
};

struct Response {
  int status = 200;
  std::vector<http::Header> headers;  // written in this order; repeated names allowed
  std::string body;
  bool head_only = false;  // send the headers (with the body's length) but not the body

  // Replaces every header of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
  // A cookie; cookies carry SameSite=None so the widget works inside other sites.
  void SetCookie(std::string_view name, std::string_view value, int maxAgeSeconds = 0,
                 std::string_view path = "/", bool secure = false, bool httpOnly = false);
};

using Handler = std::function<void(const Request&, Response&)>;

// The one way a handler answers with a JSON reply: its status, the JSON content type, its body.
void WriteJson(Response& res, protocol::HttpReply reply);
// The parsed upgrade request (its headers carry Sec-WebSocket-Key etc.).
using UpgradeRequest = Request;
// Runs on an I/O thread with the connection's socket: it must not block.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket, UpgradeRequest)>;

struct ServerOptions {
  size_t BodyLimit = 16u << 20;  // larger bodies are answered 413
  bool LogRequests = false;      // test mode: one log line per request
  Duration IdleTimeout = std::chrono::seconds(60);  // keep-alive idle before a request, reading a body
  Duration HeaderTimeout = std::chrono::seconds(10);  // from a request's first byte to its last header
  size_t MaxConnsPerAddress = 0;  // concurrent connections from one peer address (0: no cap)
};

class Server {
 public:
  Server(boost::asio::io_context& io, WorkerPool& pool, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Method "*" matches every method. With `prefix`, the route serves the path itself and everything
  // below it; the longest matching prefix wins, an exact route wins over prefixes.
  void Handle(std::string method, std::string pathOrPrefix, Handler h, bool prefix = false);
  void Upgrade(std::string path, UpgradeHandler h);

  // Binds all interfaces (port 0: any free port, see Port()) and starts accepting.
  Status Listen(uint16_t port);
  uint16_t Port() const;
  // Stops accepting new connections.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The cross-origin rules on their own (applied by the server before routing): returns true when
// the request is answered already (OPTIONS).
bool ApplyCors(const Request& req, Response& res);

}  // namespace kiv::http
