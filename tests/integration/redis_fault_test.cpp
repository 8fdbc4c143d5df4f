// The process-wide key store against a Redis of the test's own, stopped and started again while
// in use: the status follows, the watch logs and reconnects, subscriptions come back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <hiredis/hiredis.h>

#include "config/config.h"
#include "support/own_services.h"
#include "storage/kv/holder.h"
#include "storage/kv/redis.h"
#include "util/log.h"
#include "support/free_port.h"

namespace kiv::kv {
namespace {

using namespace std::chrono_literals;
using config::SystemStatus;
using kiv::test::FreePort;
using RedisServer = kiv::testing::OwnRedis;

class Inbox {
 public:
  MessageHandler Handler() {
    return [this](std::string_view m) {
      std::lock_guard lk(mu_);
      got_.emplace_back(m);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, Duration timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Points the running configuration at `addr` and (re)connects the holder.
void ConnectTo(const std::string& addr) {
  config::Update([&](config::Config& c) {
    c.RedisConfig.Store.Addr = addr;
    c.RedisConfig.Store.Db = 0;
  });
  SetRedisWatchInterval(200ms);
  if (RedisConnected()) RetryConnectToRedis();
  else ConnectRedis();
}

// The status as the next user sees it.
SystemStatus StatusAfterUse() {
  Use();
  return config::SysStatus();
}

bool Eventually(const std::function<bool()>& f, Duration limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Publishes until the subscriber has one more message than it had (the subscription may still be
// on its way back after a reconnect).
bool DeliveredAgain(Inbox& in, const std::string& ch) {
  size_t before = in.Size();
  return Eventually([&] {
    Use()->Publish(ch, "ping");
    return in.WaitFor(before + 1, 50ms);
  });
}

// These start redis-servers of their own; like every integration test they run where the test
// services are set up (which is also where redis-server is installed).
class RedisFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KIV_TEST_REDIS_ADDR")) GTEST_SKIP() << "KIV_TEST_REDIS_ADDR not set";
  }
};
using RedisKilledConnections = RedisFault;

// ---- The Redis store alone, its connections killed by the server -------------------------------

// Runs one command on a connection of the test's own (the server skips it when killing clients).
void Admin(int port, const std::vector<std::string>& args) {
  redisContext* c = redisConnect("127.0.0.1", port);
  ASSERT_TRUE(c && !c->err);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  ASSERT_NE(r, nullptr);
  freeReplyObject(r);
  redisFree(c);
}

std::shared_ptr<KeyStore> StoreOn(const RedisServer& server) {
  RedisOptions o;
  o.addr = server.Addr();
  auto r = NewRedisStore(o);
  EXPECT_TRUE(r.ok()) << r.status.message();
  return r.value;
}

TEST_F(RedisKilledConnections, SubscriptionComesBackByItself) {
  int port = FreePort();
  RedisServer server(port);
  ASSERT_TRUE(server.Start());
  auto store = StoreOn(server);
  Inbox in;
  auto sub = store->Subscribe("killed", in.Handler());
  ASSERT_TRUE(sub.ok()) << sub.status.message();
  ASSERT_TRUE(store->Publish("killed", "before").ok());
  ASSERT_TRUE(in.WaitFor(1, 5s));

  Admin(port, {"CLIENT", "KILL", "TYPE", "pubsub"});
  // The subscriber connects again on its own; publish until the message gets through.
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    store->Publish("killed", "after");
    through = in.WaitFor(2, 50ms);
  }
  EXPECT_TRUE(through);
  EXPECT_EQ(in.Got().front(), "before");
  EXPECT_EQ(in.Got().back(), "after");
  store->Close();
}

TEST_F(RedisKilledConnections, CommandsRecover) {
  int port = FreePort();
  RedisServer server(port);
  ASSERT_TRUE(server.Start());
  auto store = StoreOn(server);
  ASSERT_TRUE(store->Set("recover", "x", 0s).ok());
  Admin(port, {"CLIENT", "KILL", "TYPE", "normal"});
  // The pooled connection is dead: at most the first command fails, and says so.
  auto first = store->Get("recover");
  if (!first.ok()) {
    EXPECT_NE(first.status.message().find("Redis连接失败"), std::string::npos) << first.status.message();
  }
  auto second = store->Get("recover");
  ASSERT_TRUE(second.ok()) << second.status.message();
  EXPECT_EQ(second.value, std::optional<std::string>("x"));
  store->Close();
}

// ---- The process-wide store --------------------------------------------------------------------

TEST_F(RedisFault, StopAndStartWhileInUse) {
  int port = FreePort();
  RedisServer server(port);
  ASSERT_TRUE(server.Start());
  ConnectTo(server.Addr());

  ASSERT_TRUE(Use()->Set("fault:k", "v", 60s).ok());
  EXPECT_EQ(config::SysStatus(), SystemStatus::SysOK);
  Inbox in;
  auto sub = Use()->Subscribe("fault:ch", in.Handler());
  ASSERT_TRUE(sub.ok()) << sub.status.message();
  ASSERT_TRUE(DeliveredAgain(in, "fault:ch"));

  auto logfile = std::filesystem::temp_directory_path() / ("kiv-redis-fault-" + std::to_string(port) + ".log");
  log::Options lo;
  lo.LogFile = logfile.string();
  log::Configure(lo);
  server.Stop();
  // Commands fail with their own error; nothing hangs or crashes.
  auto get = Use()->Get("fault:k");
  EXPECT_FALSE(get.ok());
  EXPECT_FALSE(Use()->Publish("fault:ch", "lost").ok());
  // The watch notices; from then on every use reports the Redis error.
  EXPECT_TRUE(Eventually([] { return StatusAfterUse() == SystemStatus::SysRedisError; }));
  EXPECT_FALSE(CanIUseRedis().ok());
  log::Shutdown();
  std::ifstream in_log(logfile);
  std::string logged((std::istreambuf_iterator<char>(in_log)), std::istreambuf_iterator<char>());
  std::filesystem::remove(logfile);
  EXPECT_NE(logged.find("redis状态异常: Redis连接失败"), std::string::npos) << logged;

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([] { return StatusAfterUse() == SystemStatus::SysOK; }));
  EXPECT_TRUE(CanIUseRedis().ok());
  EXPECT_TRUE(DeliveredAgain(in, "fault:ch")) << "the subscription is re-established";
  EXPECT_TRUE(Use()->Set("fault:k", "v2", 60s).ok());
  EXPECT_EQ(Use()->Get("fault:k").value, std::optional<std::string>("v2"));
}

TEST_F(RedisFault, StartWithRedisDown) {
  int port = FreePort();
  RedisServer server(port);
  ConnectTo(server.Addr());
  EXPECT_EQ(StatusAfterUse(), SystemStatus::SysRedisError);
  EXPECT_NE(RedisErr().message().find("Redis连接失败"), std::string::npos) << RedisErr().message();
  EXPECT_FALSE(CanIUseRedis().ok());

  // A subscription asked for while the server is away becomes active once it is there.
  Inbox in;
  auto sub = Use()->Subscribe("fault:early", in.Handler(), 100ms);
  EXPECT_FALSE(sub.ok());

  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([] { return StatusAfterUse() == SystemStatus::SysOK; }));
  EXPECT_TRUE(DeliveredAgain(in, "fault:early"));
}

TEST_F(RedisFault, MovingBetweenEmbeddedAndRedisKeepsSubscriptions) {
  int port = FreePort();
  RedisServer server(port);
  ASSERT_TRUE(server.Start());
  ConnectTo("");
  Inbox in;
  auto sub = Use()->Subscribe("fault:moved", in.Handler());
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(DeliveredAgain(in, "fault:moved"));

  // What the installer does after entering a Redis address.
  ConnectTo(server.Addr());
  EXPECT_TRUE(RedisErr().ok()) << RedisErr().message();
  EXPECT_TRUE(DeliveredAgain(in, "fault:moved"));
}

}  // namespace
}  // namespace kiv::kv
