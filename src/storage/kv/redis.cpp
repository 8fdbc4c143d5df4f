#include "storage/kv/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "storage/kv/subscribers.h"

namespace kiv::kv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kClosedText = "缓存服务已关闭";

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

timeval ToTimeval(Duration d) {
  if (d < 1ms) d = 1ms;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Positive durations round up to whole milliseconds so that a short but positive time never
// becomes 0 (which Redis reads as "delete now").
long long MillisCeil(Duration d) {
  if (d <= Duration::zero()) return 0;
  return (d.count() + 999999) / 1000000;
}

std::string ConnError(const redisContext* c) {
  std::string text = c ? c->errstr : "out of memory";
  if (text.empty()) text = "connection error";
  return "Redis连接失败: " + text;
}

struct Address {
  std::string host;
  int port = 0;
};

Result<Address> ParseAddr(std::string_view addr) {
  Address a;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size())
    return {Status::Internal("Redis地址格式错误: " + std::string(addr)), a};
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || p != port.data() + port.size() || a.port <= 0 || a.port > 65535)
    return {Status::Internal("Redis地址格式错误: " + std::string(addr)), a};
  a.host = std::string(host);
  return {Status::Ok(), a};
}

// One command on a connection, outside any pipeline (used while setting a connection up).
Status Command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!r) return Status::Internal(ConnError(c));
  if (r->type == REDIS_REPLY_ERROR) return Status::Internal(std::string(r->str, r->len));
  return Status::Ok();
}

// Opens, authenticates and selects the database, all within the given times.
Result<ContextPtr> Connect(const Address& a, const RedisOptions& o, Duration connect_timeout,
                           Duration io_timeout) {
  ContextPtr c(redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(connect_timeout)));
  if (!c || c->err) return {Status::Internal(ConnError(c.get())), nullptr};
  if (redisSetTimeout(c.get(), ToTimeval(io_timeout)) != REDIS_OK)
    return {Status::Internal(ConnError(c.get())), nullptr};
  redisEnableKeepAlive(c.get());
  if (!o.password.empty() || !o.username.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!o.username.empty()) auth.push_back(o.username);
    auth.push_back(o.password);
    if (auto st = Command(c.get(), auth); !st.ok()) return {st, nullptr};
  }
  if (o.db != 0) {
    if (auto st = Command(c.get(), {"SELECT", std::to_string(o.db)}); !st.ok()) return {st, nullptr};
  }
  return {Status::Ok(), std::move(c)};
}

// A command waiting for, or holding, its reply.
struct Op {
  std::vector<std::string> args;
  Status status;
  ReplyPtr reply;
  bool done = false;
  std::function<void(Op&)> on_done;  // set for commands nobody waits for
  // The next command in the queue belongs with this one: both go out in the same batch, on the same
  // connection, so that their order holds (a batch split over two connections could run the second
  // half first).
  bool with_next = false;
};
using OpPtr = std::shared_ptr<Op>;

struct Conn {
  ContextPtr ctx;
  Clock::time_point last_used;
  uint64_t generation = 0;
};

// Command connections. A caller puts its command on the queue; whoever gets a free connection
// writes everything queued (up to max_batch) in one go and reads the replies, so commands that
// overlap in time share a round trip. Nothing is held locked during network I/O.
class CommandPool {
 public:
  CommandPool(Address addr, RedisOptions opts) : addr_(std::move(addr)), opts_(std::move(opts)) {
    if (opts_.pool_size < 1) opts_.pool_size = 1;
    if (opts_.max_batch < 1) opts_.max_batch = 1;
    flusher_ = std::thread([this] { FlushLoop(); });
  }
  ~CommandPool() {
    Close();
    if (flusher_.joinable()) flusher_.detach();  // closed from one of its own callbacks
  }

  void Run(const OpPtr& op) {
    std::unique_lock lk(mu_);
    if (closed_) {
      op->status = Status::Internal(kClosedText);
      return;
    }
    queue_.push_back(op);
    while (!op->done) {
      if (!LeadLocked(lk, false)) cv_.wait(lk);
    }
  }

  // Several commands at once: they go out together, in as few round trips as the batch size allows.
  void RunAll(const std::vector<OpPtr>& ops) {
    std::unique_lock lk(mu_);
    if (closed_) {
      for (auto& op : ops) op->status = Status::Internal(kClosedText);
      return;
    }
    queue_.insert(queue_.end(), ops.begin(), ops.end());
    auto all_done = [&] { return std::all_of(ops.begin(), ops.end(), [](const OpPtr& o) { return o->done; }); };
    while (!all_done()) {
      if (!LeadLocked(lk, false)) cv_.wait(lk);
    }
  }

  void Submit(OpPtr op) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        queue_.push_back(std::move(op));
        op = nullptr;
      }
    }
    if (op) {
      op->status = Status::Internal(kClosedText);
      if (op->on_done) op->on_done(*op);
      return;
    }
    cv_.notify_all();
  }

  // A round trip on a connection of its own, so a busy pool cannot stretch the time limit.
  Status Ping(Duration timeout) {
    auto start = Clock::now();
    auto c = Connect(addr_, opts_, timeout, timeout);
    if (!c.status.ok()) return c.status;
    auto left = timeout - std::chrono::duration_cast<Duration>(Clock::now() - start);
    redisSetTimeout(c.value.get(), ToTimeval(left));
    return Command(c.value.get(), {"PING"});
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& op : queue_) {
        op->status = Status::Internal(kClosedText);
        if (op->on_done) completions_.push_back(op);
        else op->done = true;
      }
      queue_.clear();
      idle_.clear();
    }
    cv_.notify_all();
    // The flusher runs the remaining callbacks and ends once no batch is in flight.
    if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  }

 private:
  // Takes a batch and a connection and runs it. Returns false when there was nothing it could do
  // (queue empty, or every connection busy); the caller then waits for a change.
  bool LeadLocked(std::unique_lock<std::mutex>& lk, bool on_flusher) {
    if (queue_.empty() || closed_) return false;
    DropStaleIdleLocked();
    std::unique_ptr<Conn> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < opts_.pool_size) {
      ++open_;
    } else {
      return false;
    }
    std::vector<OpPtr> batch;
    while (!queue_.empty() && (batch.size() < opts_.max_batch || batch.back()->with_next)) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    uint64_t generation = generation_;
    ++leaders_;
    lk.unlock();

    bool broken = false;
    if (!conn) {
      auto c = Connect(addr_, opts_, opts_.connect_timeout, opts_.io_timeout);
      if (c.status.ok()) {
        conn = std::make_unique<Conn>();
        conn->ctx = std::move(c.value);
        conn->generation = generation;
      } else {
        for (auto& op : batch) op->status = c.status;
        broken = true;
      }
    }
    if (conn) broken = !Execute(*conn, batch);

    lk.lock();
    if (conn && !broken && !closed_ && conn->generation == generation_) {
      conn->last_used = Clock::now();
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      // One dead connection means the idle ones are most likely dead too (server restarted).
      if (broken) ++generation_;
    }
    std::vector<OpPtr> later;
    for (auto& op : batch) {
      if (op->on_done) later.push_back(op);
      else op->done = true;
    }
    --leaders_;
    // Completions of commands nobody waits for run on the flusher only: a caller leading a batch
    // may hold locks that those callbacks take.
    if (!on_flusher) completions_.insert(completions_.end(), later.begin(), later.end());
    cv_.notify_all();
    lk.unlock();
    conn.reset();
    if (on_flusher) Complete(later);
    lk.lock();
    return true;
  }

  static void Complete(std::vector<OpPtr>& ops) {
    for (auto& op : ops) {
      op->done = true;
      if (op->on_done) op->on_done(*op);
    }
  }

  // Writes the whole batch, then reads one reply per command. Returns false when the connection
  // failed; every command without a reply then carries the failure.
  bool Execute(Conn& conn, std::vector<OpPtr>& batch) {
    redisContext* c = conn.ctx.get();
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& op : batch) {
      argv.clear();
      lens.clear();
      for (auto& a : op->args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
        Status err = Status::Internal(ConnError(c));
        for (size_t j = i; j < batch.size(); ++j) batch[j]->status = err;
        return false;
      }
      ReplyPtr r(static_cast<redisReply*>(raw));
      if (r->type == REDIS_REPLY_ERROR) batch[i]->status = Status::Internal(std::string(r->str, r->len));
      else batch[i]->status = Status::Ok();
      batch[i]->reply = std::move(r);
    }
    return true;
  }

  void DropStaleIdleLocked() {
    std::erase_if(idle_, [this](const std::unique_ptr<Conn>& c) {
      if (c->generation == generation_) return false;
      --open_;
      return true;
    });
    if (opts_.idle_timeout <= Duration::zero()) return;
    auto cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(opts_.idle_timeout);
    // idle_ is used as a stack: the front holds the connections unused the longest.
    while (idle_.size() > static_cast<size_t>(std::max(opts_.min_idle, 0)) &&
           idle_.front()->last_used < cutoff) {
      idle_.erase(idle_.begin());
      --open_;
    }
  }

  void FlushLoop() {
    std::unique_lock lk(mu_);
    while (true) {
      if (!completions_.empty()) {
        std::vector<OpPtr> ready(completions_.begin(), completions_.end());
        completions_.clear();
        lk.unlock();
        Complete(ready);
        lk.lock();
        continue;
      }
      if (closed_) {
        if (leaders_ == 0) break;
        cv_.wait(lk);
        continue;
      }
      if (!LeadLocked(lk, true)) cv_.wait(lk);
    }
  }

  Address addr_;
  RedisOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OpPtr> queue_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int leaders_ = 0;                // batches in flight
  std::deque<OpPtr> completions_;  // callbacks waiting for the flusher
  uint64_t generation_ = 0;
  bool closed_ = false;
  std::thread flusher_;
};

// The subscriber connection and its thread. The thread keeps the server's subscriptions equal to
// the registry's channels, reconnecting (and subscribing again) whenever the connection drops.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(Address addr, RedisOptions opts)
      : addr_(std::move(addr)), opts_(std::move(opts)), registry_(std::make_shared<detail::SubscriberRegistry>()) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Subscriber() {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }

  Result<Subscription> Subscribe(std::string channel, MessageHandler handler, Duration wait) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return {Status::Internal(kClosedText), Subscription()};
    }
    std::weak_ptr<Subscriber> weak = weak_from_this();
    auto entry = std::make_shared<detail::SubEntry>(
        channel, std::move(handler), [weak](const std::shared_ptr<detail::SubEntry>& e) {
          if (auto self = weak.lock()) {
            if (self->registry_->Remove(e)) self->Wake();
          }
        });
    registry_->Add(entry);
    Wake();
    Subscription sub(entry);
    if (wait <= Duration::zero()) return {Status::Ok(), std::move(sub)};
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, wait, [&] { return stop_ || confirmed_.count(channel) != 0; });
    if (ok && !stop_) return {Status::Ok(), std::move(sub)};
    std::string why = last_error_.empty() ? "订阅Redis频道超时" : last_error_;
    return {Status::Internal(why), std::move(sub)};
  }

  // Drops the current connection; the thread connects and subscribes again at once.
  void Reconnect() {
    {
      std::lock_guard lk(mu_);
      force_ = true;
    }
    cv_.notify_all();
    Wake();
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    Wake();
    if (thread_.joinable()) {
      // Closed from a handler: the thread ends by itself once the handler returns.
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
    for (auto& e : registry_->TakeAll()) e->Cancel();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void Loop() {
    Duration backoff = 100ms;
    std::unique_lock lk(mu_);
    while (!stop_) {
      force_ = false;
      if (registry_->Channels().empty()) {
        lk.unlock();
        WaitWake(-1);
        lk.lock();
        continue;
      }
      lk.unlock();
      auto c = Connect(addr_, opts_, opts_.connect_timeout, opts_.io_timeout);
      if (!c.status.ok()) {
        lk.lock();
        last_error_ = c.status.message();
        cv_.wait_for(lk, backoff, [this] { return stop_ || force_; });
        backoff = std::min<Duration>(backoff * 2, 2s);
        continue;
      }
      backoff = 100ms;
      Status st = Session(c.value.get());
      lk.lock();
      confirmed_.clear();
      if (!st.ok()) last_error_ = st.message();
    }
  }

  // Waits for the wake-up event; timeout in milliseconds (-1 for none).
  void WaitWake(int timeout_ms) {
    pollfd p{wake_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) DrainWake();
  }
  void DrainWake() {
    uint64_t v;
    while (::read(wake_fd_, &v, sizeof v) > 0) {
    }
  }

  Status Flush(redisContext* c) {
    int done = 0;
    while (!done) {
      if (redisBufferWrite(c, &done) != REDIS_OK) return Status::Internal(ConnError(c));
    }
    return Status::Ok();
  }

  // Runs one connection until it fails or a stop / reconnect is asked for.
  Status Session(redisContext* c) {
    std::set<std::string> on_server;  // channels asked for on this connection
    while (true) {
      {
        std::lock_guard lk(mu_);
        if (stop_ || force_) return Status::Ok();
      }
      auto wanted = registry_->Channels();
      std::set<std::string> desired(wanted.begin(), wanted.end());
      std::vector<std::string> add, drop;
      std::set_difference(desired.begin(), desired.end(), on_server.begin(), on_server.end(),
                          std::back_inserter(add));
      std::set_difference(on_server.begin(), on_server.end(), desired.begin(), desired.end(),
                          std::back_inserter(drop));
      if (!add.empty() || !drop.empty()) {
        if (!add.empty()) Append(c, "SUBSCRIBE", add);
        if (!drop.empty()) {
          Append(c, "UNSUBSCRIBE", drop);
          std::lock_guard lk(mu_);
          for (auto& ch : drop) confirmed_.erase(ch);
        }
        if (auto st = Flush(c); !st.ok()) return st;
        on_server = std::move(desired);
      }
      // Replies already read into the buffer first, then wait for the socket or a wake-up.
      while (true) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return Status::Internal(ConnError(c));
        if (!raw) break;
        Handle(ReplyPtr(static_cast<redisReply*>(raw)));
      }
      pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) return Status::Internal("Redis订阅连接失败: poll");
      if (fds[1].revents & POLLIN) DrainWake();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (redisBufferRead(c) != REDIS_OK) return Status::Internal(ConnError(c));
      }
    }
  }

  static void Append(redisContext* c, const char* cmd, const std::vector<std::string>& channels) {
    std::vector<const char*> argv{cmd};
    std::vector<size_t> lens{strlen(cmd)};
    for (auto& ch : channels) {
      argv.push_back(ch.data());
      lens.push_back(ch.size());
    }
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  }

  void Handle(ReplyPtr r) {
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
    auto str = [&](size_t i) -> std::string_view {
      auto* e = r->element[i];
      if (e->type != REDIS_REPLY_STRING && e->type != REDIS_REPLY_STATUS) return {};
      return {e->str, e->len};
    };
    auto kind = str(0);
    std::string channel(str(1));
    if (kind == "message") {
      auto payload = str(2);
      for (auto& e : registry_->Snapshot(channel)) e->Deliver(payload);
    } else if (kind == "subscribe") {
      {
        std::lock_guard lk(mu_);
        confirmed_.insert(channel);
        last_error_.clear();
      }
      cv_.notify_all();
    } else if (kind == "unsubscribe") {
      std::lock_guard lk(mu_);
      confirmed_.erase(channel);
    }
  }

  Address addr_;
  RedisOptions opts_;
  std::shared_ptr<detail::SubscriberRegistry> registry_;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> confirmed_;
  std::string last_error_;
  bool stop_ = false;
  bool force_ = false;
  std::thread thread_;
};

class RedisStore final : public KeyStore {
 public:
  RedisStore(Address addr, RedisOptions opts)
      : pool_(std::make_shared<CommandPool>(addr, opts)),
        sub_(std::make_shared<Subscriber>(addr, opts)),
        max_batch_(opts.max_batch) {
    sub_->Start();
  }
  ~RedisStore() override { Close(); }

  Result<std::optional<std::string>> Get(std::string_view key) override {
    auto op = Run({"GET", std::string(key)});
    if (!op->status.ok()) return {op->status, std::nullopt};
    if (op->reply->type == REDIS_REPLY_NIL) return {Status::Ok(), std::nullopt};
    if (op->reply->type != REDIS_REPLY_STRING) return {Unexpected(), std::nullopt};
    return {Status::Ok(), std::string(op->reply->str, op->reply->len)};
  }

  Status Set(std::string_view key, std::string_view value, Duration ttl) override {
    std::vector<std::string> args{"SET", std::string(key), std::string(value)};
    if (ttl > Duration::zero()) {
      args.push_back("PX");
      args.push_back(std::to_string(MillisCeil(ttl)));
    }
    return Run(std::move(args))->status;
  }

  Result<bool> Expire(std::string_view key, Duration ttl) override {
    return Applied(Run(ExpireArgs(std::string(key), ttl)));
  }

  Result<bool> ExpireAt(std::string_view key, Time at) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return Applied(Run({"PEXPIREAT", std::string(key), std::to_string(ms)}));
  }

  void ExpireAsync(std::string key, Duration ttl, ExpireCallback failed) override {
    auto op = std::make_shared<Op>();
    op->args = ExpireArgs(std::move(key), ttl);
    op->on_done = [failed = std::move(failed)](Op& o) {
      if (!failed) return;
      Result<bool> r = Applied(o);
      if (!r.ok() || !r.value) failed(std::move(r));
    };
    pool_->Submit(std::move(op));
  }

  Result<Duration> TTL(std::string_view key) override { return Remaining(*Run({"PTTL", std::string(key)})); }

  std::vector<Result<Duration>> TTLMany(const std::vector<std::string>& keys) override {
    std::vector<OpPtr> ops;
    ops.reserve(keys.size());
    for (auto& k : keys) {
      ops.push_back(std::make_shared<Op>());
      ops.back()->args = {"PTTL", k};
    }
    pool_->RunAll(ops);
    std::vector<Result<Duration>> out;
    out.reserve(ops.size());
    for (auto& op : ops) out.push_back(Remaining(*op));
    return out;
  }

  Result<bool> Del(std::string_view key) override { return Applied(Run({"DEL", std::string(key)})); }

  Status Publish(std::string_view channel, std::string_view message) override {
    return Run({"PUBLISH", std::string(channel), std::string(message)})->status;
  }

  std::vector<Status> PublishMany(const std::vector<Outgoing>& messages) override {
    std::vector<Status> out;
    out.reserve(messages.size());
    // In groups of at most max_batch commands, each group kept whole (with_next): one round trip per
    // group instead of one per message, in order.
    const size_t group = std::max<size_t>(max_batch_, 1);
    for (size_t from = 0; from < messages.size(); from += group) {
      const size_t to = std::min(messages.size(), from + group);
      std::vector<OpPtr> ops;
      ops.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        ops.push_back(std::make_shared<Op>());
        ops.back()->args = {"PUBLISH", std::string(messages[i].first), std::string(messages[i].second)};
        ops.back()->with_next = i + 1 < to;
      }
      pool_->RunAll(ops);
      for (auto& op : ops) out.push_back(op->status);
    }
    return out;
  }

  Result<Subscription> Subscribe(std::string channel, MessageHandler handler, Duration wait) override {
    return sub_->Subscribe(std::move(channel), std::move(handler), wait);
  }

  Status Ping(Duration timeout) override { return pool_->Ping(timeout); }

  void Close() override {
    pool_->Close();
    sub_->Close();
  }

 private:
  static Status Unexpected() { return Status::Internal("Redis返回了意外的结果"); }

  static std::vector<std::string> ExpireArgs(std::string key, Duration ttl) {
    return {"PEXPIRE", std::move(key), std::to_string(MillisCeil(ttl))};
  }

  static Result<Duration> Remaining(const Op& op) {
    if (!op.status.ok()) return {op.status, kTTLMissing};
    if (op.reply->type != REDIS_REPLY_INTEGER) return {Unexpected(), kTTLMissing};
    long long v = op.reply->integer;
    if (v == -2) return {Status::Ok(), kTTLMissing};
    if (v < 0) return {Status::Ok(), kTTLNoExpiry};
    return {Status::Ok(), std::chrono::milliseconds(v)};
  }

  static Result<bool> Applied(const Op& op) {
    if (!op.status.ok()) return {op.status, false};
    if (op.reply->type != REDIS_REPLY_INTEGER) return {Unexpected(), false};
    return {Status::Ok(), op.reply->integer > 0};
  }
  static Result<bool> Applied(const OpPtr& op) { return Applied(*op); }

  OpPtr Run(std::vector<std::string> args) {
    auto op = std::make_shared<Op>();
    op->args = std::move(args);
    pool_->Run(op);
    return op;
  }

  std::shared_ptr<CommandPool> pool_;
  std::shared_ptr<Subscriber> sub_;
  size_t max_batch_;
};

}  // namespace

Result<std::shared_ptr<KeyStore>> NewRedisStore(RedisOptions options) {
  auto addr = ParseAddr(options.addr);
  if (!addr.status.ok()) return {addr.status, nullptr};
  return {Status::Ok(), std::make_shared<RedisStore>(addr.value, std::move(options))};
}

}  // namespace kiv::kv
