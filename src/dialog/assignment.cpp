// Choosing the agent of a dialog, the wait queue, the reception lists and the pushes to consoles.
#include <algorithm>
#include <chrono>

#include "dialog/manager.h"
#include "dialog/settings.h"
#include "protocol/envelope.h"
#include "push/request.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace kiv::dialog {

using std::chrono::system_clock;

namespace {

Msg Tip(std::string content, std::string uniqueId = {}) {
  Msg m;
  m.Type = MsgTypeSys;
  m.Code = "tips";
  m.Content = std::move(content);
  m.UniqueId = std::move(uniqueId);
  m.SendAt = system_clock::now();
  return m;
}

SharedBytes ConsolePush(std::string_view action, const json::Raw& data) {
  return std::make_shared<const std::string>(protocol::MakeMsg(0, action, "", data));
}

bool MayServe(const Dialog& d, const std::string& agent) {
  const auto& l = d.AssignCustomerUidList;
  return l.empty() || std::find(l.begin(), l.end(), agent) != l.end();
}

}  // namespace

void Manager::AssignToCustomer(const DialogPtr& d) {
  Outbox::Scope scope;
  Lock lk(mu_);
  // The hub knows first who is connected: the engine hears of a departure later, on the topic
  // thread. An agent whose connection is already gone must not keep the visitor from the offline
  // tip in the meantime. Asked at every assignment, under the manager's lock: the list of the group
  // copied every connection of the process (4,000 visitors, 200 agents: 12 % of the server's CPU in
  // a burst of assignments).
  if (hasOnlineCustomer_ && !ws::Hub().AnyInGroup("customer")) hasOnlineCustomer_ = false;
  AssignLocked(d, false);
}

void Manager::QueueWithTipLocked(const DialogPtr& d) {
  AddToWaitQueueLocked(d);
  int64_t pos = 0;
  for (size_t i = 0; i < waitQueue_.size(); ++i) {
    if (waitQueue_[i]->VisitorUid == d->VisitorUid) {
      pos = int64_t(i) + 1;
      break;
    }
  }
  Lock dl(d->mu);
  d->waitCount = pos;
  d->SendMsgLocked(Tip(FormatCount(d->texts.Busy, pos), "waitQueue"));
}

// The manager's lock is held throughout; each dialog's own lock is taken for its part only, one
// dialog at a time.
void Manager::AssignLocked(const DialogPtr& d, bool fromQueue) {
  if (d->removed.load()) return;
  auto settings = CurrentSettings();
  bool forced = false;
  const bool queued = std::find(waitQueue_.begin(), waitQueue_.end(), d) != waitQueue_.end();
  {
    Lock dl(d->mu);
    if (!hasOnlineCustomer_) {
      if (d->assignFromUser) d->SendMsgLocked(Tip(d->texts.Offline));
      return;
    }
    forced = d->assignForce;
    // A dialog waiting in the queue is retried whenever the agents change, whatever its marker.
    if (!fromQueue) {
      // The marker keeps a dialog from being assigned again and again; a dialog that is neither
      // assigned nor waiting, whose visitor is here (it left the queue and came back), is assigned anew.
      if (!forced && d->lastEventKey == AssignMarker &&
          (queued || !d->assignCustomerUniqueId.empty() || !ws::Hub().IsOnline(d->VisitorUid)))
        return;
      d->lastEventKey = std::string(AssignMarker);
      if (!forced && !d->assignCustomerUniqueId.empty()) {
        d->SendMsgLocked(Tip(d->texts.Wait));
        return;
      }
    }
  }

  // Candidates: the channel's agents that are online here (each once), else every agent.
  std::vector<DialogCustomer*> candidates;
  if (!d->AssignCustomerUidList.empty()) {
    for (const auto& uid : d->AssignCustomerUidList) {
      DialogCustomer* c = CustomerLocked(uid);
      if (c && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
  } else {
    for (auto& [_, c] : customers_) candidates.push_back(c.get());
  }
  if (candidates.empty()) {
    {
      Lock dl(d->mu);
      d->SendMsgLocked(Tip(d->texts.Offline));
      Msg sorry;
      sorry.Type = MsgTypeDialog;
      sorry.Content = d->texts.Sorry;
      sorry.SendAt = system_clock::now();
      d->SendMsgLocked(std::move(sorry));
    }
    AddToWaitQueueLocked(d);
    return;
  }
  // Only agents with room take part, so nobody exceeds maxReceptionCount.
  const size_t max = size_t(std::max(1, settings->MaxReceptionCount));
  std::vector<DialogCustomer*> open;
  for (auto* c : candidates) {
    if (c->ReceptionQueue.size() < max) open.push_back(c);
  }
  if (open.empty()) {
    QueueWithTipLocked(d);
    log::Error("所有客服均已排满，请调整接待参数或增加客户账号数量");
    return;
  }
  DialogCustomer* chosen = ChooseCustomer(open);

  // The oldest waiting dialog this agent may serve goes first; d then waits in its turn.
  DialogPtr served = d;
  for (size_t i = 0; i < waitQueue_.size(); ++i) {
    if (!MayServe(*waitQueue_[i], chosen->UniqueId)) continue;
    served = waitQueue_[i];
    waitQueue_.erase(waitQueue_.begin() + long(i));
    // Everyone who waited behind it moves up one place; the new tip replaces the old one.
    for (size_t j = i; j < waitQueue_.size(); ++j) {
      auto& q = waitQueue_[j];
      Lock ql(q->mu);
      if (q->waitCount <= 0) continue;
      --q->waitCount;
      q->SendMsgLocked(Tip(FormatCount(q->texts.Busy, q->waitCount), "waitQueue"));
    }
    break;
  }

  if (served != d) {
    // d is not served now: a forced d leaves its previous agent; either way it waits in the queue.
    bool queued = std::find(waitQueue_.begin(), waitQueue_.end(), d) != waitQueue_.end();
    {
      Lock dl(d->mu);
      if (forced) {
        SessionCloseLocked(*d);
        d->assignCustomerUniqueId.clear();
        d->assignForce = false;
      }
    }
    if (!queued) QueueWithTipLocked(d);
  }

  Lock sl(served->mu);
  Time now = system_clock::now();
  if (served == d && forced) {
    SessionCloseLocked(*served);
    // The new agent watches the dialog through its logged-in connection.
    if (auto conns = ws::Hub().GetClient(chosen->UniqueId)) {
      for (auto& [_, c] : *conns) {
        if (c && c->IsLogin()) {
          served->users[chosen->UniqueId] = c;
          break;
        }
      }
    }
  } else {
    served->SendMsgLocked(Tip(served->texts.Switch));
  }
  served->assignAt = now;
  served->waitCount = 0;
  served->assignCustomerUniqueId = chosen->UniqueId;
  served->assignForce = false;
  served->assignLogs.push_back({chosen->UniqueId, now});
  AddReceptionLocked(*chosen, served);
  SessionAddLocked(*served);
}

// ---- reception lists ------------------------------------------------------------------------

void Manager::AddReceptionLocked(DialogCustomer& c, const DialogPtr& d) {
  if (ws::Hub().IsOnline(c.UniqueId)) {
    for (auto& e : c.ReceptionQueue) {
      if (e->DialogId == d->DialogId) {
        e = d;
        return;
      }
    }
  }
  c.ReceptionQueue.push_back(d);
}

void Manager::RemoveReceptionLocked(DialogCustomer& c, std::string_view dialogId) {
  std::erase_if(c.ReceptionQueue, [&](const DialogPtr& e) { return e->DialogId == dialogId; });
}

std::vector<json::Raw> Manager::GetSessionList(const std::string& uniqueId) {
  std::vector<DialogPtr> list;
  {
    Lock lk(mu_);
    DialogCustomer* c = CustomerLocked(uniqueId);
    if (!c) return {};
    list = c->ReceptionQueue;
  }
  // The remaining times are read without the manager's lock, in one round trip with a remote key
  // store: assignments must not wait for them.
  std::vector<json::Raw> out;
  std::vector<const Dialog*> expired;
  auto ttls = SessionTTLs(list);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    const auto& ttl = ttls[i];
    if (!ttl || *ttl > Duration(0)) {
      Lock dl(d->mu);
      out.push_back(d->SimpleInfoLocked(uniqueId));
    } else {
      expired.push_back(d.get());
    }
  }
  if (!expired.empty()) {
    Lock lk(mu_);
    if (DialogCustomer* c = CustomerLocked(uniqueId)) {
      std::erase_if(c->ReceptionQueue, [&](const DialogPtr& e) {
        return std::find(expired.begin(), expired.end(), e.get()) != expired.end();
      });
    }
  }
  return out;
}

// ---- pushes to the agent's console ----------------------------------------------------------

void Manager::SessionAdd(const DialogPtr& d) {
  Outbox::Scope scope;
  Lock dl(d->mu);
  SessionAddLocked(*d);
}

void Manager::SessionAddLocked(Dialog& d) {
  d.InteractivityLocked(push::EventSessionNew, nullptr, {});
  if (d.assignCustomerUniqueId.empty()) return;
  Outbox::ToUser(d.assignCustomerUniqueId, ConsolePush("session.new", d.SimpleInfoLocked(d.assignCustomerUniqueId)));
}

void Manager::SessionUpdate(const DialogPtr& d) {
  Outbox::Scope scope;
  Lock dl(d->mu);
  d->SessionUpdateLocked();
}

void Manager::SessionClose(const DialogPtr& d) {
  Outbox::Scope scope;
  Lock lk(mu_);
  Lock dl(d->mu);
  SessionCloseLocked(*d);
}

void Manager::SessionCloseLocked(Dialog& d) {
  std::string agent = d.AgentUidLocked();
  if (DialogCustomer* c = CustomerLocked(agent)) RemoveReceptionLocked(*c, d.DialogId);
  if (auto it = d.users.find(agent); it != d.users.end()) d.users.erase(it);
  if (agent.empty()) return;  // reaches nobody
  Outbox::ToUser(agent, ConsolePush("session.close", json::ToRaw(d.DialogId)));
}

}  // namespace kiv::dialog
