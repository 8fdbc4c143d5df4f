/*
 * Gives the process one key store object that stays the same while the backend behind it is
 * swapped: Redis when an address is configured, the embedded store otherwise. Each call copies the
 * current backend under a lock and runs on the copy, so a swap cannot free it mid-call.
 * Holder::Connect builds a backend, swaps it in, moves the subscriptions, closes the old one and
 * pings the new. ConnectRedis does this once and starts a watch thread, which pings at an interval
 * and connects again after a failure. Without a backend, calls answer with the reason.
 */
#include "storage/kv/holder.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "storage/kv/embedded.h"
#include "storage/kv/redis.h"
#include "util/log.h"

namespace kiv::kv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPingLimit = 5s;
const char* const kNotConnectedText = "Redis未连接";

RedisOptions OptionsOf(const config::RedisDBConfig& rc) {
  RedisOptions o;
  o.addr = rc.Addr;
  o.username = rc.Username;
  o.password = rc.Pwd;
  o.db = rc.Db;
  o.min_idle = rc.MinIdleConns;
  // The pool is never smaller than the idle connections it must keep: a minimum of 3 gives 8, a
  // minimum of 20 gives 20.
  o.pool_size = std::max(8, rc.MinIdleConns);
  o.idle_timeout = rc.IdleTimeout;
  return o;
}

// A subscription made through the holder: it follows the store across reconnects.
struct MovableSub final : Subscription::Impl {
  std::string channel;
  std::shared_ptr<MessageHandler> handler;
  std::function<void(MovableSub*)> on_cancel;

  std::mutex mu;
  bool cancelled = false;
  uint64_t generation = 0;  // of the backend `current` was made on
  Subscription current;

  // Keeps `s` unless a subscription on a newer backend is already in place.
  void Install(Subscription s, uint64_t gen) {
    Subscription old;
    {
      std::lock_guard lk(mu);
      // Subscribe and Replace may install at the same time, in either order. If Subscribe read
      // generation 3 and Replace has already put in 4, the late one for 3 is cancelled instead.
      // The first Replace numbers its backend 1, so the initial 0 gives way to it.
      if (cancelled || generation >= gen) {
        old = std::move(s);
      } else {
        old = std::move(current);
        current = std::move(s);
        generation = gen;
      }
    }
    // Done after mu is released, as this calls into a backend.
    old.Cancel();
  }

  void Cancel() override {
    Subscription old;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      old = std::move(current);
    }
    old.Cancel();
    if (on_cancel) on_cancel(this);
  }
};

// The store handed out by Use(): one object for the life of the process, forwarding to whichever
// backend the last (re)connection built.
class HolderStore final : public KeyStore, public std::enable_shared_from_this<HolderStore> {
 public:
  struct Backend {
    std::shared_ptr<KeyStore> store;
    Status error;  // why there is no store
    uint64_t generation = 0;
    bool embedded = false;
  };

  Backend Current() {
    std::lock_guard lk(mu_);
    return backend_;
  }

  // Publishes the new backend, moves the subscriptions onto it and returns the previous one.
  Backend Replace(Backend next) {
    std::vector<std::shared_ptr<MovableSub>> subs;
    Backend prev;
    {
      std::lock_guard lk(mu_);
      next.generation = ++generation_;
      prev = std::exchange(backend_, next);
      for (auto& w : subs_) {
        if (auto s = w.lock()) subs.push_back(std::move(s));
      }
    }
    if (next.store && next.store != prev.store) {
      for (auto& s : subs) {
        // The handler is shared because the old and the new subscription both hold it until
        // Install cancels the old one.
        auto h = s->handler;
        auto r = next.store->Subscribe(s->channel, [h](std::string_view m) { (*h)(m); }, Duration::zero());
        s->Install(std::move(r.value), next.generation);
      }
    }
    return prev;
  }

  uint64_t Generation() {
    std::lock_guard lk(mu_);
    return generation_;
  }

  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto b = Current();
    if (!b.store) return {Missing(b), std::nullopt};
    return b.store->Get(key);
  }
  Status Set(std::string_view key, std::string_view value, Duration ttl) override {
    auto b = Current();
    return b.store ? b.store->Set(key, value, ttl) : Missing(b);
  }
  Result<bool> Expire(std::string_view key, Duration ttl) override {
    auto b = Current();
    if (!b.store) return {Missing(b), false};
    return b.store->Expire(key, ttl);
  }
  Result<bool> ExpireAt(std::string_view key, Time at) override {
    auto b = Current();
    if (!b.store) return {Missing(b), false};
    return b.store->ExpireAt(key, at);
  }
  void ExpireAsync(std::string key, Duration ttl, ExpireCallback failed) override {
    auto b = Current();
    if (b.store) return b.store->ExpireAsync(std::move(key), ttl, std::move(failed));
    if (failed) failed({Missing(b), false});
  }
  Result<Duration> TTL(std::string_view key) override {
    auto b = Current();
    if (!b.store) return {Missing(b), kTTLMissing};
    return b.store->TTL(key);
  }
  std::vector<Result<Duration>> TTLMany(const std::vector<std::string>& keys) override {
    auto b = Current();
    if (b.store) return b.store->TTLMany(keys);
    return std::vector<Result<Duration>>(keys.size(), Result<Duration>{Missing(b), kTTLMissing});
  }

  Result<bool> Del(std::string_view key) override {
    auto b = Current();
    if (!b.store) return {Missing(b), false};
    return b.store->Del(key);
  }
  Status Publish(std::string_view channel, std::string_view message) override {
    auto b = Current();
    return b.store ? b.store->Publish(channel, message) : Missing(b);
  }
  std::vector<Status> PublishMany(const std::vector<Outgoing>& messages) override {
    auto b = Current();
    if (b.store) return b.store->PublishMany(messages);
    return std::vector<Status>(messages.size(), Missing(b));
  }
  bool MayReach(std::string_view channel) override {
    auto b = Current();
    // Without a store the answer is true: a listener cannot be ruled out, and a caller that goes
    // on to Publish gets the error there.
    return !b.store || b.store->MayReach(channel);
  }

  Result<Subscription> Subscribe(std::string channel, MessageHandler handler, Duration wait) override {
    auto sub = std::make_shared<MovableSub>();
    sub->channel = channel;
    sub->handler = std::make_shared<MessageHandler>(std::move(handler));
    std::weak_ptr<HolderStore> weak = weak_from_this();
    sub->on_cancel = [weak](MovableSub* s) {
      if (auto self = weak.lock()) self->Forget(s);
    };
    Backend b;
    {
      std::lock_guard lk(mu_);
      // The subscription is listed and the backend read under one lock. A swap after this finds it
      // in the list; a swap before it is already in the copy. With two separate locks, one in
      // between could be missed.
      subs_.push_back(sub);
      b = backend_;
    }
    Status st = Missing(b);
    if (b.store) {
      auto h = sub->handler;
      auto r = b.store->Subscribe(std::move(channel), [h](std::string_view m) { (*h)(m); }, wait);
      st = r.status;
      sub->Install(std::move(r.value), b.generation);
    }
    // Returned even when st is an error: the subscription is in the list, so as long as the caller
    // keeps it, a later Replace with a new store can bring it to life.
    return {st, Subscription(sub)};
  }

  Status Ping(Duration timeout) override {
    auto b = Current();
    return b.store ? b.store->Ping(timeout) : Missing(b);
  }

  // The holder's store lives as long as the process; closing it is closing the backend.
  void Close() override {
    auto b = Current();
    if (b.store) b.store->Close();
  }

 private:
  static Status Missing(const Backend& b) {
    // Before the first connection there is no store and perhaps no error either; the fixed text
    // then makes sure that a missing store is not reported as success.
    return b.error.ok() ? Status::Internal(kNotConnectedText) : b.error;
  }

  void Forget(MovableSub* s) {
    std::lock_guard lk(mu_);
    subs_.remove_if([s](const std::weak_ptr<MovableSub>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
  }

  std::mutex mu_;
  Backend backend_;
  uint64_t generation_ = 0;
  std::list<std::weak_ptr<MovableSub>> subs_;
};

class Holder {
 public:
  static Holder& Instance() {
    // Never destroyed: the watch thread and late users may run until the process ends.
    static Holder* h = new Holder();
    return *h;
  }

  std::shared_ptr<HolderStore> store = std::make_shared<HolderStore>();
  // Says that ConnectRedis has been called, not that a server answered; the result of the last
  // check is in unhealthy.
  std::atomic<bool> connected{false};
  std::atomic<bool> unhealthy{false};
  std::atomic<int64_t> watch_interval_ns{std::chrono::nanoseconds(10s).count()};

  Status Err() {
    std::lock_guard lk(err_mu_);
    return err_;
  }

  void SetErr(Status st) {
    std::lock_guard lk(err_mu_);
    // Flag and status change under one lock, so two checks ending together cannot leave the flag
    // of one with the status of the other.
    unhealthy.store(!st.ok());
    err_ = std::move(st);
  }

  // Builds a backend from the running configuration and checks it.
  void Connect() {
    // The watch and RetryConnectToRedis may both get here. Without the lock each could find no
    // embedded store and build its own, and the keys written to the one replaced would be lost.
    std::lock_guard lk(connect_mu_);
    auto cfg = config::Get();
    const auto& rc = cfg->RedisConfig.Store;
    auto prev = store->Current();
    HolderStore::Backend next;
    if (rc.Addr.empty()) {
      // Staying embedded keeps the keys: the embedded store is the data, not a connection to it.
      next.embedded = true;
      next.store = prev.embedded ? prev.store : NewEmbeddedStore();
    } else {
      auto r = NewRedisStore(OptionsOf(rc));
      next.store = r.value;
      next.error = r.status;
    }
    auto old = store->Replace(next);
    // Closed only after the swap, when new calls already go to the new backend, and left open when
    // the same store was carried over.
    if (old.store && old.store != next.store) old.store->Close();
    CanIUse();
  }

  Status CanIUse() {
    Status st = store->Ping(kPingLimit);
    SetErr(st);
    return st;
  }

  void StartWatch() {
    watch_ = std::thread([this] {
      std::unique_lock lk(watch_mu_);
      while (!watch_stop_) {
        // Waits without a condition on purpose: an early wake-up only means an earlier check, and
        // the stop flag is tested next. The lock is then released, since a check may take as long
        // as the ping limit.
        watch_cv_.wait_for(lk, std::chrono::nanoseconds(watch_interval_ns.load()));
        if (watch_stop_) break;
        lk.unlock();
        auto st = CanIUse();
        if (!st.ok()) {
          log::Errorf("redis状态异常: {}", st.message());
          Connect();
        }
        lk.lock();
      }
    });
    // Ends the watch before the process's static objects (configuration, logger) go away.
    std::atexit([] { Instance().StopWatch(); });
  }

  void StopWatch() {
    {
      std::lock_guard lk(watch_mu_);
      watch_stop_ = true;
    }
    watch_cv_.notify_all();
    if (watch_.joinable()) watch_.join();
  }

  void WakeWatch() { watch_cv_.notify_all(); }

 private:
  std::mutex err_mu_;
  Status err_;
  std::mutex connect_mu_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watch_;
};

}  // namespace

void ConnectRedis() {
  auto& h = Holder::Instance();
  if (h.connected.exchange(true)) return;
  config::Get();  // built before the watch's exit hook is registered, so destroyed after it
  h.Connect();
  h.StartWatch();
}

// Also refreshes the system status from the last check, so each access reports the current health;
// before ConnectRedis the status is left alone. The reference is good even with no backend, whose
// calls then return an error.
KeyStore& Store() {
  auto& h = Holder::Instance();
  if (h.connected.load()) {
    config::SetSysStatus(h.unhealthy.load() ? config::SystemStatus::SysRedisError
                                            : config::SystemStatus::SysOK);
  }
  return *h.store;
}

std::shared_ptr<KeyStore> Use() {
  Store();
  return Holder::Instance().store;
}

Status CanIUseRedis() { return Holder::Instance().CanIUse(); }

Status TryRedis(const config::RedisDBConfig& settings) {
  // No address means the embedded store, which needs no server to test. Otherwise a separate
  // connection is tried and closed, and the running store is not touched.
  if (settings.Addr.empty()) return Status::Ok();
  auto r = NewRedisStore(OptionsOf(settings));
  if (!r.ok()) return r.status;
  Status st = r.value->Ping(kPingLimit);
  r.value->Close();
  return st;
}

Status RedisErr() {
  auto& h = Holder::Instance();
  if (!h.connected.load()) return Status::Internal(kNotConnectedText);
  return h.Err();
}

void RetryConnectToRedis() {
  // The first connection must go through ConnectRedis, which also starts the watch; later ones
  // only rebuild the backend.
  if (!RedisConnected()) return ConnectRedis();
  Holder::Instance().Connect();
}

bool RedisConnected() { return Holder::Instance().connected.load(); }

void SetRedisWatchInterval(Duration d) {
  auto& h = Holder::Instance();
  // At least 1 ms, so that an interval of 0 does not make the watch spin. The wake-up ends a wait
  // still running on the old interval, which brings on a check at once.
  h.watch_interval_ns.store(std::max<Duration>(d, 1ms).count());
  h.WakeWatch();
}

}  // namespace kiv::kv
