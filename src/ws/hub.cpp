#include "ws/hub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <condition_variable>

#include "util/log.h"
#include "util/time.h"

namespace kiv::ws {

struct WsHub::SweepTimer {
  explicit SweepTimer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

Timing TimingFromEnv(bool isTest) {
  Timing t;
  if (!isTest) return t;
  auto read = [](const char* name, Duration& d) {
    if (const char* v = std::getenv(name)) {
      auto p = ParseDuration(v);
      if (p.ok() && p.value.count() > 0) d = p.value;
    }
  };
  read("KIV_TEST_SWEEP_INTERVAL", t.SweepInterval);
  read("KIV_TEST_PING_INTERVAL", t.PingInterval);
  read("KIV_TEST_HEARTBEAT_TIMEOUT", t.HeartbeatTimeout);
  read("KIV_TEST_UNBOUND_TIMEOUT", t.UnboundTimeout);
  return t;
}

WsHub& Hub() {
  static WsHub hub;
  return hub;
}

WsHub::WsHub() = default;
// At process exit without Stop the io_context may be gone already: the timer is let go, not touched.
WsHub::~WsHub() {
  pubsub_.Stop();
  (void)sweepTimer_.release();
}

void WsHub::Start(boost::asio::io_context& io, PostFn post, Settings settings) {
  SetSettings(settings);
  post_ = std::move(post);
  io_ = &io;
  pubsub_.Start();
  cron_.Start(io, post_);
  sweepTimer_ = std::make_unique<SweepTimer>(io);
  ScheduleSweep();
}

void WsHub::Stop() {
  sweepTimer_.reset();
  cron_.Stop();
  pubsub_.Stop();
}

void WsHub::ScheduleSweep() {
  auto* t = sweepTimer_.get();
  t->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(GetTiming().SweepInterval));
  t->timer.async_wait([this, t](const boost::system::error_code& ec) {
    if (ec || sweepTimer_.get() != t) return;
    // The pass itself runs on a worker: the event loop never iterates every connection.
    PostTask([this] { Sweep(); });
    ScheduleSweep();
  });
}

// ------------------------------------------------------------------ the hub task

void WsHub::PostTask(std::function<void()> f) const {
  if (post_) {
    post_(std::move(f));
  } else {
    f();
  }
}

void WsHub::Post(std::function<void()> f) {
  {
    std::lock_guard l(taskMu_);
    tasks_.push_back(std::move(f));
    if (taskRunning_) return;
    taskRunning_ = true;
  }
  PostTask([this] { RunQueue(); });
}

void WsHub::RunQueue() {
  std::vector<std::function<void()>> batch;
  while (true) {
    {
      std::lock_guard l(taskMu_);
      batch.clear();
      batch.swap(tasks_);
      if (batch.empty()) {
        taskRunning_ = false;
        taskIdle_.notify_all();
        return;
      }
    }
    for (auto& f : batch) {
      try {
        f();
      } catch (const std::exception& e) {
        log::Error("hub task failed", {{"error", e.what()}});
      }
    }
  }
}

void WsHub::Sync() {
  std::unique_lock l(taskMu_);
  taskIdle_.wait(l, [&] { return !taskRunning_ && tasks_.empty(); });
}

// Stored at once, not through the hub task: the endpoint admits a connection before it reads its
// first request, and a request (a login, a session start) must find its connection admitted, or
// group deliveries, the sweep and the client list would miss a bound connection for as long as the
// hub task is busy. No removal of the connection can be queued before this returns.
void WsHub::Admit(std::shared_ptr<Client> c) {
  c->Log("connection", "--");
  const Client* key = c.get();
  std::lock_guard l(clientsMu_);
  clients_[key] = {std::move(c), std::chrono::system_clock::now()};
}

void WsHub::Disconnect(std::shared_ptr<Client> c) {
  if (!c) return;
  Post([this, c = std::move(c)] { Remove(c); });
}

void WsHub::Remove(const std::shared_ptr<Client>& c) {
  std::string uid = c->UniqueId(), app = c->AppId();
  if (c->IsLogin()) {
    auto held = GetAppClient(uid, app);
    if (held && held != c) {
      c->Log("disconnect fail, net conn updated!", "--");
      // The user's binding belongs to the newer connection and stays; this one still goes away, or
      // it would linger (counted, swept and delivered to) for as long as the newer one lives.
      {
        std::lock_guard l(clientsMu_);
        clients_.erase(c.get());
      }
      c->CloseSendChan();
      c->CloseConn();
      return;
    }
    if (auto u = GetUser(uid)) {
      if (u->DeleteAppClientIf(app, c.get()) == 0) {
        auto& sh = ShardOf(uid);
        std::unique_lock l(sh.mu);
        auto it = sh.users.find(uid);
        if (it != sh.users.end() && it->second == u && u->AppClients().empty()) {
          u->listed.store(false, std::memory_order_release);
          sh.users.erase(it);
        }
      }
    }
  }
  {
    std::lock_guard l(clientsMu_);
    clients_.erase(c.get());
  }
  c->CloseSendChan();
  c->CloseConn();
  pubsub_.Pub(TopicClientDisconnect, c);
  c->Log("disconnected", "--");
}

void WsHub::SendToGroup(std::string_view groupId, Bytes bytes) {
  Post([this, g = std::string(groupId), bytes = std::move(bytes)] {
    log::Infof("group({})消息", g);
    DeliverAll(GetGroupClients(g), bytes);
  });
}

// Queues one message on many connections. Queuing wakes each connection's writer, which is what
// costs, so a large delivery is shared with idle workers: every thread, this one included, takes the
// next chunk until none is left. The call returns once every connection has the message queued, so
// consecutive deliveries keep their order on every connection; with no idle worker this thread
// simply does all the chunks itself.
void WsHub::DeliverAll(std::vector<std::shared_ptr<Client>> list, const Bytes& bytes) const {
  constexpr size_t kChunk = 1024;
  constexpr size_t kHelpers = 7;
  const size_t chunks = (list.size() + kChunk - 1) / kChunk;
  if (chunks <= 1 || !post_) {
    for (auto& c : list) c->SendMsg(bytes);
    return;
  }
  struct Job {
    std::vector<std::shared_ptr<Client>> list;
    Bytes bytes;
    size_t chunks;
    std::atomic<size_t> next{0}, finished{0};
    std::mutex mu;
    std::condition_variable cv;
  };
  auto job = std::make_shared<Job>();
  job->list = std::move(list);
  job->bytes = bytes;
  job->chunks = chunks;
  auto work = [job] {
    for (size_t i; (i = job->next.fetch_add(1)) < job->chunks;) {
      size_t end = std::min(job->list.size(), (i + 1) * kChunk);
      for (size_t j = i * kChunk; j < end; ++j) job->list[j]->SendMsg(job->bytes);
      if (job->finished.fetch_add(1) + 1 == job->chunks) {
        std::lock_guard l(job->mu);
        job->cv.notify_all();
      }
    }
  };
  for (size_t k = 1; k < std::min(chunks, kHelpers + 1); ++k) post_(work);
  work();
  std::unique_lock l(job->mu);
  job->cv.wait(l, [&] { return job->finished.load() == job->chunks; });
}

// ------------------------------------------------------------------ users and connections

WsHub::Shard& WsHub::ShardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

Status WsHub::AddUserApp(std::string_view uniqueId, std::string_view appId, std::string_view token,
                         const std::shared_ptr<Client>& c, Binding kind) {
  // Under the shard lock, so a removal emptying the same user cannot drop it between the lookup
  // and the new entry (two concurrent bindings of a new id share one user).
  auto& sh = ShardOf(uniqueId);
  std::unique_lock l(sh.mu);
  auto [it, fresh] = sh.users.try_emplace(std::string(uniqueId));
  if (fresh) {
    it->second = std::make_shared<User>(std::string(uniqueId));
    it->second->listed.store(true, std::memory_order_release);
  }
  c->Bind(uniqueId, appId, token, kind, it->second);
  it->second->AddAppClient(std::string(appId), c);
  return Status::Ok();
}

std::shared_ptr<User> WsHub::UserOf(const Client& c, std::string_view uniqueId) const {
  if (auto u = c.GetUser(); u && u->listed.load(std::memory_order_acquire) && u->UniqueId() == uniqueId) return u;
  return GetUser(uniqueId);
}

std::shared_ptr<User> WsHub::GetUser(std::string_view uniqueId) const {
  auto& sh = ShardOf(uniqueId);
  std::shared_lock l(sh.mu);
  auto it = sh.users.find(uniqueId);
  return it == sh.users.end() ? nullptr : it->second;
}

std::optional<std::map<std::string, std::shared_ptr<Client>>> WsHub::GetClient(std::string_view uniqueId) const {
  auto u = GetUser(uniqueId);
  if (!u) return std::nullopt;
  return u->AppClients();
}

std::shared_ptr<Client> WsHub::GetAppClient(std::string_view uniqueId, std::string_view appId) const {
  auto u = GetUser(uniqueId);
  return u ? u->GetAppClient(appId) : nullptr;
}

std::vector<std::shared_ptr<Client>> WsHub::ClientList() const {
  std::lock_guard l(clientsMu_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(clients_.size());
  for (auto& [p, e] : clients_) out.push_back(e.first);
  return out;
}

std::vector<std::shared_ptr<Client>> WsHub::GetGroupClients(std::string_view groupId) const {
  auto all = ClientList();
  std::vector<std::shared_ptr<Client>> out;
  for (auto& c : all)
    if (c->InGroup(groupId)) out.push_back(std::move(c));
  return out;
}

bool WsHub::AnyInGroup(std::string_view groupId) const {
  std::lock_guard l(clientsMu_);
  for (auto& [p, e] : clients_) {
    if (e.first->InGroup(groupId)) return true;
  }
  return false;
}

size_t WsHub::ClientCount() const {
  std::lock_guard l(clientsMu_);
  return clients_.size();
}

void WsHub::DelAppClient(std::string_view uniqueId, std::string_view appId) {
  auto& sh = ShardOf(uniqueId);
  std::unique_lock l(sh.mu);
  auto it = sh.users.find(uniqueId);
  if (it == sh.users.end()) return;
  if (it->second->DeleteAppClient(std::string(appId)) == 0) {
    it->second->listed.store(false, std::memory_order_release);
    sh.users.erase(it);
  }
}

bool WsHub::IsOnline(std::string_view uniqueId) const {
  auto u = GetUser(uniqueId);
  return u && u->AnyIsLogin();
}

namespace {
// Runs send on every connection of the user; a failure is logged, never thrown at the sender.
template <class Send>
void ToEveryClient(const User& u, Send send) {
  try {
    for (auto& c : u.Clients()) send(*c);
  } catch (const std::exception& e) {
    log::Errorf("SendToUser recover error: {}", e.what());
  }
}
template <class Send>
void ToEveryClient(const WsHub& hub, std::string_view uniqueId, Send send) {
  auto u = hub.GetUser(uniqueId);
  if (u) ToEveryClient(*u, send);
}
}  // namespace

void WsHub::SendToUser(std::string_view uniqueId, const Bytes& bytes) const {
  ToEveryClient(*this, uniqueId, [&](Client& c) { c.SendMsg(bytes); });
}

void WsHub::SendToUser(std::string_view uniqueId, const std::vector<Bytes>& messages) const {
  ToEveryClient(*this, uniqueId, [&](Client& c) { c.SendMsgs(messages); });
}

void WsHub::SendToUser(const User& user, const std::vector<Bytes>& messages) const {
  if (messages.size() == 1) return ToEveryClient(user, [&](Client& c) { c.SendMsg(messages.front()); });
  ToEveryClient(user, [&](Client& c) { c.SendMsgs(messages); });
}

void WsHub::SendToUserApp(std::string_view uniqueId, std::string_view appId, const Bytes& bytes) const {
  auto u = GetUser(uniqueId);
  if (!u) return;
  for (auto& c : u->Clients())
    if (c->AppId() == appId) c->SendMsg(bytes);
}

void WsHub::Broadcast(const Bytes& bytes) const {
  for (auto& c : ClientList()) c->SendMsg(bytes);
}

// ------------------------------------------------------------------ bans

Time WsHub::BanUser(std::string_view uniqueId, Duration d) {
  const Time now = std::chrono::system_clock::now();
  // Saturates: a ban longer than the clock can count lasts until its last moment.
  Time end = d > Time::max() - now ? Time::max() : now + std::chrono::duration_cast<Time::duration>(d);
  {
    std::lock_guard l(banMu_);
    banned_[std::string(uniqueId)] = end;
    banCount_.store(banned_.size(), std::memory_order_release);
  }
  if (auto u = GetUser(uniqueId)) u->SetBan(end);
  return end;
}

std::optional<Time> WsHub::IsBanned(std::string_view uniqueId) {
  // Checked on every request: skip the shared lock while nobody is banned.
  if (banCount_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::optional<Time> end;
  {
    std::lock_guard l(banMu_);
    auto it = banned_.find(std::string(uniqueId));
    if (it == banned_.end()) return std::nullopt;
    end = it->second;
  }
  if (*end > std::chrono::system_clock::now()) return end;
  UnbanUser(uniqueId);
  return std::nullopt;
}

void WsHub::UnbanUser(std::string_view uniqueId) {
  {
    std::lock_guard l(banMu_);
    banned_.erase(std::string(uniqueId));
    banCount_.store(banned_.size(), std::memory_order_release);
  }
  if (auto u = GetUser(uniqueId)) u->SetBan(std::nullopt);
}

// ------------------------------------------------------------------ sweep

void WsHub::Sweep() {
  Time now = std::chrono::system_clock::now();
  const Timing timing = GetTiming();
  int64_t login = 0, guest = 0;
  for (auto& c : ClientList()) {
    if (c->IsLogin()) {
      ++login;
      if (now - c->LastHeartbeatTime() >= timing.HeartbeatTimeout) Disconnect(c);
    } else {
      ++guest;
      if (now - c->ConnectionTime() >= timing.UnboundTimeout) Disconnect(c);
    }
    if (c->Disconnecting()) Disconnect(c);
    if (auto u = c->GetUser()) {
      auto ban = u->Ban();
      if (ban && *ban <= now) UnbanUser(u->UniqueId());
    }
  }
  guestCount_.store(guest);
  loginCount_.store(login);
  pubsub_.Pub(TopicClientCount, login);
}

}  // namespace kiv::ws
