// The key-store cases, run against the embedded store and against a real Redis
// (KIV_TEST_REDIS_ADDR; those cases skip without it).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "storage/kv/embedded.h"
#include "storage/kv/redis.h"

namespace kiv::kv {
namespace {

using namespace std::chrono_literals;

// Runs one set of key-store cases over two backends, chosen by the parameter string: "embedded"
// builds a store in SetUp, "redis" connects to the address from the environment or skips. Each
// case gets a fresh store, closed in TearDown, and makes its keys and channels with Unique,
// because a Redis server keeps data across cases and runs. Inbox gathers what the subscription
// handlers receive, so a case can publish, wait for a count and then compare contents and order.
// Two further cases build Redis stores directly, to check an unreachable server and refused
// addresses.
std::string RedisAddr() {
  const char* a = std::getenv("KIV_TEST_REDIS_ADDR");
  // getenv gives null for an unset variable, and a std::string must not be built from null. The
  // empty text returned instead makes SetUp skip the Redis cases.
  return a ? a : "";
}

RedisOptions Opts(std::string addr) {
  RedisOptions o;
  o.addr = std::move(addr);
  return o;
}

// Keys and channels of one test, so runs sharing a Redis never see each other's data.
std::string Unique(std::string_view what) {
  static std::atomic<int> n{0};
  // The salt is drawn once per process and separates runs, while the counter separates calls
  // within a run. With salt 5, two first calls for "k" give kvtest:5:0:k and kvtest:5:1:k.
  static const auto salt = std::random_device{}();
  return "kvtest:" + std::to_string(salt) + ":" + std::to_string(n++) + ":" + std::string(what);
}

// Collects delivered messages for the assertions.
class Inbox {
 public:
  // The lambda captures this, so the Inbox must stay alive as long as something may still deliver
  // to it.
  MessageHandler Handler() {
    return [this](std::string_view m) {
      std::lock_guard lk(mu_);
      got_.emplace_back(m);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, Duration timeout = 5s) {
    std::unique_lock lk(mu_);
    // Waits for at least n messages, so surplus ones pass here; a case that minds extras has to
    // compare Got() or its size.
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  // Returns a copy made under the lock, since a handler may append from another thread while the
  // assertions run.
  std::vector<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

class KeyStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "embedded") {
      // At 50ms, 18 sweep intervals fit into the 900ms that ExpiryReallyExpires sleeps.
      store_ = NewEmbeddedStore({.sweep_interval = 50ms});
      return;
    }
    if (RedisAddr().empty()) GTEST_SKIP() << "KIV_TEST_REDIS_ADDR not set";
    auto r = NewRedisStore(Opts(RedisAddr()));
    ASSERT_TRUE(r.ok()) << r.status.message();
    store_ = r.value;
  }
  void TearDown() override {
    // SetUp can end with store_ null, by the skip or by a failed connection, and gtest runs
    // TearDown even then.
    if (store_) store_->Close();
  }
  bool IsRedis() const { return GetParam() == "redis"; }

  std::shared_ptr<KeyStore> store_;
};

TEST_P(KeyStoreTest, GetSetDelete) {
  auto k = Unique("k");
  auto miss = store_->Get(k);
  ASSERT_TRUE(miss.ok()) << miss.status.message();
  EXPECT_FALSE(miss.value.has_value());

  ASSERT_TRUE(store_->Set(k, "v1", 0s).ok());
  ASSERT_TRUE(store_->Set(k, "会话 v2", 0s).ok());  // overwrite, non-ASCII bytes kept
  EXPECT_EQ(store_->Get(k).value, std::optional<std::string>("会话 v2"));

  // The length is given because the literal holds a NUL; without it the string would end after the
  // "a".
  std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(store_->Set(k, binary, 0s).ok());
  EXPECT_EQ(store_->Get(k).value, std::optional<std::string>(binary));

  auto del = store_->Del(k);
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(del.value);
  EXPECT_FALSE(store_->Get(k).value.has_value());
  EXPECT_FALSE(store_->Del(k).value) << "deleting a missing key reports false";
}

TEST_P(KeyStoreTest, TimeToLive) {
  auto k = Unique("ttl");
  EXPECT_EQ(store_->TTL(k).value, kTTLMissing);

  ASSERT_TRUE(store_->Set(k, "x", 0s).ok());
  EXPECT_EQ(store_->TTL(k).value, kTTLNoExpiry);

  ASSERT_TRUE(store_->Set(k, "x", 10s).ok());
  auto ttl = store_->TTL(k).value;
  // The lower bound leaves just under a second for the time that passes between Set and TTL.
  EXPECT_GT(ttl, 9s);
  EXPECT_LE(ttl, 10s);

  // Set again without expiry clears it, as Redis's SET does.
  ASSERT_TRUE(store_->Set(k, "x", 0s).ok());
  EXPECT_EQ(store_->TTL(k).value, kTTLNoExpiry);

  // Many at once, answers in the order asked.
  auto live = Unique("ttl-live");
  ASSERT_TRUE(store_->Set(live, "x", 60s).ok());
  auto many = store_->TTLMany({live, Unique("ttl-missing"), k});
  ASSERT_EQ(many.size(), 3u);
  for (auto& r : many) ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_GT(many[0].value, 59s);
  EXPECT_EQ(many[1].value, kTTLMissing);
  EXPECT_EQ(many[2].value, kTTLNoExpiry);
  EXPECT_TRUE(store_->TTLMany({}).empty());
}

TEST_P(KeyStoreTest, ExpiryReallyExpires) {
  auto set = Unique("set-px");
  auto expire = Unique("expire");
  auto at = Unique("expire-at");
  // Covers three ways to give a key 600ms to live: with the Set itself, by a duration from now,
  // and by a wall-clock time.
  ASSERT_TRUE(store_->Set(set, "x", 600ms).ok());
  ASSERT_TRUE(store_->Set(expire, "x", 0s).ok());
  ASSERT_TRUE(store_->Set(at, "x", 0s).ok());
  EXPECT_TRUE(store_->Expire(expire, 600ms).value);
  EXPECT_TRUE(store_->ExpireAt(at, std::chrono::system_clock::now() + 600ms).value);
  for (auto& k : {set, expire, at}) {
    auto ttl = store_->TTL(k).value;
    EXPECT_GT(ttl, 0s) << k;
    EXPECT_LE(ttl, 600ms) << k;
    EXPECT_TRUE(store_->Get(k).value.has_value()) << k;
  }
  // Leaves 300ms beyond the 600ms lifetime before the keys must be gone.
  std::this_thread::sleep_for(900ms);
  for (auto& k : {set, expire, at}) {
    EXPECT_FALSE(store_->Get(k).value.has_value()) << k;
    EXPECT_EQ(store_->TTL(k).value, kTTLMissing) << k;
  }
}

TEST_P(KeyStoreTest, ExpireResults) {
  // applied is the bool the call must return, and gone_after tells whether Get must then find
  // nothing. A missing key expects false and true.
  struct Case {
    const char* name;
    bool exists;
    std::function<Result<bool>(KeyStore&, const std::string&)> call;
    bool applied;
    bool gone_after;
  };
  // A zero or past time removes the key and still reports true, because there was a key to apply
  // it to; the missing key is what gives false.
  const Case cases[] = {
      {"expire missing", false, [](KeyStore& s, const std::string& k) { return s.Expire(k, 10s); }, false, true},
      {"expire-at missing", false,
       [](KeyStore& s, const std::string& k) { return s.ExpireAt(k, std::chrono::system_clock::now() + 10s); },
       false, true},
      {"expire zero removes", true, [](KeyStore& s, const std::string& k) { return s.Expire(k, 0s); }, true, true},
      {"expire-at in the past removes", true,
       [](KeyStore& s, const std::string& k) { return s.ExpireAt(k, std::chrono::system_clock::now() - 10s); },
       true, true},
      {"expire existing", true, [](KeyStore& s, const std::string& k) { return s.Expire(k, 10s); }, true, false},
  };
  for (auto& c : cases) {
    auto k = Unique(c.name);
    if (c.exists) {
      ASSERT_TRUE(store_->Set(k, "x", 0s).ok());
    }
    auto r = c.call(*store_, k);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status.message();
    EXPECT_EQ(r.value, c.applied) << c.name;
    EXPECT_EQ(!store_->Get(k).value.has_value(), c.gone_after) << c.name;
  }
}

TEST_P(KeyStoreTest, ExpireAsyncFromManyThreads) {
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::string> keys;
  for (int i = 0; i < kThreads; ++i) {
    keys.push_back(Unique("async"));
    ASSERT_TRUE(store_->Set(keys.back(), "x", 0s).ok());
  }
  auto missing = Unique("async-missing");
  std::atomic<int> applied{0}, not_applied{0}, failed{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The missing key is used at i = 9, 19 and so on up to 199, which is 20 times per thread
        // and 160 times over the 8 threads.
        const std::string& key = (i % 10 == 9) ? missing : keys[t];
        store_->ExpireAsync(key, 30s, [&](Result<bool> r) {
          if (!r.ok()) {
            failed++;
          } else if (r.value) {
            applied++;
          } else {
            not_applied++;
          }
          // Raised after the outcome counter, so once the wait below sees 160 here, the outcomes
          // of those calls are counted too.
          done++;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the extensions that did not apply (the missing key) call back; every other key got its time.
  for (int i = 0; i < 500 && done.load() < kThreads * kPerThread / 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(not_applied.load(), kThreads * kPerThread / 10);
  for (auto& k : keys) {
    auto ttl = store_->TTL(k).value;
    EXPECT_GT(ttl, 29s);
    EXPECT_LE(ttl, 30s);
  }
  std::this_thread::sleep_for(50ms);  // a success must not call back late either
  EXPECT_EQ(applied.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kPerThread / 10);
}

TEST_P(KeyStoreTest, ConcurrentCommandsKeepTheirOwnReplies) {
  // Overlapping callers share round trips; each must still get the reply to its own command.
  constexpr int kThreads = 8, kPerThread = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a key of its own, so Get must return exactly what this thread has just
      // set. A reply handed to the wrong caller would show another thread's number before the
      // slash.
      auto k = Unique("mixed-" + std::to_string(t));
      for (int i = 0; i < kPerThread; ++i) {
        auto v = std::to_string(t) + "/" + std::to_string(i);
        if (!store_->Set(k, v, 60s).ok()) wrong++;
        if (store_->Get(k).value != std::optional<std::string>(v)) wrong++;
        if (!store_->Expire(k, 60s).value) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(KeyStoreTest, PublishSubscribe) {
  auto ch = Unique("ch");
  auto other = Unique("other");
  // Declared before the subscriptions that deliver into them, so the inboxes are destroyed after
  // those.
  Inbox a, b, c;
  // Redis has other clients, so a message may always reach someone; the embedded store knows.
  EXPECT_EQ(store_->MayReach(ch), IsRedis());
  auto sa = store_->Subscribe(ch, a.Handler());
  ASSERT_TRUE(sa.ok()) << sa.status.message();
  auto sb = store_->Subscribe(ch, b.Handler());
  ASSERT_TRUE(sb.ok()) << sb.status.message();
  auto sc = store_->Subscribe(other, c.Handler());
  ASSERT_TRUE(sc.ok()) << sc.status.message();
  EXPECT_TRUE(store_->MayReach(ch));

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store_->Publish(ch, "m" + std::to_string(i)).ok());
  ASSERT_TRUE(store_->Publish(other, "对话消息").ok());
  ASSERT_TRUE(a.WaitFor(50));
  ASSERT_TRUE(b.WaitFor(50));
  ASSERT_TRUE(c.WaitFor(1));
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(a.Got(), want) << "delivered in publishing order";
  EXPECT_EQ(b.Got(), want);
  EXPECT_EQ(c.Got(), std::vector<std::string>{"对话消息"});

  // After Cancel returns, the handler is never called again; the other subscriber still is.
  sa.value.Cancel();
  ASSERT_TRUE(store_->Publish(ch, "after").ok());
  ASSERT_TRUE(b.WaitFor(51));
  // That b has its 51st message does not prove nothing is still on its way to a, so the check on a
  // comes after a pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Got().size(), 50u);

  // The last subscriber going away; a new one on the same channel works again.
  sb.value.Cancel();
  // Both subscriptions on ch are cancelled by now, so the embedded store must report no listener
  // there, even though c still listens on the other channel.
  EXPECT_EQ(store_->MayReach(ch), IsRedis());
  Inbox d;
  auto sd = store_->Subscribe(ch, d.Handler());
  ASSERT_TRUE(sd.ok()) << sd.status.message();
  ASSERT_TRUE(store_->Publish(ch, "again").ok());
  ASSERT_TRUE(d.WaitFor(1));
  EXPECT_EQ(d.Got(), std::vector<std::string>{"again"});
}

TEST_P(KeyStoreTest, PublishManyKeepsOrderBesideOtherCommands) {
  // More messages than one round trip carries, while other callers' commands share the queue: a
  // batch split over two connections would deliver its second half first.
  auto ch = Unique("many");
  Inbox in;
  auto sub = store_->Subscribe(ch, in.Handler());
  ASSERT_TRUE(sub.ok()) << sub.status.message();
  std::atomic<bool> busy{true};
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&, t] {
      auto k = Unique("beside-" + std::to_string(t));
      while (busy) {
        (void)store_->Set(k, "x", 60s);
        for (int i = 0; i < 100; ++i) store_->ExpireAsync(k, 60s);
      }
    });
  }
  std::vector<std::string> want;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> texts;
    for (int i = 0; i < 700; ++i) texts.push_back("r" + std::to_string(round) + "m" + std::to_string(i));
    std::vector<KeyStore::Outgoing> out;
    for (auto& t : texts) out.emplace_back(ch, t);
    auto statuses = store_->PublishMany(out);
    ASSERT_EQ(statuses.size(), texts.size());
    for (auto& st : statuses) ASSERT_TRUE(st.ok()) << st.message();
    want.insert(want.end(), texts.begin(), texts.end());
  }
  // The loops end only on this flag, so it has to be cleared before the joins, which would
  // otherwise wait forever.
  busy = false;
  for (auto& th : others) th.join();
  // The 20 rounds of 700 make 14000 messages, due within the default 5s of WaitFor. A batch
  // delivered out of order shows in the comparison that follows.
  ASSERT_TRUE(in.WaitFor(want.size()));
  EXPECT_EQ(in.Got(), want);
  EXPECT_TRUE(store_->PublishMany({}).empty());
}

TEST_P(KeyStoreTest, HandlersMayUseTheStoreAndCancelThemselves) {
  auto ch = Unique("reentrant");
  auto k = Unique("written-by-handler");
  // Declared ahead of the subscription so that the handler can name it. The move below fills it
  // before the first publish, so Cancel has a subscription to act on when the handler runs.
  Subscription self;
  std::atomic<int> calls{0};
  std::promise<void> written;
  auto r = store_->Subscribe(ch, [&](std::string_view m) {
    calls++;
    // A handler calling back into the store must not deadlock on it.
    store_->Set(k, std::string(m), 0s);
    // Cancel must return here even though the handler it ends is still running; waiting for that
    // handler would be a deadlock.
    self.Cancel();
    // Comes last, so when the future is ready both the write and the cancel are done, and "two" is
    // published to a channel the handler has left.
    written.set_value();
  });
  ASSERT_TRUE(r.ok()) << r.status.message();
  self = std::move(r.value);
  ASSERT_TRUE(store_->Publish(ch, "one").ok());
  ASSERT_EQ(written.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(store_->Publish(ch, "two").ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(store_->Get(k).value, std::optional<std::string>("one"));
}

TEST_P(KeyStoreTest, ClosedStoreFailsCleanly) {
  auto k = Unique("closed");
  // From here on the calls must report errors. TearDown closes the same store again, so a second
  // Close has to be harmless.
  store_->Close();
  EXPECT_FALSE(store_->Set(k, "x", 0s).ok());
  EXPECT_FALSE(store_->Get(k).ok());
  EXPECT_FALSE(store_->Publish(k, "x").ok());
  // A batch on a closed store still answers per message: two messages give two failed statuses.
  auto many = store_->PublishMany({{k, "x"}, {k, "y"}});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_FALSE(many[0].ok());
  EXPECT_FALSE(many[1].ok());
  std::promise<bool> p;
  // ExpireAsync stays silent on success but must call back on failure; without that call the get()
  // below would block.
  store_->ExpireAsync(k, 1s, [&](Result<bool> r) { p.set_value(r.ok()); });
  EXPECT_FALSE(p.get_future().get());
}

// The parameter text both picks the backend in SetUp and ends the test's name, as in
// GetSetDelete/embedded.
INSTANTIATE_TEST_SUITE_P(Backends, KeyStoreTest, ::testing::Values("embedded", "redis"),
                         [](const auto& info) { return info.param; });

TEST(RedisStore, UnreachableServerGivesErrorsNotHangs) {
  auto opts = Opts("127.0.0.1:1");
  opts.connect_timeout = 1s;
  auto r = NewRedisStore(opts);
  // Creating the store succeeds although no server answers. The connection error appears only on
  // the commands, so a good status here says nothing about the server.
  ASSERT_TRUE(r.ok());
  auto store = r.value;
  auto get = store->Get("k");
  EXPECT_FALSE(get.ok());
  EXPECT_NE(get.status.message().find("Redis连接失败"), std::string::npos) << get.status.message();
  EXPECT_FALSE(store->Ping(1s).ok());
  auto sub = store->Subscribe("ch", [](std::string_view) {}, 200ms);
  EXPECT_FALSE(sub.ok());
  EXPECT_TRUE(static_cast<bool>(sub.value)) << "the subscription stays registered for when the server comes";
  store->Close();
}

TEST(RedisStore, BadAddressesAreRefused) {
  // In turn: no address, no port, an empty port, an empty host, port 0, a port above 65535, and a
  // port followed by a letter.
  for (auto addr : {"", "localhost", "host:", ":6379", "host:0", "host:99999", "host:12x"}) {
    EXPECT_FALSE(NewRedisStore(Opts(addr)).ok()) << addr;
  }
  // The brackets set the colons of an IPv6 host apart from the one before the port. No server has
  // to run for this, as creation does not wait for an answer.
  EXPECT_TRUE(NewRedisStore(Opts("[::1]:6379")).ok());
}

}  // namespace
}  // namespace kiv::kv
