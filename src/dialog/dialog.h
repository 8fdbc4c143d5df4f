// One conversation between a visitor of a channel and the service side, on this instance.
//
// Locking. Each dialog has one lock, `mu`, guarding every field marked GUARDED_BY(mu). When the
// manager's lock is needed as well it is taken first: Manager::mu_ -> Dialog::mu -> (leaf locks:
// the manager's dialog list, the hub's own locks). A dialog's lock is never held while taking the
// manager's lock or another dialog's lock. Nothing is sent to a connection while a lock is held:
// deliveries, push reports and removals go through the Outbox and run after the locks are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialog/msg.h"
#include "dialog/outbox.h"
#include "dialog/texts.h"
#include "dialog/transcript.h"
#include "util/json.h"
#include "util/status.h"
#include "util/types.h"

namespace kiv::ws {
class Client;
}
namespace kiv::tables {
struct DialogRecords;
}

namespace kiv::dialog {

class Robot;
class Manager;
using ConnPtr = std::shared_ptr<ws::Client>;

inline constexpr int PriorityRobot = 1;
inline constexpr int PriorityCustomer = 2;
inline constexpr std::string_view AssignMarker = "AssignToCustomer";

// What a dialog is made from (the channel and the session start).
struct DialogSeed {
  std::string Sid, VisitorId;
  uint64_t ChannelId = 0;
  int Priority = PriorityRobot;
  ConnPtr StartUser;
  SessionParams Params;
  Texts texts;
  std::vector<std::string> Candidates;  // the channel's agents
};

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  explicit Dialog(DialogSeed seed);
  ~Dialog();

  // ---- fixed at creation ----
  const std::string Sid, VisitorId, DialogId;
  const uint64_t ChannelId;
  const int Priority;
  const ConnPtr StartUser;
  const std::string VisitorUid;  // the visitor connection's unique id
  const SessionParams Params;
  const Texts texts;
  const std::vector<std::string> AssignCustomerUidList;
  const std::string SessionKey;

  const std::string& GetDialogId() const { return DialogId; }
  const std::string& GetSessionCacheKey() const { return SessionKey; }

  // ---- session clock (the session key's time to live) ----
  std::string GetSessionId();
  std::string SessionIdNow() const;  // without creating one
  Status SetSessionTTL(Duration d);
  // The session's remaining time: zero or less once it has ended (key gone, or the visitor's heartbeat
  // stopped); nullopt when the key store could not answer, which is no expiry: callers keep the
  // dialog and ask again at their next tick.
  std::optional<Duration> GetSessionTTL() const;
  void ExtendSessionTTL();  // asynchronous; the key store batches concurrent extensions
  void DelSessionKey();

  // ---- messages ----
  void SendMsg(Msg m);
  void SendMsgToUser(const Msg& m, bool onlySendToCustomer);
  void SendOpMsg();
  void SendDialogTimeMsg();
  void Interactivity(std::string_view event, const Msg* m, json::H payload);

  // ---- watchers and reception ----
  bool SetCustomerUser(const ConnPtr& agent);
  std::string PrincipalUniqueId() const;
  void AddToDialogUserList(const ConnPtr& c);
  void RemoveDialogUser(std::string_view uniqueId);
  int64_t GetLastReadCounter(const std::string& uniqueId) const;
  void UpdateLastReadCounter(const std::string& uniqueId);
  std::vector<Msg> GetUserSessionMsg(const std::string& uniqueId);
  std::optional<Msg> LatestMsg() const;
  std::optional<Msg> LatestDialogMsg() const;
  ConnPtr CustomerUserConn() const;
  std::shared_ptr<Robot> GetRobotPtr() const;

  // ---- records ----
  void SaveDialogRecord();
  // Saves the record when the transcript changed since the last save (the periodic save).
  void SaveDialogRecordIfChanged();
  Status UpdateScore(uint8_t score);

  // ---- the guard: one tick; false once the dialog has ended ----
  bool GuardTick();

  // ===== Locked state. Callers hold `mu` (and the manager's lock first, when they need it). =====
  mutable std::mutex mu;
  // The caller holds mu. Deliveries are queued on the Outbox.
  void SendMsgLocked(Msg m);
  void SendMsgToUserLocked(const Msg& m, bool onlySendToCustomer);
  void InteractivityLocked(std::string_view event, const Msg* m, json::H payload);
  // latest: the dialog message just stored, when it is the latest one (its sender is already written).
  void SessionUpdateLocked(const Msg* latest = nullptr);
  void SaveDialogRecordLocked();  // a failed save is kept and retried (record_spool.h)
  tables::DialogRecords RecordDraftLocked() const;
  std::string AgentUidLocked() const;  // the taking agent, else the assigned one, else empty
  json::Raw SimpleInfoLocked(const std::string& forUid) const;  // NewSimpleInfo, wire form
  bool TakenLocked() const;

  bool isNewSession = true;              // GUARDED_BY(mu)
  std::string sessionId;                 // GUARDED_BY(mu)
  int64_t msgCounter = 0;                // GUARDED_BY(mu)
  std::shared_ptr<Robot> robot;          // GUARDED_BY(mu)
  ConnPtr customerUser;                  // GUARDED_BY(mu)
  std::map<std::string, ConnPtr, std::less<>> users;     // GUARDED_BY(mu) watchers by unique id
  Transcript transcript;                 // GUARDED_BY(mu)
  RegionParams visitorRegion;            // GUARDED_BY(mu)
  std::map<std::string, int64_t, std::less<>> readCounter;  // GUARDED_BY(mu)
  Time createdAt{};                      // GUARDED_BY(mu)
  Time lastOpSendAt{};                   // GUARDED_BY(mu)
  uint64_t dialogRecordId = 0;           // GUARDED_BY(mu)
  uint64_t recordUid = 0;                // GUARDED_BY(mu) the visitor's uid found by the last load
  uint8_t score = 5;                     // GUARDED_BY(mu)
  Time lastScoreAt{};                    // GUARDED_BY(mu)
  std::vector<DialogAssignLog> assignLogs;  // GUARDED_BY(mu)
  std::string assignCustomerUniqueId;    // GUARDED_BY(mu)
  bool assignFromUser = false;           // GUARDED_BY(mu)
  bool assignForce = false;              // GUARDED_BY(mu)
  Time assignAt{};                       // GUARDED_BY(mu)
  int64_t waitCount = 0;                 // GUARDED_BY(mu)
  Time receptionAt{};                    // GUARDED_BY(mu)
  uint64_t answering = 0;                // GUARDED_BY(mu)
  std::string lastEventKey;              // GUARDED_BY(mu)
  bool closeTips = false;                // GUARDED_BY(mu)
  int64_t savedNumber = 0;               // GUARDED_BY(mu) the transcript's last number at the last save
  std::chrono::steady_clock::time_point lastSaveAt{};  // GUARDED_BY(mu)

  // Set once by the removal; read without the lock.
  std::atomic<bool> removed{false};

 private:
  void DeliverLocked(const SharedBytes& bytes, bool onlySendToCustomer);
};

// The connection's JSON form.
json::Raw ConnJson(const ws::Client& c);
// The encoded "dialog.msg" push of m.
SharedBytes EncodeMsgPush(const Msg& m);

using DialogPtr = std::shared_ptr<Dialog>;

}  // namespace kiv::dialog

namespace kiv::dialog {

// Creates the dialog of a visitor of a channel, or finds the live one with the same id (whose
// parameters then stay as they are).
Result<DialogPtr> NewDialog(const std::string& sid, const std::string& visitorId, const std::string& view,
                            uint64_t uid, const std::string& businessUid, const ConnPtr& visitor);

}  // namespace kiv::dialog
