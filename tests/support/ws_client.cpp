/*
 * Runs a Beast WebSocket stream on a background thread while the test thread calls blocking
 * methods. Connecting and the handshake happen synchronously before that thread starts; from then
 * on the work on the stream is posted to it. Results come back through the inbox, the counters and
 * the closed flag, which one mutex guards and one condition variable announces. The thread lasts
 * until End closes the socket, stops the io_context and joins it.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One I/O thread per client runs every read and write of its stream, so they never race; the test
// thread hands its writes over and waits for them.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  size_t received = 0, pongs = 0;
  int closeCode = -1;
  // `closed` is guarded by `mu`; `reading` needs no lock because only the I/O thread touches it.
  bool closed = false, reading = false;
  beast::flat_buffer buf;
  std::thread thread;

  // Each finished read starts the next, so one read at most is outstanding. An error ends the
  // chain and marks the client closed, which wakes all waiters.
  void ReadNext() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      std::lock_guard l(mu);
      if (ec) {
        // A close frame came (the connection may still end in a reset: the server does not wait
        // for the close reply).
        if (ws.reason().code != websocket::close_code::none) closeCode = ws.reason().code;
        closed = true;
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buf.data()));
      ++received;
      buf.consume(buf.size());
      cv.notify_all();
      // Called with `mu` held: starting the read does not run its handler inline, so the lock is
      // not taken twice.
      ReadNext();
    });
  }

  // Waiting for completion keeps `bytes` and the locals captured by reference alive while the I/O
  // thread uses them. The I/O thread must still be running, so write before Close or Abort. A
  // write error is not reported to the caller.
  void Write(std::string_view bytes, bool text) {
    std::promise<void> done;
    asio::post(io, [&] {
      ws.text(text);
      ws.async_write(asio::buffer(bytes.data(), bytes.size()), [&](beast::error_code, size_t) { done.set_value(); });
    });
    done.get_future().wait();
  }
};

WsClient::WsClient(const std::string& host, uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->ws.next_layer();
  tcp::endpoint ep(asio::ip::make_address(host), port);
  s.open(ep.protocol());
  // Set between open and connect, because TCP settles its window scaling while connecting.
  if (options.receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
  beast::error_code ec;
  s.connect(ep, ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  s.set_option(tcp::no_delay(true));
  impl_->ws.set_option(websocket::stream_base::decorator([h = options.headers](websocket::request_type& req) {
    for (auto& [k, v] : h) req.set(k, v);
  }));
  // Messages up to 67,108,864 bytes (64 MiB) are accepted; a larger one fails the read and so
  // closes the client.
  impl_->ws.read_message_max(64u << 20);
  // Beast handles control frames as part of a read, so pongs are counted only while the client is
  // reading.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard l(impl->mu);
    ++impl->pongs;
    impl->cv.notify_all();
  });
  impl_->ws.handshake(host + ":" + std::to_string(port), options.target, ec);
  if (ec) throw std::runtime_error("handshake: " + ec.message());
  impl_->thread = std::thread([this] {
    // The guard keeps run() from returning when nothing is pending, as with a client that was told
    // not to read.
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
  if (options.read) StartReading();
}

WsClient::~WsClient() { Close(); }

// The flag makes a second call harmless: two reads at once are not allowed on one stream.
void WsClient::StartReading() {
  asio::post(impl_->io, [this] {
    if (impl_->reading) return;
    impl_->reading = true;
    impl_->ReadNext();
  });
}

// Returns when the ping has been written, not when the pong arrives.
void WsClient::Ping() {
  std::promise<void> done;
  asio::post(impl_->io, [&] { impl_->ws.async_ping({}, [&](beast::error_code) { done.set_value(); }); });
  done.get_future().wait();
}

size_t WsClient::Pongs() const {
  std::lock_guard l(impl_->mu);
  return impl_->pongs;
}

int WsClient::CloseHandshake(uint16_t code, std::chrono::milliseconds timeout) {
  // Shared with the handler, since after a timeout this function has returned while the close may
  // still complete and set the value.
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  asio::post(impl_->io, [this, code, done] {
    // The pending read receives the server's close frame and completes the close.
    impl_->ws.async_close(websocket::close_reason(code), [this, done](beast::error_code ec) {
      done->set_value(ec ? -1 : int(impl_->ws.reason().code));
    });
  });
  if (result.wait_for(timeout) != std::future_status::ready) return -1;
  return result.get();
}

// Stops the client's thread after closing the socket: an orderly shutdown, or a reset (linger 0).
void WsClient::End(bool reset) {
  // Makes a repeated call do nothing, such as the destructor's Close after an explicit Close or
  // Abort.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [this, reset] {
    beast::error_code ec;
    if (reset) impl_->ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    else impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
    impl_->io.stop();
  });
  impl_->thread.join();
  std::lock_guard l(impl_->mu);
  // Set here as well because the stopped io_context may never run the read's error handler, and a
  // client that does not read has none.
  impl_->closed = true;
  impl_->cv.notify_all();
}

void WsClient::Abort() { End(true); }
void WsClient::Close() { End(false); }

void WsClient::SendText(std::string_view text) { impl_->Write(text, true); }

void WsClient::SendBinary(std::string_view bytes) { impl_->Write(bytes, false); }
// Writes to the socket beneath the WebSocket layer, which adds no framing or masking of its own.
void WsClient::SendRaw(std::string_view bytes) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    beast::error_code ec;
    asio::write(impl_->ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), ec);
    done.set_value();
  });
  done.get_future().wait();
}

std::string WsClient::Frame(std::string_view payload, unsigned char opcode, bool fin) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | opcode));
  const size_t n = payload.size();
  // The length takes the shortest of three forms, in network byte order. A final text frame of 5
  // bytes starts 0x81 0x85; one of 300 bytes starts 0x81 0xFE 0x01 0x2C; above 65535 bytes, eight
  // length bytes follow the marker 127.
  if (n < 126) {
    f.push_back(char(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char(uint64_t(n) >> (8 * i)));
  }
  // The protocol requires client frames to be masked. A fixed key gives the same bytes on every
  // run.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ key[i % 4]));
  return f;
}

void WsClient::SendAction(std::string_view action, std::string_view paramsJson) {
  // The name is serialised so that quotes in it are escaped, while the params go in unchecked,
  // which lets a test send malformed JSON.
  std::string msg = "{\"action\":" + boost::json::serialize(boost::json::value(boost::json::string_view(action)));
  if (!paramsJson.empty()) {
    msg += ",\"params\":";
    msg += paramsJson;
  }
  msg += "}";
  SendText(msg);
}

// Scans from the oldest message and removes only the match; others stay for later calls, and text
// that is not a JSON object is skipped. The inbox is searched before `closed` is looked at, so a
// reply that came just before the close is still found. The deadline is fixed once, so unrelated
// messages do not prolong the wait.
std::optional<boost::json::object> WsClient::WaitFor(std::string_view action, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(impl_->mu);
  while (true) {
    for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
      boost::system::error_code ec;
      auto v = boost::json::parse(*it, ec);
      if (ec || !v.is_object()) continue;
      auto* a = v.as_object().if_contains("action");
      if (a && a->is_string() && a->as_string() == action) {
        impl_->inbox.erase(it);
        return std::move(v.as_object());
      }
    }
    if (impl_->closed) return std::nullopt;
    // The wait takes the mutex again before it returns, so a match may have been queued around the
    // deadline; hence the second scan.
    if (impl_->cv.wait_until(l, deadline) == std::cv_status::timeout) {
      // one last look happens on the next loop turn only if something arrived; give up now
      for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
        boost::system::error_code ec;
        auto v = boost::json::parse(*it, ec);
        if (!ec && v.is_object()) {
          auto* a = v.as_object().if_contains("action");
          if (a && a->is_string() && a->as_string() == action) {
            impl_->inbox.erase(it);
            return std::move(v.as_object());
          }
        }
      }
      return std::nullopt;
    }
  }
}

// A message of the same name already in the inbox is older than the reply and is returned in its
// place.
std::optional<boost::json::object> WsClient::Call(std::string_view action, std::string_view paramsJson,
                                                  std::chrono::milliseconds timeout) {
  SendAction(action, paramsJson);
  return WaitFor(action, timeout);
}

std::vector<std::string> WsClient::Pending() {
  std::lock_guard l(impl_->mu);
  return {impl_->inbox.begin(), impl_->inbox.end()};
}

// Counts messages already taken by WaitFor too, so it never goes down.
size_t WsClient::ReceivedCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->received;
}

// The server's close is noticed through a failed read, so a client that does not read sees no
// close until it ends itself.
bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->closed; });
}

int WsClient::CloseCode() const {
  std::lock_guard l(impl_->mu);
  return impl_->closeCode;
}

bool WsClient::Closed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed;
}

}  // namespace kiv::testing
