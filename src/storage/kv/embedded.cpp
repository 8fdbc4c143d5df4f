/*
 * Keeps keys with an optional expiry in hash-picked shards, each with its own mutex, and passes
 * published messages to subscribers in the same process. Key calls run on the caller's thread
 * under one shard's lock; expired entries go when looked up or when the sweep thread passes.
 * Publish and ExpireAsync put work on one queue, which a second thread empties in order. Both
 * threads sleep on queue_mu_ and end on stop_. Close sets closed_, then stop_, joins the threads
 * and last cancels the subscriptions; later reads and writes answer with an error.
 */
#include "storage/kv/embedded.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "storage/kv/subscribers.h"
#include "util/string_map.h"

namespace kiv::kv {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kClosedText = "缓存服务已关闭";

struct Entry {
  std::string value;
  bool has_expiry = false;
  Clock::time_point expires{};

  // An entry counts as gone from the very instant in expires. has_expiry is tested first because a
  // key without a limit leaves expires at its default, which must not be compared.
  bool Expired(Clock::time_point now) const { return has_expiry && expires <= now; }
};

// Sharded so that many dialogs extending their keys at once do not queue on one lock.
constexpr size_t kShards = 32;

struct Shard {
  std::mutex mu;
  StringMap<Entry> map;
};

class EmbeddedStore final : public KeyStore {
 public:
  explicit EmbeddedStore(EmbeddedOptions options)
      : options_(options), registry_(std::make_shared<detail::SubscriberRegistry>()) {
    // A zero or negative period would make the sweep loop spin, so it becomes one second.
    if (options_.sweep_interval <= Duration::zero()) options_.sweep_interval = std::chrono::seconds(1);
    // The threads start in the body, when every member exists: both loops use queue_mu_ and stop_
    // at once.
    sweeper_ = std::thread([this] { SweepLoop(); });
    deliverer_ = std::thread([this] { DeliverLoop(); });
  }
  ~EmbeddedStore() override { Close(); }

  Result<std::optional<std::string>> Get(std::string_view key) override {
    if (closed_.load()) return {Status::Internal(kClosedText), std::nullopt};
    auto& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    auto it = Find(s, key);
    if (it == s.map.end()) return {Status::Ok(), std::nullopt};
    return {Status::Ok(), it->second.value};
  }

  Status Set(std::string_view key, std::string_view value, Duration ttl) override {
    if (closed_.load()) return Status::Internal(kClosedText);
    // A fresh entry replaces the old one whole, expiry included: a key set for 30 seconds and set
    // again with ttl 0 has no time limit any more.
    Entry e;
    e.value.assign(value);
    if (ttl > Duration::zero()) {
      e.has_expiry = true;
      e.expires = Clock::now() + std::chrono::duration_cast<Clock::duration>(ttl);
    }
    auto& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    s.map.insert_or_assign(std::string(key), std::move(e));
    return Status::Ok();
  }

  Result<bool> Expire(std::string_view key, Duration ttl) override {
    if (closed_.load()) return {Status::Internal(kClosedText), false};
    auto& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    auto it = Find(s, key);
    if (it == s.map.end()) return {Status::Ok(), false};
    if (ttl <= Duration::zero()) {
      s.map.erase(it);
    } else {
      it->second.has_expiry = true;
      it->second.expires = Clock::now() + std::chrono::duration_cast<Clock::duration>(ttl);
    }
    return {Status::Ok(), true};
  }

  Result<bool> ExpireAt(std::string_view key, Time at) override {
    // The wall-clock time becomes a span from now, kept on the steady clock, so later clock
    // changes do not move it. A time already past gives a negative span: 12:00:00 asked for at
    // 12:00:05 is -5 s, and Expire then erases the key, returning true if it was there.
    return Expire(key, std::chrono::duration_cast<Duration>(at - std::chrono::system_clock::now()));
  }

  void ExpireAsync(std::string key, Duration ttl, ExpireCallback failed) override {
    // The expiry is set right here on the caller's thread. The callback hears only of an error or
    // a missing key; success stays silent.
    auto r = Expire(key, ttl);
    if (!failed || (r.ok() && r.value)) return;
    // Shared because Enqueue consumes w even when it refuses it; the callback is then still
    // needed, and runs on the caller's thread.
    auto shared = std::make_shared<ExpireCallback>(std::move(failed));
    Work w;
    w.done = [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); };
    if (!Enqueue(std::move(w))) (*shared)({Status::Internal(kClosedText), false});
  }

  Result<Duration> TTL(std::string_view key) override {
    if (closed_.load()) return {Status::Internal(kClosedText), kTTLMissing};
    auto& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    auto it = Find(s, key);
    if (it == s.map.end()) return {Status::Ok(), kTTLMissing};
    if (!it->second.has_expiry) return {Status::Ok(), kTTLNoExpiry};
    return {Status::Ok(), std::chrono::duration_cast<Duration>(it->second.expires - Clock::now())};
  }

  std::vector<Result<Duration>> TTLMany(const std::vector<std::string>& keys) override {
    std::vector<Result<Duration>> out;
    out.reserve(keys.size());
    for (auto& k : keys) out.push_back(TTL(k));
    return out;
  }

  Result<bool> Del(std::string_view key) override {
    if (closed_.load()) return {Status::Internal(kClosedText), false};
    auto& s = ShardOf(key);
    std::lock_guard lk(s.mu);
    auto it = Find(s, key);
    if (it == s.map.end()) return {Status::Ok(), false};
    s.map.erase(it);
    return {Status::Ok(), true};
  }

  Status Publish(std::string_view channel, std::string_view message) override {
    if (closed_.load()) return Status::Internal(kClosedText);
    // As with Redis, a message reaches the subscribers of its time; with none it goes nowhere, and
    // need not be copied and handed to the delivery thread (the dialog engine reports every message).
    if (!registry_->Has(std::string(channel))) return Status::Ok();
    Work w;
    w.channel.assign(channel);
    w.message.assign(message);
    return Enqueue(std::move(w)) ? Status::Ok() : Status::Internal(kClosedText);
  }

  bool MayReach(std::string_view channel) override { return registry_->Has(std::string(channel)); }

  Result<Subscription> Subscribe(std::string channel, MessageHandler handler, Duration) override {
    if (closed_.load()) return {Status::Internal(kClosedText), Subscription()};
    // Weak, so a Subscription may outlive the store: its cancel then finds no registry and has
    // nothing to remove.
    std::weak_ptr<detail::SubscriberRegistry> weak = registry_;
    auto entry = std::make_shared<detail::SubEntry>(
        std::move(channel), std::move(handler), [weak](const std::shared_ptr<detail::SubEntry>& e) {
          if (auto reg = weak.lock()) reg->Remove(e);
        });
    registry_->Add(entry);
    return {Status::Ok(), Subscription(entry)};
  }

  Status Ping(Duration) override {
    return closed_.load() ? Status::Internal(kClosedText) : Status::Ok();
  }

  void Close() override {
    // The first call does the work; a later one, such as the destructor's, returns at once. Call
    // it from outside the delivery thread, which it joins.
    if (closed_.exchange(true)) return;
    {
      // stop_ changes under the mutex, so a thread between testing it and falling asleep cannot
      // miss the notification.
      std::lock_guard lk(queue_mu_);
      stop_ = true;
    }
    queue_cv_.notify_all();
    sweep_cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    if (deliverer_.joinable()) deliverer_.join();
    for (auto& e : registry_->TakeAll()) e->Cancel();
  }

 private:
  Shard& ShardOf(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

  // Finds a live entry, dropping it when its time is up (expiry on access).
  static StringMap<Entry>::iterator Find(Shard& s, std::string_view key) {
    // The caller must hold s.mu: the lookup may erase, and the iterator is good only while that
    // lock is kept.
    auto it = s.map.find(key);
    if (it != s.map.end() && it->second.Expired(Clock::now())) {
      s.map.erase(it);
      return s.map.end();
    }
    return it;
  }

  // Hands work to the delivery thread; false once the store is closed.
  struct Work {
    std::string channel;
    std::string message;
    std::function<void()> done;
  };
  bool Enqueue(Work w) {
    bool wake;
    {
      std::lock_guard lk(queue_mu_);
      if (stop_) return false;
      // The thread only sleeps on an empty queue: waking it for every item costs a system call.
      wake = queue_.empty();
      queue_.push_back(std::move(w));
    }
    if (wake) queue_cv_.notify_one();
    return true;
  }

  void SweepLoop() {
    std::unique_lock lk(queue_mu_);
    while (!stop_) {
      sweep_cv_.wait_for(lk, options_.sweep_interval, [this] { return stop_; });
      if (stop_) break;
      // Let go while sweeping, so publishers are not held up and queue_mu_ is not held together
      // with a shard's lock.
      lk.unlock();
      auto now = Clock::now();
      for (auto& s : shards_) {
        std::lock_guard sl(s.mu);
        std::erase_if(s.map, [now](const auto& kv) { return kv.second.Expired(now); });
      }
      lk.lock();
    }
  }

  // Messages (and ExpireAsync completions) are handed over on this thread, in publishing order, never under a lock
  // of the store: a handler may call the store (even publish) without deadlock.
  void DeliverLoop() {
    std::unique_lock lk(queue_mu_);
    while (true) {
      queue_cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) {
        // Completions already hold their results: hand them over; messages are dropped.
        auto rest = std::move(queue_);
        lk.unlock();
        for (auto& w : rest) {
          if (w.done) w.done();
        }
        break;
      }
      Work w = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      if (w.done) {
        w.done();
      } else {
        // The subscribers are looked up at delivery, not at publishing, so the list is the one in
        // force when the message's turn comes.
        for (auto& e : registry_->Snapshot(w.channel)) e->Deliver(w.message);
      }
      lk.lock();
    }
  }

  EmbeddedOptions options_;
  std::array<Shard, kShards> shards_;
  std::shared_ptr<detail::SubscriberRegistry> registry_;
  std::atomic<bool> closed_{false};

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable sweep_cv_;
  // Messages to deliver and completions of ExpireAsync, in order, for the delivery thread.
  std::deque<Work> queue_;
  bool stop_ = false;
  std::thread sweeper_;
  std::thread deliverer_;
};

}  // namespace

std::shared_ptr<KeyStore> NewEmbeddedStore(EmbeddedOptions options) {
  return std::make_shared<EmbeddedStore>(options);
}

}  // namespace kiv::kv
