// The one in-memory owner of the dialog engine on this instance: live dialogs, the reception state
// of the agents, the wait queue and read-only copies of the reference data.
//
// Locking. `mu_` (the manager's lock) guards Customers, HasOnlineCustomer, the wait queue and every
// reception list; it is held for a whole agent refresh and a whole assignment decision. Order:
// mu_ first, then a dialog's lock (Dialog::mu), then leaf locks (listMu_ of the dialog list, the
// hub's). Never take mu_ while holding a dialog's lock. Reference maps are immutable snapshots
// swapped whole through atomic shared pointers; readers take one snapshot and use it throughout.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/round_robin.h"
#include "util/json.h"
#include "util/string_map.h"
#include "util/thread_annotations.h"

namespace kiv::dialog {

// A channel as the engine needs it.
struct ChannelInfo {
  uint64_t ChannelId = 0;
  std::string Sid;
  std::string Name;
  int Priority = PriorityRobot;
  std::string I18nConfig;                // stored JSON text; empty when NULL
  // The texts the engine uses (defaults laid under the stored ones), shared by the channel's
  // dialogs; null when the stored text does not decode.
  std::shared_ptr<const Texts> texts;
  std::shared_ptr<const std::vector<std::string>> Customers;  // the channel's agents
  json::Raw Json;                        // the channel with icon and agent list, wire form
};
using ChannelsMap = std::unordered_map<std::string, ChannelInfo>;

class Manager {
 public:
  // The manager; the first call creates it (loads the reference data, attaches the topic handlers,
  // starts the services). Concurrent first calls wait for that creation.
  static Manager& Get();
  // The manager when it exists, else nullptr (does not create it).
  static Manager* IfCreated();

  DialogPtr GetDialogInfo(std::string_view dialogId) const EXCLUDES(listMu_);
  size_t SessionCount() const;
  std::vector<DialogPtr> Dialogs() const;
  bool HasOnlineCustomer() const EXCLUDES(mu_);
  std::shared_ptr<const ChannelsMap> Channels() const { return channels_.load(); }

  // ---- reference data and agents ----
  void CustomerUpdateHandle();
  void ChannelsDataUpdateHandle();
  void RobotsDataUpdateHandle();
  void ScriptsDataUpdateHandle();
  void ScriptsMsgsDataUpdateHandle();
  void CleanWaitQueue(std::string_view uniqueId);

  // ---- registration, assignment, removal ----
  std::pair<DialogPtr, bool> AddToManager(DialogPtr d);
  void RemoveDialog(const DialogPtr& d);
  // Forgets a dialog whose start failed before it had a session (see the definition).
  void DiscardUnstarted(const DialogPtr& d);
  void AssignToCustomer(const DialogPtr& d);
  std::vector<json::Raw> GetSessionList(const std::string& uniqueId);
  void SessionAdd(const DialogPtr& d);
  void SessionUpdate(const DialogPtr& d);
  void SessionClose(const DialogPtr& d);

  // Topic handlers (public for the dispatcher's callbacks).
  void OnCustomerLogin(const ConnPtr& c);
  void OnStatusChange(const ConnPtr& c);
  void OnClientDisconnect(const ConnPtr& c);

  // Orderly stop: saves every live dialog's record.
  void SaveAll();

  // Tests and benchmarks: counts of the wait queue and the agent table.
  size_t WaitQueueSize() const;
  std::vector<std::string> WaitQueueIds() const;

  // Schedules fn on the worker pool after `after`.
  void After(Duration after, std::function<void()> fn);
  void StartGuard(const DialogPtr& d);
  // One tick of each guard that fell due together: their sessions' remaining times read at once.
  void GuardTicks(std::vector<std::weak_ptr<Dialog>> due);

  ~Manager();

 private:
  Manager();
  void Init();
  void AssignLocked(const DialogPtr& d, bool fromQueue) REQUIRES(mu_);
  // Appends to the wait queue unless d's visitor already waits.
  void AddToWaitQueueLocked(const DialogPtr& d) REQUIRES(mu_);
  // The pushes of a new assignment, queued on the Outbox.
  void SessionAddLocked(Dialog& d) REQUIRES(d.mu);
  // d leaves its agent's reception list; the agent's console is told.
  void SessionCloseLocked(Dialog& d) REQUIRES(mu_, d.mu);
  void RetryWaitQueueLocked() REQUIRES(mu_);
  // After `after`, saves the live dialogs whose transcript changed; then again every
  // limits.recordSaveEvery.
  void SaveSweep(Duration after);
  void CustomerUpdateLocked() REQUIRES(mu_);
  void CleanWaitQueueLocked(std::string_view uniqueId) REQUIRES(mu_);
  // Queues d with its waiting tip (d->mu not held).
  void QueueWithTipLocked(const DialogPtr& d) REQUIRES(mu_);
  DialogCustomer* CustomerLocked(std::string_view uid) REQUIRES(mu_);
  void AddReceptionLocked(DialogCustomer& c, const DialogPtr& d) REQUIRES(mu_);
  void RemoveReceptionLocked(DialogCustomer& c, std::string_view dialogId) REQUIRES(mu_);
  bool RemoveFromList(const std::string& id, const Dialog* expect);
  void AttachPushService();
  void ChannelService();
  void OnAnswer(const std::string& payload);
  void Sweep();

  // the dialog list: a leaf lock
  mutable SharedMutex listMu_;
  StringMap<DialogPtr> list_ GUARDED_BY(listMu_);

  mutable Mutex mu_;  // the manager's lock
  std::map<std::string, std::unique_ptr<DialogCustomer>, std::less<>> customers_ GUARDED_BY(mu_);
  bool hasOnlineCustomer_ GUARDED_BY(mu_) = false;
  std::deque<DialogPtr> waitQueue_ GUARDED_BY(mu_);

  std::atomic<std::shared_ptr<const ChannelsMap>> channels_;

  // The timer thread and the answers subscription.
  struct Services;
  std::unique_ptr<Services> services_;
};

// Shortcut.
inline Manager& GetManager() { return Manager::Get(); }

}  // namespace kiv::dialog
