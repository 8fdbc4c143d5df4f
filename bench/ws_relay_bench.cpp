// Yardstick for the connection layer: a minimal relay of raw WebSocket frames on Beast. Connections
// are paired in arrival order and every text frame is forwarded to the partner.
//   ws_relay_bench PORT [THREADS]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts WebSocket connections, joins each newcomer to the one left waiting, and passes messages
// between the two. After the handshake, Pair looks for a partner and starts the read loop; a
// message read is moved into the partner's Send, which posts it to that peer's strand, where it is
// queued and written in turn. Pending handlers hold a shared_ptr to their peer, so nothing else
// has to own it.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  std::weak_ptr<Peer> partner;
  std::deque<std::string> out;  // strand only
  bool writing = false;

  void Start() {
    ws.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Pair();
    });
  }
  void Pair();
  void Read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return;
      // Copied out first, since consume gives these bytes back to the buffer for the next frame.
      std::string msg(static_cast<const char*>(self->buf.data().data()), n);
      self->buf.consume(n);
      if (auto p = self->partner.lock()) p->Send(std::move(msg));
      self->Read();
    });
  }
  void Send(std::string msg) {
    asio::post(ws.get_executor(), [self = shared_from_this(), m = std::move(msg)]() mutable {
      self->out.push_back(std::move(m));
      self->Write();
    });
  }
  void Write() {
    // A Beast stream takes one async_write at a time, so a call during a write leaves the message
    // queued and the completion handler picks it up. Its buffer points into out.front(), which
    // push_back on a deque does not move.
    if (writing || out.empty()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      self->out.pop_front();
      if (!ec) self->Write();
    });
  }
};

std::mutex pairMu;
std::weak_ptr<Peer> waiting;

void Peer::Pair() {
  std::shared_ptr<Peer> other;
  {
    // Taking the waiting peer or becoming it is one step under the lock: of arrivals A, B, C, A
    // waits, B takes A and empties the slot, C waits. A waiting peer that has since been destroyed
    // fails to lock, and the newcomer replaces it.
    std::lock_guard l(pairMu);
    other = waiting.lock();
    if (other) waiting.reset();
    else waiting = shared_from_this();
  }
  if (other) {
    partner = other;
    other->partner = shared_from_this();
  }
  // A peer still without a partner reads too; its messages are dropped until one arrives.
  Read();
}

void AcceptLoop(tcp::acceptor& acc, asio::io_context& io) {
  acc.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Peer>(std::move(s))->Start();
    }
    // Armed again after a failed accept as well; the pending accept is also the work that keeps
    // io.run() from returning.
    AcceptLoop(acc, io);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : int(std::thread::hardware_concurrency());
  asio::io_context io(threads);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::atoi(argv[1]))));
  acc.listen(4096);
  AcceptLoop(acc, io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}
