#pragma once
// The key store: dialog-session keys with expiries and the publish/subscribe channels between
// instances. Two backends implement it (embedded and Redis); everything else codes against this.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"
#include "util/types.h"

namespace kiv::kv {

// What TTL reports for a missing key and for a key without expiry: Redis's -2 and -1, taken as
// nanoseconds. Both are negative, so "remaining time <= 0" treats them as expired.
inline constexpr Duration kTTLMissing{-2};
inline constexpr Duration kTTLNoExpiry{-1};

// How long Subscribe waits for the server to confirm a new subscription.
inline constexpr Duration kSubscribeConfirmWait = std::chrono::seconds(5);

using MessageHandler = std::function<void(std::string_view message)>;
using ExpireCallback = std::function<void(Result<bool> applied)>;

// A live subscription. Dropping or cancelling it stops delivery: once Cancel returns, the handler
// is not running and will not be called again (when Cancel is called from inside the handler, the
// current call simply finishes).
class Subscription {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual void Cancel() = 0;
  };

  Subscription() = default;
  explicit Subscription(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Subscription(Subscription&& o) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Cancel();
      impl_ = std::move(o.impl_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  void Cancel() {
    if (auto impl = std::move(impl_)) impl->Cancel();
  }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Thread-safe. Keys are used as given: callers form them with config::GetCacheKey.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The value, or nullopt when the key is missing or expired.
  virtual Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Sets the value and its expiry in one command; ttl 0 (or negative) keeps the key for ever.
  virtual Status Set(std::string_view key, std::string_view value, Duration ttl) = 0;
  // Gives the key a new time to live; value false when the key does not exist. A ttl of 0 or
  // less removes the key (as Redis does).
  virtual Result<bool> Expire(std::string_view key, Duration ttl) = 0;
  // Same, with an absolute time; a time in the past removes the key.
  virtual Result<bool> ExpireAt(std::string_view key, Time at) = 0;
  // Expire without waiting: commands issued while others are in flight share one round trip.
  // `failed` (optional) runs only when the key did not get its time (an error, or no such key):
  // later, on a thread of the store, never on the caller's thread and never under a lock of the
  // store, so it may take locks the caller held; keep it short. A success runs nothing, so the
  // embedded store hands nothing to its delivery thread (one wake-up per extension saved).
  virtual void ExpireAsync(std::string key, Duration ttl, ExpireCallback failed = {}) = 0;
  // Remaining time to live; kTTLMissing / kTTLNoExpiry as above.
  virtual Result<Duration> TTL(std::string_view key) = 0;
  // TTL of many keys in one round trip (a sweep over every live dialog), in the order given.
  virtual std::vector<Result<Duration>> TTLMany(const std::vector<std::string>& keys) = 0;
  // Deletes the key; value false when there was none.
  virtual Result<bool> Del(std::string_view key) = 0;

  virtual Status Publish(std::string_view channel, std::string_view message) = 0;
  // Publishes each (channel, message) in the order given and returns their statuses in that order;
  // a store with a server sends them in one round trip (the push lanes publish a batch at a time).
  using Outgoing = std::pair<std::string_view, std::string_view>;
  virtual std::vector<Status> PublishMany(const std::vector<Outgoing>& messages) {
    std::vector<Status> out;
    out.reserve(messages.size());
    for (const auto& [channel, message] : messages) out.push_back(Publish(channel, message));
    return out;
  }
  // False only when a message published on the channel now would certainly reach nobody (no
  // subscriber in this process of a store that has no other clients), so that it need not be built.
  virtual bool MayReach(std::string_view /*channel*/) { return true; }
  // Registers the handler and waits up to `confirm_wait` for the subscription to be active. The
  // subscription in the result is live even when the status is an error (not confirmed in time,
  // server down): it becomes active as soon as the server can be reached, and it is re-established
  // after every reconnect. Handlers of one subscription are called one at a time, in order.
  virtual Result<Subscription> Subscribe(std::string channel, MessageHandler handler,
                                         Duration confirm_wait = kSubscribeConfirmWait) = 0;

  // Round trip to the server within `timeout`.
  virtual Status Ping(Duration timeout) = 0;
  // Releases connections and threads; later calls fail. Subscriptions stop delivering.
  virtual void Close() = 0;
};

}  // namespace kiv::kv
