#include "harness.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "login/database.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "tables/records.h"

namespace kiv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const char* Env(const char* k) {
  const char* v = std::getenv(k);
  return v && *v ? v : nullptr;
}

bool HaveServices() { return Env("KIV_TEST_MYSQL_HOST") && Env("KIV_TEST_REDIS_ADDR"); }

config::Config MariaDBSettings(config::Config c) {
  auto& l = c.MySQLConfig.LogicConfig;
  l.Enable = 1;
  l.Host = Env("KIV_TEST_MYSQL_HOST");
  l.Port = std::atoi(Env("KIV_TEST_MYSQL_PORT"));
  l.User = Env("KIV_TEST_MYSQL_USER") ? Env("KIV_TEST_MYSQL_USER") : "root";
  l.Password = Env("KIV_TEST_MYSQL_PASSWORD") ? Env("KIV_TEST_MYSQL_PASSWORD") : "";
  l.Database = OwnDatabase();
  c.RedisConfig.Store.Addr = Env("KIV_TEST_REDIS_ADDR");
  c.RedisConfig.Store.Db = 0;
  return c;
}

config::Config FreshConfig(const std::filesystem::path& dir, Store store) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data");
  config::Config c = config::Defaults();
  c.IsTest = true;
  c.Port = 0;
  c.AbsConfigFile = (dir / "config.yaml").string();
  c.DataPath = "data";
  c.AbsDataPath = (dir / "data").string();
  c.ServerId = "0123456789abcdef";
  c.MySQLConfig.LogicConfig.Enable = 0;
  c.RedisConfig.Store.Addr = "";
  if (store == Store::MariaDB) c = MariaDBSettings(c);
  return c;
}

// ---- client ---------------------------------------------------------------------------------

struct Conn::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;
  bool closed = false;
};

Conn::Conn() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), Server::Start().Port());
  beast::get_lowest_layer(impl_->ws).connect(ep);
  impl_->ws.handshake("127.0.0.1", "/ws");
  impl_->ws.text(true);
}

Conn::~Conn() {
  beast::error_code ec;
  if (!impl_->closed) impl_->ws.close(websocket::close_code::normal, ec);
}

void Conn::SendRaw(std::string_view text) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
}

void Conn::Send(std::string_view action, const boost::json::value& params) {
  boost::json::object req;
  req["action"] = action;
  if (!params.is_null()) req["params"] = params;
  SendRaw(boost::json::serialize(req));
}

std::optional<boost::json::object> Conn::Next(std::chrono::milliseconds wait) {
  if (impl_->closed) return std::nullopt;
  impl_->buf.clear();
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  impl_->ws.async_read(impl_->buf, [&](beast::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  impl_->io.restart();
  impl_->io.run_for(wait);
  if (!done) {
    // Give up on this read: cancel it and let the handler run.
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    impl_->io.run();
    return std::nullopt;
  }
  if (result) {
    impl_->closed = true;
    return std::nullopt;
  }
  auto v = boost::json::parse(beast::buffers_to_string(impl_->buf.data()));
  return v.as_object();
}

boost::json::object Conn::Call(std::string_view action, const boost::json::value& params) {
  Send(action, params);
  for (;;) {
    auto m = Next();
    if (!m) return boost::json::object{{"action", action}, {"code", -999}, {"msg", "no reply"}};
    if (m->contains("action") && m->at("action").as_string() == action) return *m;
    pushes_.push_back(*m);
  }
}

bool Conn::ClosedWithin(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!impl_->closed && std::chrono::steady_clock::now() < until) {
    auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (m) pushes_.push_back(*m);
  }
  return impl_->closed;
}

uint16_t Conn::LocalPort() const {
  return beast::get_lowest_layer(impl_->ws).socket().local_endpoint().port();
}

int64_t Code(const boost::json::object& reply) {
  auto* c = reply.if_contains("code");
  return c && c->is_int64() ? c->as_int64() : -1000;
}

std::string Msg(const boost::json::object& reply) {
  auto* m = reply.if_contains("msg");
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace kiv::testing

#include "http/server.h"
#include "router/actions.h"
#include "storage/connect.h"
#include "util/worker_pool.h"
#include "ws/hub.h"

namespace kiv::testing {

namespace {

// The server's parts, stopped in order when the test program ends (a detached I/O thread or a live
// watch would keep the process from exiting).
struct Running {
  std::unique_ptr<http::Server> http;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};
Running& Parts() {
  static Running r;
  return r;
}

class StopServer : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& r = Parts();
    if (!r.http) return;
    r.http->Stop();
    ws::Hub().Stop();
    r.guard.reset();
    IoContext().stop();
    for (auto& t : r.threads) t.join();
    r.threads.clear();
    sql::ResetHolder();
    Workers().Stop();
  }
};
const auto* const kStop = ::testing::AddGlobalTestEnvironment(new StopServer);

}  // namespace

Server& Server::Start() {
  static Server server;
  static std::once_flag once;
  std::call_once(once, [] {
    storage::Connect(tables::AllTables());
    router::RegisterActions();
    auto& io = IoContext();
    ws::Settings settings;
    settings.timing = ws::TimingFromEnv(true);
    ws::Hub().Start(io, [](std::function<void()> f) { Workers().Post(std::move(f)); }, settings);
    auto& r = Parts();
    r.http = std::make_unique<http::Server>(io, Workers());
    router::RegisterWebSocket(*r.http);
    Status st = r.http->Listen(0);
    if (!st.ok()) std::abort();
    server.port_ = r.http->Port();
    r.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io.get_executor());
    for (int i = 0; i < 2; ++i) r.threads.emplace_back([&io] { io.run(); });
  });
  return server;
}

}  // namespace kiv::testing

// Fontconfig (loaded by the captcha's text rendering) keeps its caches until exit; the leak checker
// of sanitizer builds would report them as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libpango\n"; }
