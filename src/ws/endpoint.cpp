// The network side of a connection: handshake, reader, writer, pings and closing. Kept in this one
// file so the rest of the code base never compiles Beast.
//
// Beast does the handshake. Frames from the client are read here (see the reader below), and frames
// to the client are written here, not by Beast: a
// thread that sends to an idle connection writes its frame to the socket itself (non-blocking), and
// only what cannot go out at once is left to the connection's writer on its strand. That saves a
// thread hand-off per frame. Control frames (a pong, a close reply) join the writer's queue, so that
// nothing else ever writes to the socket.
#include "ws/endpoint.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "util/log.h"
#include "util/tasks.h"
#include "util/worker_pool.h"
#include "ws/client.h"
#include "ws/dispatcher.h"
#include "ws/frame_reader.h"
#include "ws/hub.h"
#include "ws/short_read.h"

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

// Read buffers grown by a large message are given back rather than kept for the connection's life
// (a chat frame is a few hundred bytes; ten thousand connections that each once sent 60 KB would
// otherwise keep 600 MB).
constexpr size_t kKeepReadBuffer = 4 * 1024;

// A socket read asks for room for as many bytes again as the buffer holds, at least kReadRoom or the
// rest of the frame being read: a short frame lives in a few hundred bytes and a longer one grows the
// buffer by doubling, as the frame needs (the largest stays bounded by the message size limit).
constexpr size_t kReadRoom = 256;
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

// A WebSocket frame header of the server side (never masked). Returns its length.
size_t FrameHeader(unsigned char opcode, size_t n, unsigned char (&out)[10]) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);  // FIN: one frame per message
  if (n < 126) {
    out[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(n >> 8);
    out[3] = static_cast<unsigned char>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; i++) out[2 + i] = static_cast<unsigned char>(uint64_t(n) >> (56 - 8 * i));
  return 10;
}
constexpr unsigned char kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

class WsConn;

// What the WebSocket stream reads from and writes to. Reads go to the socket. Until the handshake is
// done, so do writes (the handshake response); after it, whatever Beast writes by itself (a pong, a
// close reply) is handed to the connection's writer, and closing is left to the connection.
class Layer {
 public:
  using executor_type = Socket::executor_type;
  explicit Layer(Socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() noexcept { return socket_; }
  void Open(WsConn* owner) { owner_ = owner; }
  WsConn* Owner() const { return owner_; }

  // Beast reads nothing once the handshake is done (the connection reads its frames itself).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!owner_) return socket_.async_write_some(b, std::move(handler));
          std::string bytes(asio::buffer_size(b), '\0');
          size_t n = asio::buffer_copy(asio::buffer(bytes), b);
          ToWriter(std::move(bytes));
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { h(beast::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  void ToWriter(std::string frame);  // defined after WsConn
  Socket socket_;
  WsConn* owner_ = nullptr;
};

// Beast tears the connection down after a close handshake, and closes the socket on a time-out; the
// connection does both itself, after its writer has sent what is queued.
void CloseLayer(Layer& layer);
template <class Handler>
void async_teardown(beast::role_type, Layer& layer, Handler&& handler) {
  CloseLayer(layer);
  auto ex = asio::get_associated_executor(handler, layer.get_executor());
  asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { h(beast::error_code{}); });
}
// Beast finds it by argument-dependent lookup when it tears down synchronously.
[[maybe_unused]] inline void teardown(beast::role_type, Layer& layer, beast::error_code& ec) {
  CloseLayer(layer);
  ec = {};
}
inline void beast_close_socket(Layer& layer) { CloseLayer(layer); }

class WsConn final : public Client {
 public:
  WsConn(Socket socket, std::string address, std::string host, uint16_t port, const Timing& timing,
         SteadyClock::duration sendWait)
      : Client(std::move(address), std::move(host), port),
        ws_(std::move(socket)),
        fd_(ws_.next_layer().socket().native_handle()),
        timer_(ws_.get_executor()),
        readTimer_(ws_.get_executor()),
        pingInterval_(std::chrono::duration_cast<SteadyClock::duration>(timing.PingInterval)),
        sendWait_(sendWait) {}

  std::shared_ptr<WsConn> Self() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  void Start(UpgradeRequest req, uint64_t maxMessage) {
    hold_ = std::move(req.hold);
    beast::http::request<beast::http::empty_body> hreq;
    hreq.method(beast::http::verb::get);
    hreq.target(req.target);
    hreq.version(11);
    for (auto& [k, v] : req.headers) hreq.insert(k, v);
    reader_.SetMaxMessage(maxMessage);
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

  // A frame Beast wrote by itself (on the strand).
  void QueueControl(std::string frame) {
    control_.push_back(MakeBytes(std::move(frame)));
    asio::post(ws_.get_executor(), [self = Self()] { self->DoWrite(); });
  }

  // A pong (on the strand). Past a few waiting to be written, the newest ping's pong replaces the
  // last one waiting, as the protocol allows: a client that sends pings and never reads grows no
  // queue of pongs, and one that pings a few times at once still gets every answer.
  void QueuePong(std::string frame) {
    constexpr size_t kMaxWaitingPongs = 8;
    Bytes* last = nullptr;
    size_t waiting = 0;
    for (Bytes& queued : control_) {
      if (!queued->empty() && (static_cast<unsigned char>((*queued)[0]) & 0x0F) == kPong) {
        last = &queued;
        ++waiting;
      }
    }
    if (last && waiting >= kMaxWaitingPongs) {
      *last = MakeBytes(std::move(frame));
      return;
    }
    QueueControl(std::move(frame));
  }

 protected:
  void Kick() override {
    asio::post(ws_.get_executor(), [self = Self()] {
      self->Writes().Received();
      self->DoWrite();
    });
  }

  // On the sender's thread, holding the writer side: one non-blocking send of whole frames.
  SendNow TrySendNow(std::span<const Bytes> messages) override {
    constexpr size_t kMaxTogether = 16;
    if (!open_.load(std::memory_order_acquire) || messages.size() > kMaxTogether) return SendNow::NotSent;
    unsigned char hdr[kMaxTogether][10];
    iovec iov[2 * kMaxTogether];
    size_t total = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      size_t hl = FrameHeader(kText, messages[i]->size(), hdr[i]);
      iov[2 * i] = {hdr[i], hl};
      iov[2 * i + 1] = {const_cast<char*>(messages[i]->data()), messages[i]->size()};
      total += hl + messages[i]->size();
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2 * messages.size();
    ssize_t k;
    int err = 0;
    {
      // Held so the strand cannot close (and the system reuse) the descriptor during the send.
      std::lock_guard l(fdMu_);
      if (fdClosed_) return SendNow::NotSent;
      k = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0) err = errno;
    }
    if (k == ssize_t(total)) {
      // As after a queued write: a connection being removed writes nothing more.
      if (Disconnecting()) {
        Handover([](WsConn& c) { c.WriterEnded(); });
        return SendNow::Handed;
      }
      for (auto& b : messages) Log(*b, "->");
      return SendNow::Sent;
    }
    if (k < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return SendNow::NotSent;
    if (k < 0) {
      std::string why = "发送消息出错" + std::system_category().message(err);
      Handover([why = std::move(why)](WsConn& c) { c.WriterFailed(why); });
      return SendNow::Handed;
    }
    // Part of it went out: the rest must follow before any other frame.
    std::string rest;
    rest.reserve(total - size_t(k));
    size_t skip = size_t(k);
    for (size_t i = 0; i < 2 * messages.size(); ++i) {
      size_t n = iov[i].iov_len;
      if (skip >= n) {
        skip -= n;
        continue;
      }
      rest.append(static_cast<const char*>(iov[i].iov_base) + skip, n - skip);
      skip = 0;
    }
    Handover([rest = std::move(rest), of = std::vector<Bytes>(messages.begin(), messages.end())](WsConn& c) mutable {
      c.rest_ = std::move(rest);
      c.restOf_ = std::move(of);
    });
    return SendNow::Handed;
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
  TaskScope task_;  // a connection is one live task (its reader and writer take turns on its strand)
  struct Direct {
    Bytes bytes;
    std::shared_ptr<std::promise<bool>> done;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) {
      log::Error("UpgradeHTTP", {{"error", ec.message()}});
      return;
    }
    ws_.next_layer().Open(this);
    open_.store(true, std::memory_order_release);
    Hub().Admit(Self());
    DoRead();
    nextPing_ = SteadyClock::now() + pingInterval_;
    ArmTimer();
  }

  // ---------------------------------------------------------------- reader
  // Frames are taken from the connection's buffer in place: a socket read brings in whatever has
  // arrived, each whole frame in it is unmasked where it lies and handled, and only a message in
  // several frames is copied together. (Beast's reader cost a fifth of the read path's CPU in its
  // own layers: a buffer copy per frame, shared-pointer locks, a timer update and a work guard per
  // read.) FrameReader checks what a client may send; a fault closes the connection with its code.
  void DoRead() {
    if (closed_ || readDone_) return;
    if (rbuf_.size() == 0 && rbuf_.capacity() > kKeepReadBuffer) rbuf_ = beast::flat_buffer();
    size_t room = std::max({kReadRoom, rbuf_.size(), reader_.Need(), rbuf_.capacity() - rbuf_.size()});
    // A short read ends the socket's turn: the next one waits for readiness (ws/short_read.h).
    Sock().async_read_some(DrainingRead(rbuf_.prepare(room)), [self = Self()](beast::error_code ec, size_t n) {
      self->OnSocketRead(ec, n);
    });
  }

  void OnSocketRead(beast::error_code ec, size_t n) {
    if (ec) return EndRead();
    rbuf_.commit(n);
    TakeFrames();
  }

  // The reader stops for good: the connection is being removed.
  void EndRead() {
    if (readDone_) return;
    readDone_ = true;
    Log("读取数据出错", "xx");
    Hub().Disconnect(Self());
  }

  // The client broke the protocol: a close frame with `code`, then the connection ends.
  void FailRead(uint16_t code) {
    if (!closing_ && !closed_) SendClose(code);
    EndRead();
  }

  void SendClose(uint16_t code) {
    unsigned char hdr[10];
    size_t hl = FrameHeader(kClose, 2, hdr);
    std::string frame(reinterpret_cast<const char*>(hdr), hl);
    frame.push_back(char(code >> 8));
    frame.push_back(char(code & 0xFF));
    QueueControl(std::move(frame));  // the writer ends the connection once it is out
  }

  void TakeFrames() {
    while (!closed_ && !readDone_) {
      auto* p = static_cast<unsigned char*>(rbuf_.data().data());
      const FrameReader::Step s = reader_.Next(p, rbuf_.size());
      switch (s.kind) {
        case FrameReader::Kind::More:
          return DoRead();
        case FrameReader::Kind::Part:
          rbuf_.consume(s.size);
          continue;
        case FrameReader::Kind::Fault:
          return FailRead(s.code);
        case FrameReader::Kind::Message:
          if (!s.inPlace) rbuf_.consume(s.size);
          if (!OnMessage(s.text, s.bytes, s.inPlace ? s.size : 0)) return;
          continue;
        case FrameReader::Kind::Ping:
          if (!closing_ && !closed_) {
            unsigned char hdr[10];
            size_t hl = FrameHeader(kPong, s.bytes.size(), hdr);
            std::string frame(reinterpret_cast<const char*>(hdr), hl);
            frame.append(s.bytes);
            QueuePong(std::move(frame));
          }
          rbuf_.consume(s.size);
          continue;
        case FrameReader::Kind::Pong:
          rbuf_.consume(s.size);
          continue;
        case FrameReader::Kind::Close:
          // The reply carries the same code, and the connection ends once it is written.
          if (!closing_ && !closed_) SendClose(s.code);
          return EndRead();
      }
    }
    DoRead();
  }

  // A whole message (in the buffer, its frame `frameSize` bytes long, or assembled when 0); false
  // when the reader stops here (paused, or ended).
  bool OnMessage(bool text, std::string_view msg, size_t frameSize) {
    if (text) {
      Log(msg, "<-");
      if (msg.size() <= kInlineDispatch) {
        // Cheap steps here; the handler chain becomes a task on the worker pool.
        Dispatch(Self(), msg, std::chrono::system_clock::now(), Hub().Poster());
      } else {
        // A large message is not even scanned on the I/O thread.
        Hub().PostTask([self = Self(), text = std::string(msg)] { Dispatch(self, text); });
      }
    } else {
      Log("不能识别的请求", "xx");
    }
    if (frameSize) rbuf_.consume(frameSize);
    // A flooding connection is not read for a while: its frames wait in the buffer and the network.
    if (auto wait = EverPaused() ? ReadPause(SteadyClock::now()) : std::chrono::nanoseconds(0);
        wait > std::chrono::nanoseconds(0)) {
      readTimer_.expires_after(wait);
      readTimer_.async_wait([self = Self()](beast::error_code ec) {
        if (!ec && !self->closed_) self->TakeFrames();
      });
      return false;
    }
    return true;
  }

  // ---------------------------------------------------------------- writer
  // The writer side passes to the strand with `f` run first.
  template <class F>
  void Handover(F f) {
    asio::post(ws_.get_executor(), [self = Self(), f = std::move(f)]() mutable {
      self->Writes().Received();
      f(*self);
      self->DoWrite();
    });
  }

  // Writes only while the strand holds the writer side: the rest of a partial send first, then
  // SendToConn frames, Beast's frames, a due ping and the queue.
  void DoWrite() {
    if (writing_ || writerDone_ || closed_) return;
    if (!Writes().Holds()) {
      if (direct_.empty() && control_.empty() && !pingDue_ && !closing_) return;
      if (!Writes().Acquire()) return;  // a sender holds it and kicks it over when done
    }
    if (!rest_.empty()) {
      writing_ = true;
      asio::async_write(Sock(), asio::buffer(rest_), [self = Self()](beast::error_code ec, size_t) {
        self->writing_ = false;
        self->rest_.clear();
        auto sent = std::move(self->restOf_);
        if (ec) return self->WriterFailed("发送消息出错" + ec.message());
        if (self->Disconnecting()) return self->WriterEnded();
        for (auto& b : sent) self->Log(*b, "->");
        self->DoWrite();
      });
      return;
    }
    if (!direct_.empty()) {
      WriteFrame(kText, direct_.front().bytes, [self = Self()](beast::error_code ec) {
        auto d = std::move(self->direct_.front());
        self->direct_.erase(self->direct_.begin());
        d.done->set_value(!ec);
        if (ec) return self->WriterFailed("发送消息出错" + ec.message());
        self->DoWrite();
      });
      return;
    }
    if (!control_.empty()) {
      writing_ = true;
      Bytes frame = std::move(control_.front());
      control_.erase(control_.begin());
      asio::async_write(Sock(), asio::buffer(*frame), [self = Self(), frame](beast::error_code ec, size_t) {
        self->writing_ = false;
        if (ec) return self->WriterFailed("发送消息出错" + ec.message());
        // Nothing follows a close frame: the connection ends here.
        if (!frame->empty() && (static_cast<unsigned char>((*frame)[0]) & 0x0F) == kClose) return self->Shutdown();
        self->DoWrite();
      });
      return;
    }
    if (pingDue_) {
      pingDue_ = false;
      static const Bytes kEmpty = MakeBytes("");
      WriteFrame(kPing, kEmpty, [self = Self()](beast::error_code ec) {
        if (ec) return self->WriterFailed("主动Ping客户端报错");
        self->UpdateLastHeartbeatTime();
        self->DoWrite();
      });
      return;
    }
    if (!Writes().Next(cur_)) {  // released with the drained queue
      if (closing_) Shutdown();
      return;
    }
    WriteFrame(kText, cur_, [self = Self()](beast::error_code ec) { self->Wrote(ec, std::move(self->cur_)); });
  }

  // One whole frame; `done` runs on the strand once it is written or failed.
  template <class Done>
  void WriteFrame(unsigned char opcode, const Bytes& payload, Done done) {
    writing_ = true;
    hdrLen_ = FrameHeader(opcode, payload->size(), hdr_);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr_, hdrLen_), asio::buffer(*payload)};
    asio::async_write(Sock(), bufs, [self = Self(), payload, done = std::move(done)](beast::error_code ec, size_t) mutable {
      self->writing_ = false;
      done(ec);
    });
  }

  // A queued message went out (or failed).
  void Wrote(beast::error_code ec, Bytes sent) {
    if (ec) return WriterFailed("发送消息出错" + ec.message());
    if (Disconnecting()) return WriterEnded();
    if (sent) Log(*sent, "->");
    DoWrite();
  }

  Socket& Sock() { return ws_.next_layer().socket(); }

  void WriterFailed(const std::string& why) {
    Log(why, "xx");
    WriterEnded();
  }

  // The writer stops for good: the timer stops and the hub is asked to remove the connection.
  void WriterEnded() {
    if (writerDone_) return;
    writerDone_ = true;
    Writes().Stop();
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
    Writes().WaitExceeded(now, sendWait_, stallAt);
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
    if (Writes().WaitExceeded(now, sendWait_, stallAt)) {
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
    if (writerDone_) return Shutdown();
    if (!writing_ && !Writes().Holds() && direct_.empty() && control_.empty() && Queued() == 0 &&
        Writes().Acquire())
      return Shutdown();
    closeBy_ = SteadyClock::now() + sendWait_;
    ArmTimer();
    DoWrite();
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    readTimer_.cancel();
    Writes().Stop();
    for (auto& d : direct_) d.done->set_value(false);
    direct_.clear();
    beast::error_code ec;
    std::lock_guard l(fdMu_);  // not while a sender is in the middle of a send
    fdClosed_ = true;
    Sock().shutdown(Socket::shutdown_both, ec);
    Sock().close(ec);
  }

  std::shared_ptr<void> hold_;
  websocket::stream<Layer> ws_;
  const int fd_;
  std::mutex fdMu_;
  bool fdClosed_ = false;           // under fdMu_
  std::atomic<bool> open_{false};   // handshake done: senders may write themselves
  Timer timer_, readTimer_;
  // Reader (strand only).
  beast::flat_buffer rbuf_;        // bytes from the socket not yet taken
  FrameReader reader_;             // what the client's frames say, checked
  bool readDone_ = false;
  // Strand only from here on.
  Bytes cur_;
  std::string rest_;            // the unsent end of a partial send
  std::vector<Bytes> restOf_;   // the messages it belongs to
  unsigned char hdr_[10];
  size_t hdrLen_ = 0;
  // Rare (SendToConn): vectors, as an empty std::deque holds 576 bytes from its construction.
  std::vector<Direct> direct_;
  std::vector<Bytes> control_;  // Beast's own frames, whole (rare: a vector costs nothing when empty)
  SteadyClock::time_point nextPing_{}, closeBy_{};
  const SteadyClock::duration pingInterval_, sendWait_;
  bool writing_ = false, pingDue_ = false, writerDone_ = false, closing_ = false, closed_ = false;
};

void Layer::ToWriter(std::string frame) { owner_->QueueControl(std::move(frame)); }

void CloseLayer(Layer& layer) {
  if (WsConn* c = layer.Owner()) c->CloseConn();
}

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
  // Pinned to a connection context (see StartConnectionContexts) when its requests may run on its
  // reading thread (the server allows it in every storage mode). Otherwise they go to the worker
  // pool, whose writes are handed to whichever thread of the shared context is free (measured while
  // MariaDB + Redis ran every request on the pool: pinning alone cost 5 % there).
  if (InlineRunsOn())
    if (asio::io_context* pinned = NextConnectionContext()) io = pinned;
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
