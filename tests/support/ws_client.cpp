#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::mutex writeMu;  // writes come from the test thread only, reads from the reader thread
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  size_t received = 0;
  bool closed = false;
  std::thread reader;

  void ReadLoop() {
    beast::flat_buffer buf;
    while (true) {
      beast::error_code ec;
      ws.read(buf, ec);
      std::lock_guard l(mu);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buf.data()));
      ++received;
      buf.consume(buf.size());
      cv.notify_all();
    }
  }
};

WsClient::WsClient(const std::string& host, uint16_t port, Options options) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->ws.next_layer();
  tcp::endpoint ep(asio::ip::make_address(host), port);
  s.open(ep.protocol());
  if (options.receiveBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
  beast::error_code ec;
  s.connect(ep, ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  s.set_option(tcp::no_delay(true));
  impl_->ws.set_option(websocket::stream_base::decorator([h = options.headers](websocket::request_type& req) {
    for (auto& [k, v] : h) req.set(k, v);
  }));
  impl_->ws.read_message_max(64u << 20);
  impl_->ws.handshake(host + ":" + std::to_string(port), options.target, ec);
  if (ec) throw std::runtime_error("handshake: " + ec.message());
  if (options.read) StartReading();
}

WsClient::~WsClient() { Close(); }

void WsClient::StartReading() {
  if (!impl_->reader.joinable()) impl_->reader = std::thread([this] { impl_->ReadLoop(); });
}

void WsClient::Close() {
  if (!impl_) return;
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
  if (impl_->reader.joinable()) impl_->reader.join();
}

void WsClient::SendText(std::string_view text) {
  std::lock_guard l(impl_->writeMu);
  impl_->ws.text(true);
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
}

void WsClient::SendBinary(std::string_view bytes) {
  std::lock_guard l(impl_->writeMu);
  impl_->ws.binary(true);
  beast::error_code ec;
  impl_->ws.write(asio::buffer(bytes.data(), bytes.size()), ec);
}

void WsClient::SendAction(std::string_view action, std::string_view paramsJson) {
  std::string msg = "{\"action\":" + boost::json::serialize(boost::json::value(boost::json::string_view(action)));
  if (!paramsJson.empty()) {
    msg += ",\"params\":";
    msg += paramsJson;
  }
  msg += "}";
  SendText(msg);
}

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

std::optional<boost::json::object> WsClient::Call(std::string_view action, std::string_view paramsJson,
                                                  std::chrono::milliseconds timeout) {
  SendAction(action, paramsJson);
  return WaitFor(action, timeout);
}

std::vector<std::string> WsClient::Pending() {
  std::lock_guard l(impl_->mu);
  return {impl_->inbox.begin(), impl_->inbox.end()};
}

size_t WsClient::ReceivedCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->received;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->closed; });
}

bool WsClient::Closed() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed;
}

}  // namespace kiv::testing
