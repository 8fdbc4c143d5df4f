#include "support/server/test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "router/actions.h"
#include "ws/endpoint.h"

namespace kiv::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Reads the upgrade request and hands the socket to the endpoint.
struct Upgrade : std::enable_shared_from_this<Upgrade> {
  explicit Upgrade(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buf;
  beast::http::request<beast::http::empty_body> req;

  void Run() {
    beast::http::async_read(socket, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !beast::websocket::is_upgrade(self->req) || self->req.target() != "/ws") {
        beast::error_code ignored;
        self->socket.close(ignored);
        return;
      }
      ws::UpgradeRequest r;
      r.target = std::string(self->req.target());
      for (auto& f : self->req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ws::Accept(std::move(self->socket), std::move(r));
    });
  }
};

struct Runtime {
  asio::io_context io;
  asio::thread_pool pool{4};
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  void AcceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Upgrade>(std::move(s))->Run();
      AcceptNext();
    });
  }
};

}  // namespace

TestServer& TestServer::Start(const ws::Settings& settings, std::function<void()> extraActions) {
  static TestServer server;
  static std::once_flag once;
  std::call_once(once, [&] {
    auto* rt = new Runtime();  // lives for the process, like the real server's
    router::RegisterActions();
    if (extraActions) extraActions();
    ws::Hub().Start(rt->io, [rt](std::function<void()> f) { asio::post(rt->pool, std::move(f)); }, settings);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    rt->acceptor.open(ep.protocol());
    rt->acceptor.set_option(asio::socket_base::reuse_address(true));
    rt->acceptor.bind(ep);
    rt->acceptor.listen();
    server.port_ = rt->acceptor.local_endpoint().port();
    rt->AcceptNext();
    for (int i = 0; i < 2; ++i) rt->threads.emplace_back([rt] { rt->io.run(); });
    for (auto& t : rt->threads) t.detach();
  });
  return server;
}

}  // namespace kiv::testing
