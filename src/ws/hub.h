#pragma once
// The process-wide registry of connections and of the users behind them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/limits.h"
#include "util/status.h"
#include "util/string_map.h"
#include "util/types.h"
#include "ws/client.h"
#include "ws/cron.h"
#include "ws/pubsub.h"
#include "ws/user.h"

namespace boost::asio {
class io_context;
}
namespace kiv::ws {

// Intervals of the hub and of every connection; production values by default, shorter in tests.
struct Timing {
  Duration SweepInterval = std::chrono::seconds(60);
  Duration PingInterval = std::chrono::seconds(30);
  Duration HeartbeatTimeout = std::chrono::seconds(180);
  Duration UnboundTimeout = std::chrono::seconds(60);
};
// Settings of the connection layer, given at start.
struct Settings {
  Timing timing;
  // How long a message may wait for room in a full send queue before its connection is dropped.
  Duration SendQueueWait = config::kDefaultSendQueueWait;
  // Larger incoming messages close their connection.
  uint64_t MaxMessageSize = uint64_t(config::kDefaultMaxMessageSize);
};

// Runs a task on the worker pool.
using PostFn = std::function<void(std::function<void()>)>;

// Production values, overridden in test mode by KIV_TEST_SWEEP_INTERVAL, KIV_TEST_PING_INTERVAL,
// KIV_TEST_HEARTBEAT_TIMEOUT and KIV_TEST_UNBOUND_TIMEOUT (duration texts such as 500ms).
Timing TimingFromEnv(bool isTest);

class WsHub {
 public:
  WsHub();
  ~WsHub();

  // Starts the hub: its task and every request run through `post` (the worker pool), the sweep timer
  // and the cron scheduler on io, the topic dispatcher on a thread of its own.
  void Start(boost::asio::io_context& io, PostFn post, Settings settings);
  // Stops the sweep, the cron scheduler and the topic dispatcher; call once the I/O threads have stopped.
  void Stop();
  Settings GetSettings() const {
    std::lock_guard l(settingsMu_);
    return settings_;
  }
  Timing GetTiming() const { return GetSettings().timing; }
  // New settings for connections accepted from now on and for later sweeps (tests shorten them).
  void SetSettings(Settings s) {
    std::lock_guard l(settingsMu_);
    settings_ = s;
  }
  // Runs f on the worker pool (inline before Start).
  void PostTask(std::function<void()> f) const;
  const PostFn& Poster() const { return post_; }

  // Stores a new connection at once (before its first request is read).
  void Admit(std::shared_ptr<Client> c);
  // ---- hand-over to the hub task (removals and group deliveries run in order) ----
  void Disconnect(std::shared_ptr<Client> c);
  void SendToGroup(std::string_view groupId, Bytes bytes);

  // ---- users and connections ----
  Status AddUserApp(std::string_view uniqueId, std::string_view appId, std::string_view token,
                    const std::shared_ptr<Client>& c, Binding kind);
  std::shared_ptr<User> GetUser(std::string_view uniqueId) const;
  // GetUser(uniqueId) for a connection that was bound to it: its own user while the hub still lists
  // it (no hashed lookup under a shard lock; a dialog delivery asks for every watcher).
  std::shared_ptr<User> UserOf(const Client& c, std::string_view uniqueId) const;
  std::optional<std::map<std::string, std::shared_ptr<Client>>> GetClient(std::string_view uniqueId) const;
  std::shared_ptr<Client> GetAppClient(std::string_view uniqueId, std::string_view appId) const;
  std::shared_ptr<Client> GetUserAppClient(std::string_view uniqueId, std::string_view appId) const {
    return GetAppClient(uniqueId, appId);
  }
  std::vector<std::shared_ptr<Client>> ClientList() const;
  std::vector<std::shared_ptr<Client>> GetGroupClients(std::string_view groupId) const;
  // Whether any connection is in the group: stops at the first and copies nothing.
  bool AnyInGroup(std::string_view groupId) const;
  size_t ClientCount() const;
  void DelAppClient(std::string_view uniqueId, std::string_view appId);
  bool IsOnline(std::string_view uniqueId) const;

  // ---- delivery (from snapshots; no lock is held while a message is queued) ----
  void SendToUser(std::string_view uniqueId, const Bytes& bytes) const;
  // Several messages to every connection of a user, each connection's written together.
  void SendToUser(std::string_view uniqueId, const std::vector<Bytes>& messages) const;
  // The same to a user already looked up (one message: written like the single form).
  void SendToUser(const User& user, const std::vector<Bytes>& messages) const;
  void SendToUserApp(std::string_view uniqueId, std::string_view appId, const Bytes& bytes) const;
  void Broadcast(const Bytes& bytes) const;

  // ---- bans ----
  Time BanUser(std::string_view uniqueId, Duration d);
  std::optional<Time> IsBanned(std::string_view uniqueId);
  bool HasBans() const { return banCount_.load(std::memory_order_acquire) != 0; }
  void UnbanUser(std::string_view uniqueId);

  int64_t LoginCount() const { return loginCount_.load(); }
  int64_t GuestCount() const { return guestCount_.load(); }

  PubSub& Topics() { return pubsub_; }
  // The cron scheduler; runs the hourly statistics job.
  Cron& GetCron() { return cron_; }

  // One sweep pass now (the timer calls it; tests may too).
  void Sweep();
  // Waits until the hub task has run everything handed to it so far.
  void Sync();

 private:
  void Post(std::function<void()> f);
  void RunQueue();
  void Remove(const std::shared_ptr<Client>& c);
  void DeliverAll(std::vector<std::shared_ptr<Client>> list, const Bytes& bytes) const;
  void ScheduleSweep();

  // A line each: the shared locks' counters are written by every lookup, and neighbouring shards on
  // one cache line made the threads' lookups of different users contend.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    StringMap<std::shared_ptr<User>> users;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view id) const;
  mutable Shard shards_[kShards];

  mutable std::mutex clientsMu_;
  std::unordered_map<const Client*, std::pair<std::shared_ptr<Client>, Time>> clients_;

  mutable std::mutex banMu_;
  std::unordered_map<std::string, Time> banned_;
  std::atomic<size_t> banCount_{0};

  std::atomic<int64_t> loginCount_{0}, guestCount_{0};
  PubSub pubsub_;
  Cron cron_;

  // the hub task: a queue drained by one pool task at a time
  std::mutex taskMu_;
  std::condition_variable taskIdle_;
  std::vector<std::function<void()>> tasks_;
  bool taskRunning_ = false;

  mutable std::mutex settingsMu_;
  Settings settings_;
  PostFn post_;
  boost::asio::io_context* io_ = nullptr;
  struct SweepTimer;
  std::unique_ptr<SweepTimer> sweepTimer_;
};

// The hub of the process.
WsHub& Hub();

}  // namespace kiv::ws
