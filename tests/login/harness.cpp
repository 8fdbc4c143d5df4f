/*
 * Runs one WebSocket server inside the test process and connects test clients to it. A test builds
 * its settings with FreshConfig, publishes them with config::Set and calls StartServerOnConfig,
 * which connects the stores the first time and reconnects them on later calls. Conn objects then
 * reach the server through Port(), each announcing an address of its own, and ServerSide looks
 * that address up in the hub. Code and Msg turn a malformed reply into a value that an expectation
 * can report.
 */
#include "harness.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "login/database.h"
#include "storage/connect.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "support/server/test_server.h"
#include "support/ws_client.h"
#include "tables/records.h"
#include "ws/hub.h"

namespace kiv::testing {

const char* Env(const char* k) {
  const char* v = std::getenv(k);
  return v && *v ? v : nullptr;
}

bool HaveServices() { return Env("KIV_TEST_MYSQL_HOST") && Env("KIV_TEST_REDIS_ADDR"); }

// Works on a copy, so a test can derive the target settings from the running configuration without
// touching it. HaveServices() must be true first.
config::Config MariaDBSettings(config::Config c) {
  auto& l = c.MySQLConfig.LogicConfig;
  l.Enable = 1;
  l.Host = Env("KIV_TEST_MYSQL_HOST");
  l.Port = std::atoi(Env("KIV_TEST_MYSQL_PORT"));
  l.User = Env("KIV_TEST_MYSQL_USER") ? Env("KIV_TEST_MYSQL_USER") : "root";
  l.Password = Env("KIV_TEST_MYSQL_PASSWORD") ? Env("KIV_TEST_MYSQL_PASSWORD") : "";
  // Creates the database if needed. The name comes from the running test, so a second call within
  // one test yields the same database.
  l.Database = OwnDatabase();
  c.RedisConfig.Store.Addr = Env("KIV_TEST_REDIS_ADDR");
  c.RedisConfig.Store.Db = 0;
  return c;
}

std::filesystem::path ProcessDir(const std::string& tag) {
  return std::filesystem::temp_directory_path() / (tag + std::to_string(::getpid()));
}

void RemoveProcessDir(const std::string& tag) {
  std::error_code ec;
  std::filesystem::remove_all(ProcessDir(tag), ec);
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

namespace {

// Every Conn passes through here; the stores have to be connected before the server starts, and
// only once.
uint16_t Port() {
  static std::once_flag once;
  std::call_once(once, [] { storage::Connect(tables::AllTables()); });
  return TestServer::Start(ws::Settings{}).Port();
}

// The relational store's watch is stopped before the program ends; left running it would keep the
// process from exiting.
class StopStores : public ::testing::Environment {
 public:
  void TearDown() override { sql::ResetHolder(); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest owns the object and
// deletes it.
const auto* const kStopStores = ::testing::AddGlobalTestEnvironment(new StopStores);

}  // namespace

// On the first call Port() connects the stores with the configuration just set. Later its
// call_once does nothing, so the two retries move the stores instead.
void StartServerOnConfig() {
  static bool started = false;
  Port();
  if (started) {
    sql::RetryConnectToMySQL();
    kv::RetryConnectToRedis();
  }
  started = true;
}

Conn::Conn() {
  static std::atomic<int> next{1};
  address_ = "10.77.0." + std::to_string(next++);
  WsClient::Options o;
  o.headers.emplace_back("X-Real-IP", address_);
  ws_ = std::make_unique<WsClient>("127.0.0.1", Port(), o);
}

// Defined here because the header only declares WsClient, and unique_ptr needs the complete type
// to delete it.
Conn::~Conn() = default;

void Conn::SendRaw(std::string_view text) { ws_->SendText(text); }

std::optional<boost::json::object> Conn::WaitFor(std::string_view action, std::chrono::milliseconds wait) {
  return ws_->WaitFor(action, wait);
}

boost::json::object Conn::Call(std::string_view action, const boost::json::value& params) {
  auto r = ws_->Call(action, params.is_null() ? std::string() : boost::json::serialize(params), std::chrono::seconds(5));
  if (!r) return boost::json::object{{"action", action}, {"code", -999}, {"msg", "no reply"}};
  return *r;
}

bool Conn::ClosedWithin(std::chrono::milliseconds wait) { return ws_->WaitClosed(wait); }

std::shared_ptr<ws::Client> ServerSide(const Conn& c) {
  for (auto& cl : ws::Hub().ClientList())
    if (cl->IpAddress() == c.Address()) return cl;
  return nullptr;
}

// -1000 marks a reply without an integer code, distinct from the -999 that Call returns when no
// reply came.
int64_t Code(const boost::json::object& reply) {
  auto* c = reply.if_contains("code");
  return c && c->is_int64() ? c->as_int64() : -1000;
}

std::string Msg(const boost::json::object& reply) {
  auto* m = reply.if_contains("msg");
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace kiv::testing

// Fontconfig (loaded by the captcha's text rendering) keeps its caches until exit; the leak checker
// of sanitizer builds would report them as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libpango\n"; }
