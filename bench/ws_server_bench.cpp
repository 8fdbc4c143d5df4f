// The connection layer as the load tool sees it: the real action table and "/ws" endpoint, plus
// two bench actions: "bench.join" binds the connection as an agent of group "bench", and
// "bench.group" sends one 200-byte message to that group carrying the monotonic send time.
//   ws_server_bench PORT IO_THREADS WORKERS [quiet|logged]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "router/actions.h"
#include "ws/context.h"
#include "ws/endpoint.h"
#include "ws/hub.h"
#include "util/log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace kiv;

// Runs the project's WebSocket hub on a loopback port, with two extra actions for load runs.
// Upgrade reads an accepted socket's HTTP request and, when it asks for a WebSocket, hands the
// socket over to ws::Accept with the target and headers. main registers the actions and starts the
// hub, with a thread pool to post its work to, before it accepts connections and runs the I/O
// threads.
struct GroupMsg {
  int64_t T = 0;
  std::string Pad;
  KIV_FIELDS(GroupMsg, KIV_FIELD(T, "t"), KIV_FIELD(Pad, "pad"))
};

struct Upgrade : std::enable_shared_from_this<Upgrade> {
  explicit Upgrade(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buf;
  beast::http::request<beast::http::empty_body> req;
  void Run() {
    beast::http::async_read(socket, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      // A failed read or a plain HTTP request gets no answer: the handler held the last reference,
      // so the socket closes with this object.
      if (ec || !beast::websocket::is_upgrade(self->req)) return;
      ws::UpgradeRequest r;
      r.target = std::string(self->req.target());
      // Name and value are views into req, which goes away with this object, so the headers are
      // copied into strings of their own.
      for (auto& f : self->req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      ws::Accept(std::move(self->socket), std::move(r));
    });
  }
};

void AcceptLoop(tcp::acceptor& acc, asio::io_context& io) {
  acc.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Upgrade>(std::move(s))->Run();
    AcceptLoop(acc, io);
  });
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT IO_THREADS WORKERS [quiet]\n", argv[0]);
    return 2;
  }
  int ioThreads = std::atoi(argv[2]), workers = std::atoi(argv[3]);
  // Just the exact word "quiet" switches message logging off; another word, or none, leaves the
  // setting as it was.
  if (argc > 4 && std::string(argv[4]) == "quiet") ws::MessageLogging() = false;
  router::RegisterActions();
  // Static, so the handler can use it without a capture; atomic, so joins running at the same time
  // still get different names: bench0, bench1 and so on.
  static std::atomic<int> next{0};
  static const ws::Route rows[] = {
      {"bench.join", ws::Gate::None,
       [](ws::Context& c) {
         c.client.ForceSetAppOnline("bench" + std::to_string(next++), "default", "", ws::Binding::Agent);
         c.client.GetUser()->SetGroupId("bench");
         c.SendOk();
       }},
      {"bench.group", ws::Gate::None,
       [](ws::Context&) {
         GroupMsg m;
         m.Pad.assign(160, 'p');
         // Read after the padding is filled, so that filling does not count as delivery time. The
         // clock and unit match NowNs in ws_peer.h, which lets a receiver on the same machine
         // subtract this from its own reading.
         m.T = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
         ws::Hub().SendToGroup("bench", ws::ActionBytes("bench.groupMsg", 0, {}, m));
       }},
  };
  ws::Register(rows);
  asio::io_context io(ioThreads);
  asio::thread_pool pool{size_t(workers)};
  // The callback keeps a reference to pool, which stays valid while main waits in the joins below.
  ws::Hub().Start(io, [&pool](std::function<void()> f) { asio::post(pool, std::move(f)); }, ws::Settings{});
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::atoi(argv[1]))));
  acc.listen(4096);
  // Started before the threads: without a pending accept, io.run() could find no work and return
  // at once.
  AcceptLoop(acc, io);
  std::vector<std::thread> threads;
  for (int i = 0; i < ioThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}
