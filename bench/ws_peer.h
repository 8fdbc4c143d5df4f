// The load tools' side of a WebSocket connection, and the threads that run many of them.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One client connection on its own strand: every frame read goes to onMessage, queued frames are
// written one at a time. Queue and the handlers run on the strand; Send and Post from anywhere.
struct WsPeer : std::enable_shared_from_this<WsPeer> {
  explicit WsPeer(asio::io_context& io) : ws(asio::make_strand(io.get_executor())), timer(ws.get_executor()) {}
  virtual ~WsPeer() = default;

  // The strand's own type rather than any_io_executor: every operation copies its executor, and a
  // type-erased copy costs the load tool more than the frames themselves.
  using Strand = asio::strand<asio::io_context::executor_type>;
  websocket::stream<asio::basic_stream_socket<tcp, Strand>> ws;
  beast::flat_buffer buf;
  std::deque<std::string> out;
  bool writing = false;
  // Successive frames leave at least this far apart (0: at once).
  int64_t minGapNs = 0;
  int64_t lastWrite = 0;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer;
  std::atomic<bool> ready{false};
  std::function<void(std::string_view)> onMessage;
  // Called on the strand when the connection ends; `closing` tells whether Close asked for it.
  std::function<void()> onClose;
  bool closing = false;

  void Connect(const tcp::endpoint& ep, std::function<void(bool)> done) {
    ws.next_layer().async_connect(ep, [self = shared_from_this(), done, ep](beast::error_code ec) {
      if (ec) return done(false);
      self->ws.next_layer().set_option(tcp::no_delay(true));
      self->ws.async_handshake(ep.address().to_string(), "/ws", [self, done](beast::error_code ec2) {
        if (ec2) return done(false);
        self->ready = true;
        self->Read();
        done(true);
      });
    });
  }
  void Read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        if (self->onClose) self->onClose();
        self->onMessage = nullptr;  // its captures may hold the peer
        self->onClose = nullptr;
        return;
      }
      std::string_view m(static_cast<const char*>(self->buf.data().data()), n);
      if (self->onMessage) self->onMessage(m);
      self->buf.consume(n);
      self->Read();
    });
  }
  void Post(std::function<void()> f) { asio::post(ws.get_executor(), std::move(f)); }
  // Ends the connection with a close frame (from anywhere), once the queued frames are written.
  void Close() {
    Post([self = shared_from_this()] {
      if (self->closing) return;
      self->closing = true;
      while (self->out.size() > 1) self->out.pop_back();  // the front may be on its way
      if (!self->writing) self->SendClose();
    });
  }
  void Queue(std::string s) {
    out.push_back(std::move(s));
    Write();
  }
  void Send(std::string s) {
    Post([self = shared_from_this(), s = std::move(s)]() mutable { self->Queue(std::move(s)); });
  }

 private:
  void Write() {
    if (writing || out.empty() || closing) return;
    writing = true;
    if (minGapNs > 0) {
      int64_t wait = lastWrite + minGapNs - NowNs();
      if (wait > 0) {
        timer.expires_after(std::chrono::nanoseconds(wait));
        timer.async_wait([self = shared_from_this()](beast::error_code) { self->WriteNow(); });
        return;
      }
    }
    WriteNow();
  }
  void SendClose() {
    ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }
  void WriteNow() {
    if (closing) {  // closed while the gap timer ran
      writing = false;
      out.clear();
      return SendClose();
    }
    lastWrite = NowNs();
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      if (!self->out.empty()) self->out.pop_front();
      if (self->closing) {
        if (!ec) self->SendClose();
        return;
      }
      if (!ec) self->Write();
    });
  }
};

// I/O threads for many peers: one io_context per thread, peers dealt out in turn. One context shared
// by all threads had them queue on its lock and wake each other for every completion; the load tool
// then spent more CPU than the server it measured and set the rate itself.
struct PeerPool {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};

  explicit PeerPool(int n) {
    for (int i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*ios.back()));
    }
    for (auto& io : ios) threads.emplace_back([c = io.get()] { c->run(); });
  }
  ~PeerPool() {
    guards.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
  }
  // The context for the next peer.
  asio::io_context& Next() { return *ios[next++ % ios.size()]; }

  // Connects n peers made by make() to ep, a batch at a time (the listen backlog is finite), and
  // returns them all once each has connected or failed; failures are counted into *failed.
  template <class P, class Make>
  std::vector<std::shared_ptr<P>> Open(const tcp::endpoint& ep, int n, Make make, int* failed = nullptr) {
    std::vector<std::shared_ptr<P>> peers;
    std::atomic<int> ok{0}, fail{0};
    const int batch = 200;
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<P> p = make();
      peers.push_back(p);
      p->Connect(ep, [&](bool good) { (good ? ok : fail)++; });
      while (i - ok - fail >= batch) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (ok + fail < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fail) std::fprintf(stderr, "%d connections failed\n", fail.load());
    if (failed) *failed = fail;
    return peers;
  }
};

// A thread that calls fire(0), fire(1), ... at rate calls per second in all, until run turns false.
inline std::thread Pace(double rate, const std::atomic<bool>& run, std::function<void(size_t)> fire) {
  return std::thread([rate, &run, fire = std::move(fire)] {
    auto interval = std::chrono::nanoseconds(int64_t(1e9 / rate));
    auto next = Clock::now();
    for (size_t i = 0; run; ++i) {
      next += interval;
      std::this_thread::sleep_until(next);
      fire(i);
    }
  });
}

}  // namespace bench
