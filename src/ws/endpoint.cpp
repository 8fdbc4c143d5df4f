// The Beast side of a connection: handshake, reader, writer, pings and closing. Kept in this one
// file so the rest of the code base never compiles Beast.
#include "ws/endpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>

#include "util/log.h"
#include "ws/client.h"
#include "ws/dispatcher.h"
#include "ws/hub.h"

namespace kiv::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// A concrete strand type (not the type-erased executor): it is on every read, write and post.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Strand>;

// Read buffers grown by a large message are given back rather than kept for the connection's life.
constexpr size_t kKeepReadBuffer = 64 * 1024;
// Messages up to this size are routed on the I/O thread (their handlers still run on the pool).
constexpr size_t kInlineDispatch = 64 * 1024;

std::string_view HeaderOf(const UpgradeRequest& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The client address as the HTTP layer reports it: first X-Forwarded-For entry, else X-Real-IP, else
// the peer.
std::string ClientAddress(const UpgradeRequest& r, const std::string& peer) {
  std::string_view xff = HeaderOf(r, "X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view first = TrimBlank(xff.substr(0, xff.find(',')));
    if (!first.empty()) return std::string(first);
  }
  std::string_view real = TrimBlank(HeaderOf(r, "X-Real-IP"));
  if (!real.empty()) return std::string(real);
  return peer;
}

class WsConn final : public Client {
 public:
  WsConn(Socket socket, std::string address, std::string host, uint16_t port, const Timing& timing,
         SteadyClock::duration sendWait)
      : Client(std::move(address), std::move(host), port),
        ws_(std::move(socket)),
        timer_(ws_.get_executor()),
        pingInterval_(std::chrono::duration_cast<SteadyClock::duration>(timing.PingInterval)),
        sendWait_(sendWait) {}

  std::shared_ptr<WsConn> Self() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  void Start(UpgradeRequest req, uint64_t maxMessage) {
    beast::http::request<beast::http::empty_body> hreq;
    hreq.method(beast::http::verb::get);
    hreq.target(req.target);
    hreq.version(11);
    for (auto& [k, v] : req.headers) hreq.insert(k, v);
    ws_.read_message_max(maxMessage);
    ws_.auto_fragment(false);
    ws_.text(true);
    auto self = Self();
    auto* held = new beast::http::request<beast::http::empty_body>(std::move(hreq));
    ws_.async_accept(*held, [self, held](beast::error_code ec) {
      delete held;
      self->OnAccept(ec);
    });
  }

  void CloseConn() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->BeginClose(); });
  }

 protected:
  void Kick() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->DoWrite(); });
  }
  void SenderWaiting() override {
    asio::post(ws_.get_executor(), [self = Self()] { self->ArmTimer(); });
  }
  bool WriteDirect(std::string_view bytes) override {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(ws_.get_executor(), [self = Self(), b = MakeBytes(std::string(bytes)), done] {
      if (self->closed_ || self->writerDone_) {
        done->set_value(false);
        return;
      }
      self->direct_.push_back({b, done});
      self->DoWrite();
    });
    if (result.wait_for(sendWait_) != std::future_status::ready) return false;
    return result.get();
  }

 private:
  struct Direct {
    Bytes bytes;
    std::shared_ptr<std::promise<bool>> done;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      log::Error("UpgradeHTTP", {{"error", ec.message()}});
      return;
    }
    Hub().Admit(Self());
    DoRead();
    nextPing_ = SteadyClock::now() + pingInterval_;
    ArmTimer();
  }

  // ---------------------------------------------------------------- reader
  void DoRead() {
    ws_.async_read(rbuf_, [self = Self()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      Log("读取数据出错", "xx");
      Hub().Disconnect(Self());
      return;
    }
    if (ws_.got_text()) {
      std::string_view msg(static_cast<const char*>(rbuf_.data().data()), n);
      Log(msg, "<-");
      if (n <= kInlineDispatch) {
        // Cheap steps here; the handler chain becomes a task on the worker pool.
        Dispatch(Self(), msg, std::chrono::system_clock::now(), Hub().Poster());
      } else {
        // A large message is not even scanned on the I/O thread.
        Hub().PostTask([self = Self(), text = std::string(msg)] { Dispatch(self, text); });
      }
    } else {
      Log("不能识别的请求", "xx");
    }
    rbuf_.consume(n);
    if (rbuf_.capacity() > kKeepReadBuffer) rbuf_ = beast::flat_buffer();
    DoRead();
  }

  // ---------------------------------------------------------------- writer
  void DoWrite() {
    if (writing_ || writerDone_ || closed_) return;
    if (!direct_.empty()) {
      writing_ = true;
      ws_.text(true);
      ws_.async_write(asio::buffer(*direct_.front().bytes), [self = Self()](beast::error_code ec, size_t) {
        self->writing_ = false;
        auto d = std::move(self->direct_.front());
        self->direct_.pop_front();
        d.done->set_value(!ec);
        if (ec) return self->WriterFailed("发送消息出错" + ec.message());
        self->DoWrite();
      });
      return;
    }
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      ws_.async_ping({}, [self = Self()](beast::error_code ec) {
        self->writing_ = false;
        if (ec) return self->WriterFailed("主动Ping客户端报错");
        self->UpdateLastHeartbeatTime();
        self->DoWrite();
      });
      return;
    }
    if (!NextToWrite(cur_)) {
      if (closing_) Shutdown();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*cur_), [self = Self()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    Bytes sent = std::move(cur_);
    if (ec) return WriterFailed("发送消息出错" + ec.message());
    if (Disconnecting()) return WriterEnded();
    Log(*sent, "->");
    DoWrite();
  }

  void WriterFailed(const std::string& why) {
    Log(why, "xx");
    WriterEnded();
  }

  // The writer stops for good: the timer stops and the hub is asked to remove the connection.
  void WriterEnded() {
    if (writerDone_) return;
    writerDone_ = true;
    StopWriter();
    timer_.cancel();
    for (auto& d : direct_) d.done->set_value(false);
    direct_.clear();
    Hub().Disconnect(Self());
    if (closing_) Shutdown();
  }

  // ---------------------------------------------------------------- timer: pings, send wait, close
  void ArmTimer() {
    if (closed_ || (writerDone_ && !closing_)) return;
    auto now = SteadyClock::now();
    auto deadline = nextPing_;
    std::optional<SteadyClock::time_point> stallAt;
    SendWaitExceeded(now, sendWait_, stallAt);
    if (stallAt && *stallAt < deadline) deadline = *stallAt;
    if (closing_ && closeBy_ < deadline) deadline = closeBy_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec) self->OnTimer();
    });
  }

  void OnTimer() {
    if (closed_) return;
    auto now = SteadyClock::now();
    if (closing_ && now >= closeBy_) return Shutdown();
    std::optional<SteadyClock::time_point> stallAt;
    if (SendWaitExceeded(now, sendWait_, stallAt)) {
      Log("发送队列已满，等待超时，断开连接", "xx");
      return WriterEnded();
    }
    if (now >= nextPing_) {
      nextPing_ = now + pingInterval_;
      if (!writerDone_ && !closing_) {
        pingDue_ = true;
        DoWrite();
      }
    }
    ArmTimer();
  }

  // ---------------------------------------------------------------- closing
  // What is already queued is still written (a logout's reply, for one), for at most the send wait.
  void BeginClose() {
    if (closed_ || closing_) return;
    closing_ = true;
    if (writerDone_ || (!writing_ && direct_.empty() && Queued() == 0)) return Shutdown();
    closeBy_ = SteadyClock::now() + sendWait_;
    ArmTimer();
    DoWrite();
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    StopWriter();
    for (auto& d : direct_) d.done->set_value(false);
    direct_.clear();
    beast::error_code ec;
    ws_.next_layer().shutdown(Socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  websocket::stream<Socket> ws_;
  beast::flat_buffer rbuf_;
  Timer timer_;
  Bytes cur_;
  std::deque<Direct> direct_;
  SteadyClock::time_point nextPing_{}, closeBy_{};
  const SteadyClock::duration pingInterval_, sendWait_;
  bool writing_ = false, pingDue_ = false, writerDone_ = false, closing_ = false, closed_ = false;
};

}  // namespace

void Accept(tcp::socket socket, UpgradeRequest request) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) {
    log::Error("GinHandler 获取IP地址错误");
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Every connection gets its own strand: its reader, writer, pings and closing never run at once.
  asio::io_context* io = nullptr;
  auto ex = socket.get_executor();
  if (auto* e = ex.target<asio::io_context::executor_type>()) io = &e->context();
  else if (auto* st = ex.target<Strand>()) io = &st->get_inner_executor().context();
  if (!io) {
    log::Error("UpgradeHTTP", {{"error", "socket not on an io_context"}});
    socket.close(ec);
    return;
  }
  auto protocol = peer.protocol();
  Socket mine(asio::make_strand(*io));
  mine.assign(protocol, socket.release(ec), ec);
  if (ec) {
    log::Error("UpgradeHTTP", {{"error", ec.message()}});
    return;
  }
  const Settings settings = Hub().GetSettings();
  // A dual-stack listener reports IPv4 peers as ::ffff:a.b.c.d; they are IPv4 peers.
  auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  auto conn = std::make_shared<WsConn>(std::move(mine), ClientAddress(request, host), host, peer.port(),
                                       settings.timing,
                                       std::chrono::duration_cast<SteadyClock::duration>(settings.SendQueueWait));
  conn->Start(std::move(request), settings.MaxMessageSize);
}

}  // namespace kiv::ws
