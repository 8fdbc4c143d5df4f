/*
 * Runs the HTTP server on a real loopback port and checks the raw bytes it answers. The fixture
 * owns an I/O context, a worker pool and the server; a test registers its handlers, calls Start,
 * then talks through Raw, Get or sockets of its own. Tests that need other options replace server_
 * before registering handlers, because routes belong to the server object. Handlers run on other
 * threads than the test body, so results come back through the response, a promise or a mutex.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/raw_http.h"
#include "util/worker_pool.h"

namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using kiv::http::Request;
using kiv::http::Response;

// A server on a free port with its own I/O threads, and a raw HTTP/1.1 client.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds with default options and does not listen yet, which leaves a test room to swap the
    // server or add routes first.
    server_ = std::make_unique<kiv::http::Server>(io_, pool_);
  }
  void Start() {
    // Port 0 lets the system pick a free port, which Port() then reports. A failed ASSERT returns
    // from Start alone, so the calling test would go on without I/O threads.
    ASSERT_TRUE(server_->Listen(0).ok());
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters: the server stops first, then the guard and the context let run() return,
    // and the threads are joined. Only then is the server destroyed, when no I/O thread can still
    // be running one of its callbacks.
    server_->Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  // Sends raw request text, returns everything the server answered until it closed.
  std::string Raw(const std::string& text) { return kiv::test::RawExchange(server_->Port(), text); }
  // Raw reads until the server closes, so the request asks for Connection: close. Each line in
  // extra must bring its own line end, since the blank line that finishes the headers follows
  // directly.
  std::string Get(const std::string& method, const std::string& target, const std::string& extra = "") {
    return Raw(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
  }

  // Declared first and therefore destroyed last, after the server and the pool that are built
  // around it.
  asio::io_context io_;
  // Without this guard run() would return as soon as the context had no pending work, and the I/O
  // threads would end early.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  kiv::WorkerPool pool_{2};
  std::unique_ptr<kiv::http::Server> server_;
  std::vector<std::thread> threads_;
};

// Each entry includes its line end, so a search for it also proves that the value stops there and
// has no extra text.
const char* kCorsHeaders[] = {
    "Access-Control-Allow-Origin: *\r\n",
    "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE, UPDATE\r\n",
    "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept, Authorization\r\n",
    "Access-Control-Expose-Headers: Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
    "Cache-Control, Content-Language, Content-Type\r\n",
    "Access-Control-Allow-Credentials: true\r\n",
};

TEST_F(ServerTest, CrossOriginHeadersOnlyWithOrigin) {
  bool reached = false;
  // This handler exists to prove that it is not called: an OPTIONS request gets its 204 before
  // routing.
  server_->Handle("OPTIONS", "/x", [&](const Request&, Response&) { reached = true; });
  server_->Handle("GET", "/x", [](const Request&, Response& res) { res.body = "ok"; });
  Start();
  struct Case {
    const char* method;
    const char* extra;
    const char* status;
    bool cors;
  };
  for (auto c : {Case{"OPTIONS", "Origin: http://a.example\r\n", "HTTP/1.1 204", true},
                 Case{"OPTIONS", "", "HTTP/1.1 204", false},
                 Case{"GET", "Origin: http://a.example\r\n", "HTTP/1.1 200", true},
                 Case{"GET", "", "HTTP/1.1 200", false}}) {
    std::string res = Get(c.method, "/x", c.extra);
    // rfind with position 0 looks at the start of the text only, so this is a starts-with test.
    EXPECT_EQ(res.rfind(c.status, 0), 0u) << c.method << c.extra << res;
    // One comparison covers both directions: with an Origin all the headers must be there, without
    // one none of them may be.
    for (const char* h : kCorsHeaders) EXPECT_EQ(res.find(h) != std::string::npos, c.cors) << h << res;
  }
  EXPECT_FALSE(reached);  // OPTIONS goes no further than the cross-origin rules
}

TEST_F(ServerTest, RoutesExactAndByLongestPrefix) {
  auto reply = [](std::string name) {
    // The name is captured by value because the handler outlives the call to reply. The body shows
    // which route won, the decoded path and the decoded q.
    return [name](const Request& req, Response& res) { res.body = name + " " + req.target + " " + req.Query("q"); };
  };
  server_->Handle("GET", "/ui", reply("ui"), true);
  server_->Handle("GET", "/ui/admin/", reply("admin"), true);
  server_->Handle("GET", "/ui/exact", reply("exact"));
  server_->Handle("*", "/any", reply("any"));
  Start();
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // empty: 404
  };
  // /ui/admin/x fits both prefixes and the longer one wins; /ui/exact fits the /ui prefix too, but
  // the exact route wins. /uix is a 404 because a prefix must end at a slash or at the end of the
  // path. The path is decoded before matching, so /ui%2Fsp%20ace becomes /ui/sp ace, and a+b%21 in
  // the query becomes "a b!". A wrong method gives 404 as well.
  for (auto c : {Case{"GET", "/ui", "ui /ui "}, Case{"GET", "/ui/", "ui /ui/ "}, Case{"GET", "/ui/a.js?q=1", "ui /ui/a.js 1"},
                 Case{"GET", "/ui/admin/x", "admin /ui/admin/x "}, Case{"GET", "/ui/exact", "exact /ui/exact "},
                 Case{"GET", "/ui%2Fsp%20ace?q=a+b%21", "ui /ui/sp ace a b!"}, Case{"DELETE", "/any", "any /any "},
                 Case{"GET", "/uix", ""}, Case{"POST", "/ui/a", ""}, Case{"GET", "/", ""}}) {
    std::string res = Get(c.method, c.target);
    if (*c.body) {
      EXPECT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << c.target << res;
      EXPECT_TRUE(res.ends_with(std::string("\r\n\r\n") + c.body)) << c.target << res;
    } else {
      EXPECT_EQ(res.rfind("HTTP/1.1 404", 0), 0u) << c.target << res;
      EXPECT_TRUE(res.ends_with("404 page not found")) << res;
    }
  }
}

TEST_F(ServerTest, AFailingHandlerIsAnswered500AndTheServerGoesOn) {
  server_->Handle("GET", "/boom", [](const Request&, Response& res) {
    // Set before the throw, so the test can see that a half-built body is dropped from the 500
    // answer.
    res.body = "partial";
    throw std::runtime_error("boom");
  });
  server_->Handle("GET", "/ok", [](const Request&, Response& res) { res.body = "fine"; });
  Start();
  std::string res = Get("GET", "/boom", "Origin: o\r\n");
  EXPECT_EQ(res.rfind("HTTP/1.1 500", 0), 0u) << res;
  EXPECT_EQ(res.find("partial"), std::string::npos);
  // The cross-origin headers must survive the failure, or a browser would hide the 500 from the
  // calling page.
  EXPECT_NE(res.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_TRUE(Get("GET", "/ok").ends_with("fine"));
}

TEST_F(ServerTest, HandlersRunOnTheWorkerPoolAndSeeTheRequest) {
  // A promise takes one value, so the handler must run once; it also passes the id safely from the
  // worker thread to the test.
  std::promise<std::thread::id> where;
  server_->Handle("POST", "/echo", [&](const Request& req, Response& res) {
    where.set_value(std::this_thread::get_id());
    res.status = 201;
    res.Set("Content-Type", "application/json");
    res.SetCookie("sid", "abc", 60);
    res.body = std::string(req.Header("x-custom")) + "|" + req.body + "|" + req.remote;
  });
  Start();
  std::string res = Raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nX-Custom: hi\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(res.rfind("HTTP/1.1 201", 0), 0u) << res;
  EXPECT_NE(res.find("Content-Type: application/json\r\n"), std::string::npos) << res;
  EXPECT_NE(res.find("Set-Cookie: sid=abc; Path=/; Max-Age=60; SameSite=None\r\n"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("hi|hello|127.0.0.1")) << res;
  auto id = where.get_future().get();
  // A slow handler on an I/O thread would hold up other connections, so the id must differ from
  // both of them.
  for (auto& t : threads_) EXPECT_NE(id, t.get_id());
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  server_->Handle("POST", "/p", [](const Request& req, Response& res) { res.body = req.body; });
  Start();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->Port()));
  std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(head));
  char buf[256];
  // The body is not sent yet. A server that waited for it before answering would leave both sides
  // waiting, and this read would block.
  size_t n = s.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << std::string(buf, n);
  asio::write(s, asio::buffer(std::string("body")));
  std::string out;
  boost::system::error_code ec;
  // Reads until an error, which includes the normal end of stream when the server closes. The
  // final response is all that is left to collect here.
  for (;;) {
    n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  EXPECT_TRUE(out.ends_with("\r\n\r\nbody")) << out;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  server_->Handle("GET", "/n", [](const Request& req, Response& res) { res.body = req.Query("i"); });
  Start();
  // Both requests go out in one write. The server must keep the bytes after the first request and
  // answer in order, so body "1" is followed directly by the second status line.
  std::string res = Raw("GET /n?i=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n?i=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(res.find("\r\n\r\n1HTTP/1.1 200"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n2")) << res;
}

TEST_F(ServerTest, HeadSendsTheLengthWithoutTheBody) {
  server_->Handle("HEAD", "/f", [](const Request&, Response& res) { res.body = "0123456789"; });
  Start();
  std::string res = Get("HEAD", "/f");
  // The length is that of the ten-byte body the handler set, although the answer ends at the blank
  // line.
  EXPECT_NE(res.find("Content-Length: 10\r\n"), std::string::npos) << res;
  EXPECT_TRUE(res.ends_with("\r\n\r\n")) << res;
}

TEST_F(ServerTest, UpgradeHandsOverTheSocketAndTheRequest) {
  std::promise<std::string> got;
  // The handler receives the socket by value, so it closes when the lambda returns. That close is
  // what lets Raw finish reading.
  server_->Upgrade("/ws", [&](tcp::socket s, kiv::http::UpgradeRequest req) {
    std::string text = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    boost::system::error_code ec;
    // The overload with an error code does not throw, so the promise is fulfilled even when the
    // write fails.
    asio::write(s, asio::buffer(text), ec);
    got.set_value(req.target + " " + std::string(req.Header("Sec-WebSocket-Key")) + " " + req.query);
  });
  Start();
  std::string res = Raw(
      "GET /ws?token=t HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(res.rfind("HTTP/1.1 101", 0), 0u) << res;
  EXPECT_EQ(got.get_future().get(), "/ws dGhlIHNhbXBsZSBub25jZQ== token=t");
}

TEST_F(ServerTest, HeaderValuesCannotStartHeadersOfTheirOwn) {
  server_->Handle("GET", "/h", [](const Request& req, Response& res) {
    res.Set("Content-Disposition", "attachment; filename=" + req.Query("name"));
    res.Set("X-Fine", "yes");
    res.body = "x";
  });
  Start();
  // The query decodes to a name with a line break in the middle, "a", CR LF, "X-Evil: 1". No part
  // of that may reach the client, not even joined into one line, while X-Fine and the 200 stay.
  std::string res = Get("GET", "/h?name=a%0d%0aX-Evil:%201");
  EXPECT_EQ(res.rfind("HTTP/1.1 200", 0), 0u) << res;
  EXPECT_EQ(res.find("X-Evil"), std::string::npos) << res;
  EXPECT_NE(res.find("X-Fine: yes\r\n"), std::string::npos) << res;
}

TEST_F(ServerTest, OversizedBodyIsRefused) {
  // The limit is 16 bytes and the request declares 100. The replacement must come before Handle
  // and Start, or the route and the port would belong to the discarded server.
  server_ = std::make_unique<kiv::http::Server>(io_, pool_, kiv::http::ServerOptions{16, false, std::chrono::seconds(5)});
  server_->Handle("POST", "/p", [](const Request&, Response& res) { res.body = "x"; });
  Start();
  // The request does not ask to close, so Raw returns only because the server closes the
  // connection after refusing.
  std::string res = Raw("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'));
  EXPECT_EQ(res.rfind("HTTP/1.1 413", 0), 0u) << res;
}

// Connected sockets to the test server, and whether the server has closed one.
struct Sockets {
  asio::io_context io;
  // Held through pointers so that the references returned by Connect stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<tcp::socket>> open;
  tcp::socket& Connect(uint16_t port) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    open.push_back(std::move(s));
    return *open.back();
  }
  // True when the peer closed within `wait` (read returns end of stream or a reset).
  static bool ClosedWithin(tcp::socket& s, std::chrono::milliseconds wait) {
    // The socket stays non-blocking after this call, so a caller that wants blocking reads must
    // switch it back. Data that arrives during the wait is read and thrown away.
    s.non_blocking(true);
    auto end = std::chrono::steady_clock::now() + wait;
    char b[256];
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      s.read_some(asio::buffer(b), ec);
      if (ec == asio::error::would_block) {
        // No data yet is not a close. The short sleep keeps the polling from using a whole core.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (ec) return true;
    }
    return false;
  }
};

TEST_F(ServerTest, ARequestHasAShortWhileToSendItsHeaders) {
  kiv::http::ServerOptions o;
  // The two limits lie far apart so that the test can tell which one closed a connection: 300 ms
  // for headers, 30 s between requests.
  o.HeaderTimeout = std::chrono::milliseconds(300);
  o.IdleTimeout = std::chrono::seconds(30);
  server_ = std::make_unique<kiv::http::Server>(io_, pool_, o);
  server_->Handle("GET", "/x", [](const Request&, Response& res) { res.body = "ok"; });
  Start();
  Sockets k;
  tcp::socket& silent = k.Connect(server_->Port());
  tcp::socket& dripping = k.Connect(server_->Port());
  // The blank line that ends the headers is left out on purpose, so this request stays unfinished
  // although some bytes arrived.
  asio::write(dripping, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n")));
  tcp::socket& idle = k.Connect(server_->Port());
  asio::write(idle, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_TRUE(Sockets::ClosedWithin(silent, std::chrono::seconds(3))) << "nothing sent";
  EXPECT_TRUE(Sockets::ClosedWithin(dripping, std::chrono::seconds(3))) << "headers never finished";
  // After an answered request a kept-alive connection may idle longer than the header time.
  std::string got;
  char b[512];
  while (got.find("\r\n\r\nok") == std::string::npos) got.append(b, idle.read_some(asio::buffer(b)));
  // 800 ms is well past the header limit and well short of the idle limit, so a close here would
  // mean the wrong timer was still running.
  EXPECT_FALSE(Sockets::ClosedWithin(idle, std::chrono::milliseconds(800))) << "keep-alive idle";
  asio::write(idle, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  // ClosedWithin left the socket non-blocking. Without this the first read could report
  // would_block and end the loop before the answer came.
  idle.non_blocking(false);
  boost::system::error_code ec;
  got.clear();
  for (;;) {
    size_t n = idle.read_some(asio::buffer(b), ec);
    if (ec) break;
    got.append(b, n);
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
}

TEST_F(ServerTest, ConnectionsPerAddressAreCapped) {
  kiv::http::ServerOptions o;
  // The upgraded socket, second and third fill the three places, so fourth is the one over the
  // cap.
  o.MaxConnsPerAddress = 3;
  server_ = std::make_unique<kiv::http::Server>(io_, pool_, o);
  std::promise<void> upgraded;
  std::vector<tcp::socket> kept;
  std::mutex keptMu;
  std::shared_ptr<void> wsHold;
  server_->Handle("GET", "/x", [](const Request&, Response& res) { res.body = "ok"; });
  server_->Upgrade("/ws", [&](tcp::socket s, kiv::http::UpgradeRequest req) {
    // The taker of an upgraded socket holds its place in the count for as long as it keeps it.
    std::lock_guard l(keptMu);
    wsHold = req.hold;
    kept.push_back(std::move(s));
    upgraded.set_value();
  });
  Start();
  Sockets k;
  tcp::socket& ws = k.Connect(server_->Port());
  asio::write(ws, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  // Waits until the handler holds the upgraded socket and its place. Connecting the others earlier
  // could change which of them is refused.
  upgraded.get_future().get();
  tcp::socket& second = k.Connect(server_->Port());
  tcp::socket& third = k.Connect(server_->Port());
  tcp::socket& fourth = k.Connect(server_->Port());
  EXPECT_TRUE(Sockets::ClosedWithin(fourth, std::chrono::seconds(2))) << "over the cap";
  // Being under the cap, third must stay open even after fourth was turned away.
  EXPECT_FALSE(Sockets::ClosedWithin(third, std::chrono::milliseconds(200)));
  boost::system::error_code ec;
  second.close(ec);
  // The server notices the close when it reads; then a place is free again.
  bool served = false;
  // Up to 50 tries with 20 ms between them give the server about a second to notice the close. A
  // single try could arrive before the place is free.
  for (int i = 0; i < 50 && !served; ++i) {
    std::string res = Raw("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = res.find("\r\n\r\nok") != std::string::npos;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served) << "a closed connection gives its place back";
  std::lock_guard l(keptMu);
  // The socket closes before its place is given back, so the count does not fall while the
  // connection is still open.
  kept.clear();
  wsHold.reset();
}

TEST(ServerListen, APortInUseIsAnError) {
  asio::io_context io;
  kiv::WorkerPool pool(1);
  kiv::http::Server a(io, pool), b(io, pool);
  ASSERT_TRUE(a.Listen(0).ok());
  // Port a is already bound and listening although io has not run, so the second bind fails at
  // once. The error must come back as a status that names the port.
  kiv::Status s = b.Listen(a.Port());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("listen tcp :" + std::to_string(a.Port()) + ": bind:"), std::string::npos) << s.message();
}

}  // namespace
