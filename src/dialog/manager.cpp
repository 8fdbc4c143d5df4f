#include "dialog/manager.h"
#include "dialog/services.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "dialog/robot.h"
#include "dialog/settings.h"
#include "dialog/store.h"
#include "config/config.h"
#include "storage/kv/keystore.h"
#include "util/lifecycle.h"
#include "util/log.h"
#include "util/worker_pool.h"
#include "ws/client.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv::dialog {


namespace {

std::once_flag g_once;
std::atomic<Manager*> g_instance{nullptr};
std::atomic<bool> g_ready{false};
thread_local bool t_creating = false;  // this thread is inside the creation (loaders reach the manager)

// 1 while the agent's status is online, 0 while busy or leaving (or without a user).
int WeightOf(const ConnPtr& c) {
  auto u = c->GetUser();
  return u && u->OnlineStatus() == ws::UserStatusOnline ? 1 : 0;
}

ConnPtr OriginConn(const ws::TopicMsg& m) {
  if (auto p = std::any_cast<std::shared_ptr<ws::Client>>(&m.Ori)) return *p;
  return nullptr;
}

}  // namespace

Manager::Manager() : services_(std::make_unique<Services>()) {
  channels_.store(std::make_shared<const ChannelsMap>());
}

Manager::~Manager() {
  std::optional<kv::Subscription> answers;
  {
    std::lock_guard lk(services_->mu);
    services_->stop = true;
    answers = std::move(services_->answers);
  }
  services_->cv.notify_all();
  answers.reset();  // cancelled outside the lock: a running handler finishes first
  if (services_->timerThread.joinable()) services_->timerThread.join();
}

Manager& Manager::Get() {
  if (g_ready.load(std::memory_order_acquire) || t_creating) return *g_instance.load();
  std::call_once(g_once, [] {
    // Lives for the process: dialogs, guards and services refer to it until the end.
    auto* m = new Manager();
    g_instance.store(m);
    t_creating = true;
    m->Init();
    t_creating = false;
    g_ready.store(true, std::memory_order_release);
  });
  return *g_instance.load();
}

Manager* Manager::IfCreated() { return g_instance.load(); }

void Manager::Init() {
  auto& topics = ws::Hub().Topics();
  CustomerUpdateHandle();
  topics.SubFunc(ws::TopicCustomerLogin, [this](const ws::TopicMsg& m) {
    if (auto c = OriginConn(m)) OnCustomerLogin(c);
  });
  topics.SubFunc(ws::TopicStatusChange, [this](const ws::TopicMsg& m) {
    if (auto c = OriginConn(m)) OnStatusChange(c);
  });
  ChannelsDataUpdateHandle();
  topics.SubFunc(ws::TopicChannelUpdate, [this](const ws::TopicMsg&) { ChannelsDataUpdateHandle(); });
  RobotsDataUpdateHandle();
  topics.SubFunc(ws::TopicRobotUpdate, [this](const ws::TopicMsg&) { RobotsDataUpdateHandle(); });
  ScriptsDataUpdateHandle();
  topics.SubFunc(ws::TopicScriptUpdate, [this](const ws::TopicMsg&) { ScriptsDataUpdateHandle(); });
  ScriptsMsgsDataUpdateHandle();
  topics.SubFunc(ws::TopicMsgTplUpdate, [this](const ws::TopicMsg&) { ScriptsMsgsDataUpdateHandle(); });
  topics.SubFunc(ws::TopicClientDisconnect, [this](const ws::TopicMsg& m) {
    if (auto c = OriginConn(m)) OnClientDisconnect(c);
  });
  // An orderly stop saves what every live dialog said since its last save.
  lifecycle::OnShutdown("dialog records", [this] { SaveAll(); });

  ChannelService();
  AttachPushService();
  services_->guardTicks = [this](std::vector<std::weak_ptr<Dialog>> due) { GuardTicks(std::move(due)); };
  services_->timerThread = std::thread([this] { services_->RunTimers(); });
  Sweep();
  Duration period = config::Get()->Limits.RecordSaveEvery;
  SaveSweep(period <= Duration(0) ? config::kDefaultRecordSaveEvery : period);
}

void Manager::After(Duration after, std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lk(services_->mu);
    auto it =
        services_->timers.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(after), std::move(fn));
    first = it == services_->timers.begin();
  }
  // The timer thread sleeps until its earliest timer: only a new earliest one needs to wake it (a
  // guard re-arming itself 5 s ahead never does).
  if (first) services_->cv.notify_one();
}

void Manager::StartGuard(const DialogPtr& d) {
  const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(CurrentSettings()->GuardInterval);
  bool first;
  {
    std::lock_guard lk(services_->mu);
    auto it = services_->guards.emplace(at, d);
    first = it == services_->guards.begin() && (services_->timers.empty() || at < services_->timers.begin()->first);
  }
  if (first) services_->cv.notify_one();
}

void Manager::GuardTicks(std::vector<std::weak_ptr<Dialog>> due) {
  std::vector<DialogPtr> live;
  live.reserve(due.size());
  for (auto& w : due) {
    if (auto d = w.lock(); d && !d->removed.load()) live.push_back(std::move(d));
  }
  if (live.empty()) return;
  auto ttls = SessionTTLs(live);
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i]->GuardTick(ttls[i])) {
      StartGuard(live[i]);
    } else {
      RemoveDialog(live[i]);
    }
  }
}

void Manager::Sweep() {
  Duration period = CurrentSettings()->SessionExpire / 3 - Duration(1);
  if (period <= Duration(0)) period = std::chrono::seconds(1);
  After(period, [this] {
    auto dialogs = Dialogs();
    auto ttls = SessionTTLs(dialogs);
    for (size_t i = 0; i < dialogs.size(); ++i) {
      // Only a confirmed expiry ends a dialog; a key-store error is asked again next round.
      if (ttls[i] && *ttls[i] <= Duration(0)) RemoveDialog(dialogs[i]);
    }
    Sweep();
  });
}

void Manager::SaveSweep(Duration after) {
  After(after, [this] {
    Duration period = config::Get()->Limits.RecordSaveEvery;
    if (period <= Duration(0)) period = config::kDefaultRecordSaveEvery;
    const auto started = Clock::now();
    auto dialogs = Dialogs();
    if (dialogs.empty()) return SaveSweep(period);
    // One task per dialog: a slow store delays each save, not the whole round. The next round
    // starts a period after this one started, or once this one is done when it took longer (a
    // slow store never piles rounds up).
    struct Round {
      Manager* m;
      Clock::time_point started;
      Duration period;
      // The last save of the round (however it ended) schedules the next round.
      ~Round() {
        auto next = started + std::chrono::duration_cast<Clock::duration>(period) - Clock::now();
        m->SaveSweep(std::max<Duration>(Duration(0), std::chrono::duration_cast<Duration>(next)));
      }
    };
    auto round = std::shared_ptr<Round>(new Round{this, started, period});  // no temporary to destroy
    for (auto& d : dialogs) RecordSavers().Post([d, round] { d->SaveDialogRecordIfChanged(); });
  });
}

// ---- the dialog list ------------------------------------------------------------------------

DialogPtr Manager::GetDialogInfo(std::string_view dialogId) const {
  SharedLock lk(listMu_);
  auto it = list_.find(dialogId);
  return it == list_.end() ? nullptr : it->second;
}

size_t Manager::SessionCount() const {
  SharedLock lk(listMu_);
  return list_.size();
}

std::vector<DialogPtr> Manager::Dialogs() const {
  SharedLock lk(listMu_);
  std::vector<DialogPtr> out;
  out.reserve(list_.size());
  for (auto& [_, d] : list_) out.push_back(d);
  return out;
}

bool Manager::RemoveFromList(const std::string& id, const Dialog* expect) {
  Lock lk(listMu_);
  auto it = list_.find(id);
  if (it == list_.end() || it->second.get() != expect) return false;
  list_.erase(it);
  return true;
}

bool Manager::HasOnlineCustomer() const {
  Lock lk(mu_);
  return hasOnlineCustomer_;
}

size_t Manager::WaitQueueSize() const {
  Lock lk(mu_);
  return waitQueue_.size();
}

std::vector<std::string> Manager::WaitQueueIds() const {
  Lock lk(mu_);
  std::vector<std::string> out;
  for (auto& d : waitQueue_) out.push_back(d->DialogId);
  return out;
}

// ---- reference data -------------------------------------------------------------------------

void Manager::ChannelsDataUpdateHandle() {
  auto next = std::make_shared<ChannelsMap>();
  for (auto& c : LoadChannels()) {
    std::string sid = c.Sid;
    (*next)[sid] = std::move(c);
  }
  channels_.store(std::move(next));
}

// Robots, scripts and template messages serve the robot engine, which keeps its own copies.
void Manager::RobotsDataUpdateHandle() {
  if (auto* e = GetRobotEngine()) e->RobotsChanged(Dialogs());
}
void Manager::ScriptsDataUpdateHandle() {
  if (auto* e = GetRobotEngine()) e->ScriptsChanged();
}
void Manager::ScriptsMsgsDataUpdateHandle() {
  if (auto* e = GetRobotEngine()) e->MsgsChanged();
}

// ---- agents ---------------------------------------------------------------------------------

DialogCustomer* Manager::CustomerLocked(std::string_view uid) {
  auto it = customers_.find(uid);
  return it == customers_.end() ? nullptr : it->second.get();
}

void Manager::CustomerUpdateHandle() {
  Outbox::Scope scope;
  Lock lk(mu_);
  CustomerUpdateLocked();
}

void Manager::CustomerUpdateLocked() {
  auto conns = ws::Hub().GetGroupClients("customer");
  if (conns.empty()) {
    hasOnlineCustomer_ = false;
    return;
  }
  hasOnlineCustomer_ = true;
  for (auto& c : conns) {
    std::string uid = c->UniqueId();
    if (uid.empty() || customers_.count(uid)) continue;
    auto dc = std::make_unique<DialogCustomer>();
    dc->UniqueId = uid;
    // An agent that went busy before this refresh saw it stays out of the turns.
    dc->Weight = WeightOf(c);
    customers_.emplace(uid, std::move(dc));
  }
  RetryWaitQueueLocked();
}

void Manager::RetryWaitQueueLocked() {
  if (waitQueue_.empty()) return;
  std::vector<DialogPtr> pass(waitQueue_.begin(), waitQueue_.end());
  for (auto& d : pass) {
    bool still = false;
    for (auto& q : waitQueue_) {
      if (q == d) {
        still = true;
        break;
      }
    }
    if (still) AssignLocked(d, true);
  }
}

void Manager::OnCustomerLogin(const ConnPtr& c) {
  Outbox::Scope scope;
  std::string uid = c->UniqueId();
  Lock lk(mu_);
  // The first agent online is counted in before the visit: otherwise the dialogs without an agent
  // would find none (their visitors, told once that nobody is here, told so again) and wait until
  // the visitor writes again.
  if (!hasOnlineCustomer_) CustomerUpdateLocked();
  for (auto& d : Dialogs()) {
    auto [assigned, taker] = d->AssignedAndTaker();
    if (assigned.empty()) {
      AssignLocked(d, false);
    } else if (uid == assigned || uid == taker) {
      DialogCustomer* dc = CustomerLocked(uid);
      if (!dc) {
        auto fresh = std::make_unique<DialogCustomer>();
        fresh->UniqueId = uid;
        fresh->Weight = WeightOf(c);
        dc = fresh.get();
        customers_.emplace(uid, std::move(fresh));
      }
      AddReceptionLocked(*dc, d);
      // Its agent is back: it no longer waits for another one.
      std::erase(waitQueue_, d);
    }
  }
  CustomerUpdateLocked();
}

void Manager::OnStatusChange(const ConnPtr& c) {
  Lock lk(mu_);
  DialogCustomer* dc = CustomerLocked(c->UniqueId());
  if (!dc) return;
  dc->Weight = WeightOf(c);
}

void Manager::OnClientDisconnect(const ConnPtr& c) {
  Outbox::Scope scope;
  std::string uid = c->UniqueId();
  Lock lk(mu_);
  // Someone already bound again from a newer connection is not gone: that binding (an agent's login,
  // a visitor's new session start) can be handled before this notice of the old connection's
  // removal, and the visitor keeps its place in the queue, the agent its dialogs.
  auto current = ws::Hub().GetAppClient(uid, c->AppId());
  if (current && current != c) {
    CustomerUpdateLocked();
    return;
  }
  CleanWaitQueueLocked(uid);
  if (c->GroupId() == "customer") {
    if (auto it = customers_.find(uid); it != customers_.end()) {
      for (auto& d : it->second->ReceptionQueue) AddToWaitQueueLocked(d);
      log::Infof("删除不在线客服(event) {}", uid);
      customers_.erase(it);
    }
  }
  CustomerUpdateLocked();
}

void Manager::CleanWaitQueue(std::string_view uniqueId) {
  Lock lk(mu_);
  CleanWaitQueueLocked(uniqueId);
}

void Manager::CleanWaitQueueLocked(std::string_view uniqueId) {
  std::erase_if(waitQueue_, [&](const DialogPtr& d) { return d->VisitorUid == uniqueId; });
}

void Manager::AddToWaitQueueLocked(const DialogPtr& d) {
  for (auto& q : waitQueue_) {
    if (q->VisitorUid == d->VisitorUid) return;
  }
  waitQueue_.push_back(d);
}

// ---- registration and removal ---------------------------------------------------------------

std::pair<DialogPtr, bool> Manager::AddToManager(DialogPtr d) {
  {
    Lock lk(listMu_);
    auto [it, inserted] = list_.try_emplace(d->DialogId, d);
    if (!inserted) return {it->second, false};
  }
  d->Open(GetRobot(d->ChannelId, *d));
  if (d->StartUser && d->StartUser->Nickname().empty()) {
    if (auto u = d->StartUser->GetUser()) u->SetNickname("访客");
  }
  StartGuard(d);
  return {d, true};
}

// The key store failed while a dialog was being started, so it never had a session: nothing was
// said in it and it has no record. Left in the list, its guard would find the session key missing
// once the key store is back and end it: "sys.ended" to a visitor that never had a session, and a
// record without a session that no store accepts. The visitor's next "session.start" makes it anew.
void Manager::DiscardUnstarted(const DialogPtr& d) {
  {
    Lock dl(d->mu);
    if (!d->sessionId.empty() || d->removed.exchange(true)) return;
  }
  RemoveFromList(d->DialogId, d.get());
  std::shared_ptr<Robot> robot;
  {
    Lock lk(mu_);
    std::erase(waitQueue_, d);
    Lock dl(d->mu);
    robot = d->robot;
  }
  if (robot) StopRobot(*robot);
}

void Manager::RemoveDialog(const DialogPtr& d) {
  if (d->removed.exchange(true)) return;
  Outbox::Scope scope;
  d->SaveDialogRecord();
  RemoveFromList(d->DialogId, d.get());
  {
    Lock lk(mu_);
    std::erase(waitQueue_, d);
    Lock dl(d->mu);
    SessionCloseLocked(*d);
    d->SessionUpdateLocked();
  }
  d->DelSessionKey();
  if (auto robot = d->Close()) StopRobot(*robot);
  // The visitor's connections on this dialog are closed (the starting one, and any opened since by a
  // page reload).
  Outbox::Later([d] {
    auto& hub = ws::Hub();
    if (d->StartUser) hub.Disconnect(d->StartUser);
    if (auto conns = hub.GetClient(d->VisitorUid)) {
      for (auto& [_, c] : *conns) {
        if (c && c != d->StartUser && c->ForceDialogId() == d->DialogId) hub.Disconnect(c);
      }
    }
  });
}

void Manager::SaveAll() {
  for (auto& d : Dialogs()) d->SaveDialogRecord();
}

}  // namespace kiv::dialog
