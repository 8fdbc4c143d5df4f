// The process-wide key store on its embedded backend (redis.store.addr empty).
#include <gtest/gtest.h>

#include <future>

#include "config/config.h"
#include "storage/kv/holder.h"

namespace kiv::kv {
namespace {

using namespace std::chrono_literals;
using config::SystemStatus;

// Checks the process-wide key store first with no connection made and then on the embedded
// backend. The holder, the config and the system status are shared by the whole process, so the
// cases depend on what ran before them: the first skips once something has connected the holder,
// and the second picks between a first connect and a retry. Both read the status after a use, to
// see whether that use touched it.
TEST(KeyStoreHolder, BeforeConnectEveryOperationFails) {
  if (RedisConnected()) GTEST_SKIP() << "another test of this process connected the holder";
  config::SetSysStatus(SystemStatus::SysOK);
  auto store = Use();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Set("k", "v", 0s).message(), "Redis未连接");
  EXPECT_FALSE(store->Get("k").ok());
  EXPECT_FALSE(CanIUseRedis().ok());
  EXPECT_EQ(config::SysStatus(), SystemStatus::SysOK) << "no holder yet: the status is left alone";
}

TEST(KeyStoreHolder, EmptyAddressSelectsTheEmbeddedStore) {
  config::Update([](config::Config& c) { c.RedisConfig.Store.Addr = ""; });
  if (RedisConnected()) RetryConnectToRedis();
  else ConnectRedis();
  // Starts from an error status, so the SysOK read after Use() can only come from that call.
  config::SetSysStatus(SystemStatus::SysRedisError);
  auto store = Use();
  EXPECT_EQ(config::SysStatus(), SystemStatus::SysOK) << "a use sets the status from the store's health";
  EXPECT_TRUE(CanIUseRedis().ok());

  ASSERT_TRUE(store->Set(config::GetCacheKey("dialog-1"), "abcd1234", 10min).ok());
  std::promise<std::string> got;
  auto sub = store->Subscribe("holder:ch", [&](std::string_view m) { got.set_value(std::string(m)); });
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(store->MayReach("holder:ch")) << "the holder answers for the store it holds";
  EXPECT_FALSE(store->MayReach("holder:nobody"));

  // A reconnect of the embedded store keeps its keys and its subscriptions: they are the data.
  RetryConnectToRedis();
  EXPECT_EQ(Use()->Get(config::GetCacheKey("dialog-1")).value, std::optional<std::string>("abcd1234"));
  EXPECT_EQ(store, Use()) << "the store handed out stays the same object";
  ASSERT_TRUE(Use()->Publish("holder:ch", "after retry").ok());
  // Taking the future after the publish loses nothing: the promise keeps a value that was set
  // earlier.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "after retry");
}

}  // namespace
}  // namespace kiv::kv
