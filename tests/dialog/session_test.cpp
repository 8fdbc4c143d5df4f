// A dialog's session clock against the process's key store (the embedded one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "config/config.h"
#include "dialog/dialog.h"
#include "storage/kv/holder.h"
#include "support/own_services.h"

namespace kiv::dialog {
namespace {

// Between its registration and the writing of its session key a dialog is already in the manager's
// list, where the expiry sweep, its guard and the agents' reception list read its remaining time: a
// key not written yet is no expiry (the sweep ended a visitor's dialog 1 ms after its
// "session.start" answered). Once written, the key's time counts, and a deleted key is an expiry.
TEST(DialogSession, AKeyNotYetWrittenIsNoExpiry) {
  config::Set(config::Defaults());  // a session lasts dialog.sessionExpire (10 minutes)
  kv::ConnectRedis();
  DialogSeed seed;
  seed.Sid = "ttl-channel";
  seed.VisitorId = "ttl-visitor";
  Dialog d(std::move(seed));
  d.DelSessionKey();
  EXPECT_EQ(d.GetSessionTTL(), std::nullopt);

  ASSERT_FALSE(d.GetSessionId().empty());
  auto ttl = d.GetSessionTTL();
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, Duration(0));

  d.DelSessionKey();
  ttl = d.GetSessionTTL();
  ASSERT_TRUE(ttl.has_value());
  EXPECT_LE(*ttl, Duration(0));
}

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& f, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

Duration RedisTTL(const Dialog& d) {
  auto r = kv::Use()->TTL(d.SessionKey);
  return r.ok() ? r.value : kv::kTTLMissing;
}

// A busy dialog refreshes its session key at most once per ExtendEvery, on a real Redis of the
// test's own (stopped on the way): the stored expiry stays within that interval of "latest message
// + session length"; a shortened, missing or unreachable key is extended again by the next message.
TEST(DialogSessionRedis, ExtensionsAreSpacedAndRetried) {
  if (!std::getenv("KIV_TEST_REDIS_ADDR")) GTEST_SKIP() << "KIV_TEST_REDIS_ADDR not set";
  kiv::testing::OwnRedis server(kiv::testing::FreePort(), /*persist=*/true);
  ASSERT_TRUE(server.Start());
  config::Set(config::Defaults());
  config::Update([&](config::Config& c) {
    c.RedisConfig.Store.Addr = server.Addr();
    c.DialogConfig.SessionExpire = 10min;
  });
  kv::SetRedisWatchInterval(200ms);
  kv::ConnectRedis();
  const Duration expire = 10min;
  ASSERT_EQ(ExtendEvery(expire), 1s);

  DialogSeed seed;
  seed.Sid = "ttl-redis";
  seed.VisitorId = "v1";
  auto d = std::make_shared<Dialog>(std::move(seed));
  ASSERT_FALSE(d->GetSessionId().empty());
  auto full = [&] { return RedisTTL(*d) > expire - 5s; };
  ASSERT_TRUE(full());

  // Within the interval of the last refresh a message sends nothing: the key keeps its expiry.
  ASSERT_TRUE(kv::Use()->Expire(d->SessionKey, 300s).ok());
  d->ExtendSessionTTL();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(RedisTTL(*d), 300s);
  // Past it, the next message gives the full time again.
  std::this_thread::sleep_for(ExtendEvery(expire));
  d->ExtendSessionTTL();
  EXPECT_TRUE(Eventually(full));

  // Shortened by the dialog itself (a closing countdown): the next message extends at once.
  ASSERT_TRUE(d->SetSessionTTL(200s).ok());
  d->ExtendSessionTTL();
  EXPECT_TRUE(Eventually(full));

  // A refresh that found no key does not count: the next message tries again at once.
  std::this_thread::sleep_for(ExtendEvery(expire));
  ASSERT_TRUE(kv::Use()->Del(d->SessionKey).ok());
  d->ExtendSessionTTL();  // finds nothing
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(kv::Use()->Set(d->SessionKey, "s", 100s).ok());
  EXPECT_TRUE(Eventually([&] {
    d->ExtendSessionTTL();
    return full();
  }, 800ms));

  // Redis down: the refreshes fail and nothing breaks; once it is back the key (kept on disk) gets
  // its full time from the next message.
  ASSERT_TRUE(kv::Use()->Expire(d->SessionKey, 100s).ok());
  server.Stop();
  std::this_thread::sleep_for(ExtendEvery(expire));
  d->ExtendSessionTTL();
  d->ExtendSessionTTL();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Eventually([&] {
    d->ExtendSessionTTL();
    return full();
  }, 10s));
}

}  // namespace
}  // namespace kiv::dialog
