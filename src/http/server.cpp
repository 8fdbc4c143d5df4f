/*
 * Serves HTTP over Boost.Beast: the accept loop starts one coroutine per admitted connection,
 * which reads requests in turn, has each handled on the worker pool and writes the answer itself.
 * Admission counts connections per peer address. An upgrade request for a registered path leaves
 * this cycle, and its socket and counted place go to the upgrade handler. Route and upgrade tables
 * are guarded by a shared mutex, so they can grow while requests are served. The coroutines'
 * completion handlers share ownership of the implementation, which can therefore outlive the
 * Server object.
 */
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "protocol/errors.h"
#include "util/log.h"
#include "util/mask.h"
#include "util/tasks.h"
#include "util/worker_pool.h"

namespace kiv::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus` turns "+" into a blank (query form). Bad escapes are kept as written.
std::string Unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing "%4" is copied
    // as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus && c == '+') ? ' ' : c;
  }
  return out;
}

struct Route {
  std::string method;
  std::string path;
  bool prefix;
  Handler handler;
};

// Matches whole path segments, ignoring slashes at the prefix's end: "/api/" covers "/api" and
// "/api/x" but not "/apix". "/" covers each path that starts with a slash.
bool PrefixMatches(std::string_view prefix, std::string_view path) {
  std::string_view p = prefix;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (path == p) return true;
  if (path.substr(0, p.size()) != p) return false;
  return p == "/" || (path.size() > p.size() && path[p.size()] == '/');
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return IEquals(h.name, name); });
}

// The first pair with the key wins. Pairs are split before decoding, so an encoded "&" or "="
// stays inside its value. `found` tells a missing key from an empty value: "a&b=1" has "a", with
// an empty text.
std::string Request::Query(std::string_view key, bool* found) const {
  if (found) *found = false;
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k = Unescape(pair.substr(0, eq), true);
    if (k != key) continue;
    if (found) *found = true;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return {};
}

void WriteJson(Response& res, protocol::HttpReply reply) {
  res.status = reply.status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(reply.body);
}

void Response::Set(std::string_view name, std::string_view value) {
  // Drops earlier headers of that name in any letter case, so one value remains; Add keeps them.
  std::erase_if(headers, [&](const http::Header& h) { return IEquals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

void Response::Add(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return {};
}

void Response::SetCookie(std::string_view name, std::string_view value, int maxAgeSeconds,
                         std::string_view path, bool secure, bool httpOnly) {
  std::string c = fmt::format("{}={}", name, value);
  if (!path.empty()) c += fmt::format("; Path={}", path);
  // Zero writes no Max-Age, which makes a session cookie; a negative age is written as 0, which
  // makes the browser drop the cookie.
  if (maxAgeSeconds > 0) c += fmt::format("; Max-Age={}", maxAgeSeconds);
  else if (maxAgeSeconds < 0) c += "; Max-Age=0";
  if (httpOnly) c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=None";
  // Add, not Set: a second cookie must not replace the first one's header.
  Add("Set-Cookie", c);
}

// Returns true when the request is fully answered, which holds for any OPTIONS request, with or
// without an Origin header.
bool ApplyCors(const Request& req, Response& res) {
  if (req.HasHeader("Origin")) {
    res.Set("Access-Control-Allow-Origin", "*");
    res.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    res.Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    res.Set("Access-Control-Expose-Headers",
            "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
            "Content-Language, Content-Type");
    res.Set("Access-Control-Allow-Credentials", "true");
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return true;
  }
  return false;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, WorkerPool& pool, ServerOptions opts) : io(io), pool(pool), opts(opts), acceptor(io) {}

  asio::io_context& io;
  WorkerPool& pool;
  ServerOptions opts;
  tcp::acceptor acceptor;
  std::atomic<uint16_t> port{0};

  // Connections per peer address (upgraded ones included, through Request::hold).
  std::mutex connMu;
  // Open connections by address. A value of cap + 1 still means cap connections, plus a refusal
  // already logged. Entries go away at zero, so the map does not keep past addresses.
  std::unordered_map<std::string, size_t> conns;

  // A place for a connection from `remote`, or null when that address holds its cap already.
  std::shared_ptr<void> TakeConnSlot(const std::string& remote) {
    // Without a cap, or when the peer's address is unknown, the caller gets a dummy that is not
    // null and counts nothing.
    if (opts.MaxConnsPerAddress == 0 || remote.empty()) return std::make_shared<int>(0);
    {
      std::lock_guard l(connMu);
      size_t& n = conns[remote];
      if (n >= opts.MaxConnsPerAddress) {
        // Logged once per crossing, not per refused connection of a flood.
        if (n == opts.MaxConnsPerAddress) {
          log::Warn("单个地址连接数超过限制，拒绝新连接", {{"ip", remote}, {"limit", opts.MaxConnsPerAddress}});
          ++n;  // marks the crossing as logged; undone with the next release
        }
        return nullptr;
      }
      ++n;
    }
    return std::make_shared<ConnSlot>(shared_from_this(), remote);
  }
  void ReleaseConnSlot(const std::string& remote) {
    std::lock_guard l(connMu);
    auto it = conns.find(remote);
    if (it == conns.end()) return;
    size_t& n = it->second;
    // Takes the logged mark off before counting down. With a cap of 2 and a refused third
    // connection the stored value is 3; it becomes 2, then 1, and one place is free again.
    if (n > opts.MaxConnsPerAddress) n = opts.MaxConnsPerAddress;
    if (--n == 0) conns.erase(it);
  }
  // Gives the place back when the last shared_ptr to it goes, be it the session's or an upgraded
  // request's. It holds the server so that the map still exists then.
  struct ConnSlot {
    ConnSlot(std::shared_ptr<Impl> s, std::string r) : server(std::move(s)), remote(std::move(r)) {}
    ~ConnSlot() { server->ReleaseConnSlot(remote); }
    std::shared_ptr<Impl> server;
    std::string remote;
  };

  std::shared_mutex mu;
  std::vector<Route> routes;
  std::vector<std::pair<std::string, UpgradeHandler>> upgrades;

  // An exact path wins at once over any prefix; among prefixes the longest wins, and the earlier
  // one on a tie. With "/api" and "/api/v1", "/api/v1/x" goes to the second. The result points
  // into `routes`, so mu must stay held while it is used.
  const Route* Find(const Request& req) {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (r.method != "*" && r.method != req.method) continue;
      if (!r.prefix) {
        if (r.path == req.target) return &r;
        continue;
      }
      if (PrefixMatches(r.path, req.target) && (!best || r.path.size() > best->path.size())) best = &r;
    }
    return best;
  }

  // Routes and runs the handler on the worker pool, with recovery.
  void Serve(const Request& req, Response& res) {
    // Comes before routing, so a preflight needs no route and a 404 also carries the CORS headers.
    if (ApplyCors(req, res)) return;
    Handler h;
    {
      std::shared_lock lk(mu);
      // The handler is copied under the lock and run after it: a slow handler does not block
      // registration, and a growing vector cannot pull it away.
      if (const Route* r = Find(req)) h = r->handler;
    }
    if (!h) {
      res.status = 404;
      res.Set("Content-Type", "text/plain");
      res.body = "404 page not found";
      return;
    }
    // Nothing may escape from here: RunOnPool posts the session's continuation after Serve
    // returns, and an exception would skip that. The body is emptied so that no half-built answer
    // goes out.
    try {
      h(req, res);
    } catch (const std::exception& e) {
      log::Error("[Recovery] 请求处理异常", {{"error", e.what()}, {"method", req.method}, {"path", req.target}});
      res.status = 500;
      res.body.clear();
    } catch (...) {
      log::Error("[Recovery] 请求处理异常", {{"error", "unknown exception"}, {"method", req.method}, {"path", req.target}});
      res.status = 500;
      res.body.clear();
    }
  }

  // Not a coroutine itself: it returns the operation that the session awaits.
  asio::awaitable<void> RunOnPool(const Request& req, Response& res) {
    // Wraps the pool job as an awaitable. The worker runs Serve, then posts the handler to the
    // session's own executor, so the coroutine resumes there and not on the worker thread. The
    // references to req and res stay valid because both live in the frame of the session, which is
    // suspended until then.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self = shared_from_this(), &req, &res](auto handler) {
          auto ex = asio::get_associated_executor(handler, self->io.get_executor());
          asio::post(self->pool.Native(), [self, &req, &res, ex, h = std::move(handler)]() mutable {
            self->Serve(req, res);
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
  }

  UpgradeHandler FindUpgrade(const std::string& path) {
    std::shared_lock lk(mu);
    for (auto& [p, h] : upgrades) {
      if (p == path) return h;
    }
    return nullptr;
  }

  static Request Convert(bhttp::request<bhttp::string_body>& r, const std::string& remote) {
    Request req;
    req.method = std::string(r.method_string());
    req.rawTarget = std::string(r.target());
    std::string_view t = r.target();
    // Split before decoding, so that an encoded question mark stays in the path: "/a%3Fb?c=1"
    // gives the path "/a?b" and the query "c=1". The query is kept encoded, since Request::Query
    // decodes pair by pair.
    size_t q = t.find('?');
    req.target = Unescape(t.substr(0, q), false);
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    for (const auto& f : r) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    // Moves the body out, so the parsed message must not be asked for it afterwards.
    req.body = std::move(r.body());
    req.remote = remote;
    req.keepAlive = r.keep_alive();
    return req;
  }

  // Coroutine bodies create no shared_ptr of their own (GCC 12 destroys some coroutine locals and
  // temporaries twice); the completion handler of co_spawn, made in plain functions, holds the
  // server alive instead.
  static std::string PeerAddress(tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    auto addr = ep.address();
    // A socket serving both families reports IPv4 peers in mapped IPv6 form; unwrapped, they are
    // counted and logged under their plain IPv4 text.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
  }

  void Spawn(tcp::socket socket) {
    std::string remote = PeerAddress(socket);
    auto slot = TakeConnSlot(remote);
    // Over the cap the socket is closed without an HTTP answer.
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // Paired with TaskEnded in the completion handler, which also runs when the session ends by an
    // exception.
    TaskStarted();
    asio::co_spawn(io, Session(std::move(socket), std::move(remote), std::move(slot)),
                   [keep = shared_from_this()](std::exception_ptr) { TaskEnded(); });
  }

  asio::awaitable<void> Session(tcp::socket socket, std::string remote, std::shared_ptr<void> slot) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests: it may already hold the start of the next one when a client sends
    // several without waiting.
    beast::flat_buffer buffer;
    bool upgraded = false;
    bool first = true;
    for (;;) {
      // A Beast parser handles a single message, so each request gets a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(opts.BodyLimit);
      // Bytes left in the buffer mean that the next request has begun, so the idle wait is
      // skipped. A new connection skips it too and starts on the header timeout.
      if (!first && buffer.size() == 0) {
        // Between requests a kept-alive connection may idle; its next request starts the clock.
        stream.expires_after(opts.IdleTimeout);
        auto [iec, in] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (iec) break;
        buffer.commit(in);
      }
      first = false;
      // A client that opens a connection and sends nothing, or drips its headers, holds a descriptor:
      // it gets a short while to say what it wants.
      stream.expires_after(opts.HeaderTimeout);
      // Only the header is read here, so that "Expect: 100-continue" can be answered before the
      // body is awaited. The same parser then goes on with the body.
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      stream.expires_after(opts.IdleTimeout);
      if (!ec && !parser.is_done()) {
        // A client that asks first (Expect: 100-continue) is told to send its body right away.
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
          auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
          (void)cn;
          if (cec) break;
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bn;
        // Folded into ec so that the checks below cover the header and the body alike.
        ec = bec;
      }
      if (ec == bhttp::error::body_limit) {
        bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
        res.set(bhttp::field::content_type, "text/plain");
        res.body() = "request body too large";
        // Part of the body may still be unread, so the next request could not be found on this
        // connection; it is closed after the answer.
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (ec) break;  // closed, timed out or malformed: nothing more to answer on this connection
      auto& native = parser.get();
      // An upgrade request whose path has no upgrade handler falls through and is routed like any
      // other request.
      if (beast::websocket::is_upgrade(native)) {
        std::string path = Unescape(std::string_view(native.target()).substr(0, native.target().find('?')), false);
        if (auto up = FindUpgrade(path)) {
          // The stream's timeout must not act on a socket that is about to leave it.
          stream.expires_never();
          Request req = Convert(native, remote);
          // The copy keeps the address's place taken after this coroutine has ended, for as long
          // as the request or a copy of the pointer lives.
          req.hold = slot;
          tcp::socket s = stream.release_socket();
          try {
            up(std::move(s), std::move(req));
          } catch (const std::exception& e) {
            log::Error("[Recovery] 连接升级异常", {{"error", e.what()}, {"path", path}});
          }
          // Set even when the handler threw, because the stream has given up its socket either way
          // and must not be shut down below.
          upgraded = true;
          break;
        }
      }
      Request req = Convert(native, remote);
      Response res;
      // The measured time includes waiting for a free worker, not only the handler's run.
      auto started = std::chrono::steady_clock::now();
      co_await RunOnPool(req, res);
      if (opts.LogRequests) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        log::Infof("[HTTP] {} | {:>10} | {:>15} | {:<7} \"{}\"", res.status, FormatDuration(us), req.remote,
                   req.method, mask::Secrets(req.rawTarget));
      }

      // A status line holds three digits; other values are replaced by a bare 500 without the
      // handler's headers.
      if (res.status < 100 || res.status > 999) {
        log::Error("无效的响应状态", {{"status", res.status}, {"path", req.target}});
        res = Response{};
        res.status = 500;
      }
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), native.version()};
      for (const auto& h : res.headers) {
        // A line break inside a header would let a value start headers of its own.
        if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
          log::Error("响应头含换行，已丢弃", {{"header", h.name}, {"path", req.target}});
          continue;
        }
        // insert keeps repeated names, which several Set-Cookie headers need; set would leave only
        // the last.
        out.insert(h.name, h.value);
      }
      if (!res.body.empty() && out.find(bhttp::field::content_type) == out.end()) {
        out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      bool keep = req.keepAlive;
      out.keep_alive(keep);
      bool headOnly = res.head_only || req.method == "HEAD";
      if (headOnly) {
        // Announces the length of the body that is left out: for one of 120 bytes the header says
        // 120 and none follow.
        out.content_length(res.body.size());
        bhttp::response_serializer<bhttp::string_body> sr{out};
        auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) break;
      } else {
        out.body() = std::move(res.body);
        out.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) break;
      }
      if (!keep) break;
    }
    if (!upgraded) {
      boost::system::error_code ignored;
      // Closes the sending side, so the client sees the end of the answers; the socket itself
      // closes with the stream.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor in Stop cancels the pending accept, and this ends the loop.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors and the like: keep serving the connections that exist.
        log::Error("接受连接失败", {{"error", ec.message()}});
        // A failure such as missing descriptors would come back at once; the pause keeps the loop
        // from spinning.
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      Spawn(std::move(socket));
    }
  }
};

Server::Server(asio::io_context& io, WorkerPool& pool, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, pool, opts)) {}

Server::~Server() { Stop(); }

void Server::Handle(std::string method, std::string pathOrPrefix, Handler h, bool prefix) {
  std::unique_lock lk(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(pathOrPrefix), prefix, std::move(h)});
}

void Server::Upgrade(std::string path, UpgradeHandler h) {
  std::unique_lock lk(impl_->mu);
  impl_->upgrades.emplace_back(std::move(path), std::move(h));
}

Status Server::Listen(uint16_t port) {
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  // Returns an empty text on success. The "socket:" prefix carries meaning: the IPv4 fallback
  // below depends on it.
  auto open = [&](const tcp::endpoint& ep) -> std::string {
    boost::system::error_code e;
    acc.open(ep.protocol(), e);
    if (e) return "socket: " + e.message();
    acc.set_option(asio::socket_base::reuse_address(true), e);
    // Must come before bind, and lets the IPv6 socket take IPv4 peers as well.
    if (ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      acc.close();
      return "bind: " + e.message();
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      acc.close();
      return "listen: " + e.message();
    }
    return {};
  };
  // Both address families on one socket where the host has IPv6, else IPv4 only.
  std::string err = open(tcp::endpoint(tcp::v6(), port));
  // Only a failure to open the socket leads to IPv4. A bind error, such as a port in use, is
  // reported as it is.
  if (!err.empty() && err.rfind("socket:", 0) == 0) err = open(tcp::endpoint(tcp::v4(), port));
  if (!err.empty()) return Status::Error(fmt::format("listen tcp :{}: {}", port, err));
  // Asked back from the socket, because with port 0 the system picks the number.
  impl_->port = acc.local_endpoint(ec).port();
  asio::co_spawn(impl_->io, impl_->Accept(), [keep = impl_](std::exception_ptr) {});
  return Status::Ok();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  auto impl = impl_;
  // Posted, so the close runs on the io context and not on the calling thread. The captured
  // pointer keeps the acceptor alive until then, also when the destructor called. Sessions already
  // running go on.
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace kiv::http
