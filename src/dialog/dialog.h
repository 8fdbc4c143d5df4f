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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/msg.h"
#include "dialog/outbox.h"
#include "dialog/texts.h"
#include "dialog/transcript.h"
#include "util/json.h"
#include "util/status.h"
#include "util/thread_annotations.h"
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
  // Shared by every dialog of the channel (built once when the channels are loaded); null: none.
  std::shared_ptr<const Texts> texts;
  std::shared_ptr<const std::vector<std::string>> Candidates;  // the channel's agents
};

// What a chat message from a connection asks of the dialog before it is sent ("dialog.msg").
enum class MsgCheck : uint8_t {
  Ok,
  Duplicate,       // the same text as the latest dialog message, from the same sender
  TranscriptFull,  // a visitor's message while the transcript is at its limit
};
struct MsgAdmission {
  MsgCheck check = MsgCheck::Ok;
  bool assign = false;  // the dialog goes to an agent before the message is sent
};

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  explicit Dialog(DialogSeed seed);
  ~Dialog();

  // ---- fixed at creation ----
  // Ten thousand live dialogs hold one copy of what is the same in all: the channel's texts and
  // agent list are shared, and the sid and visitor id are the session parameters' own.
  const SessionParams Params;
  const std::string& Sid = Params.Sid;
  const std::string& VisitorId = Params.VisitorId;
  const std::string DialogId;
  const uint64_t ChannelId;
  const int Priority;
  const ConnPtr StartUser;
  const std::string VisitorUid;  // the visitor connection's unique id
 private:
  const std::shared_ptr<const Texts> texts_;
  const std::shared_ptr<const std::vector<std::string>> candidates_;
 public:
  const Texts& texts;
  const std::vector<std::string>& AssignCustomerUidList;
  const std::string SessionKey;

  const std::string& GetDialogId() const { return DialogId; }
  const std::string& GetSessionCacheKey() const { return SessionKey; }

  // ---- registration and removal (the manager's) ----
  // Fresh reception state with the dialog's robot, when it enters the manager's list.
  void Open(std::shared_ptr<Robot> robot) EXCLUDES(mu);
  // Forgets the transcript and the read counters of a removed dialog; returns its robot to stop.
  std::shared_ptr<Robot> Close() EXCLUDES(mu);
  bool IsNewSession() const EXCLUDES(mu);

  // ---- session clock (the session key's time to live) ----
  std::string GetSessionId() EXCLUDES(mu);
  std::string SessionIdNow() const EXCLUDES(mu);  // without creating one
  bool SessionIdIs(std::string_view id) const EXCLUDES(mu);  // SessionIdNow() == id, without a copy
  Status SetSessionTTL(Duration d);
  // The session's remaining time: zero or less once it has ended (key gone, or the visitor's heartbeat
  // stopped); nullopt when the key store could not answer, which is no expiry: callers keep the
  // dialog and ask again at their next tick; nullopt too while the session is not made yet (its key
  // not written).
  std::optional<Duration> GetSessionTTL() const;
  // GetSessionTTL's answer when it needs no key store (not started, heartbeat stopped); nullopt
  // when the key's time to live tells.
  std::optional<std::optional<Duration>> SessionTTLWithoutStore() const;
  // Asynchronous, and at most once per ExtendEvery(SessionExpire): the key's expiry then lags the
  // latest message by less than that interval (a busy dialog sent one extension per message).
  void ExtendSessionTTL();
  void DelSessionKey();

  // ---- messages ----
  void SendMsg(Msg m) EXCLUDES(mu);
  void SendMsgToUser(const Msg& m, bool onlySendToCustomer) EXCLUDES(mu);
  void SendOpMsg() EXCLUDES(mu);
  void SendDialogTimeMsg() EXCLUDES(mu);
  void Interactivity(std::string_view event, const Msg* m, json::H payload) EXCLUDES(mu);
  // Checks a chat message of `uid` and decides whether the dialog is first assigned to an agent (a
  // dialog of an agent-first channel that its visitor wrote in before is assigned anew, forced).
  MsgAdmission AdmitChatMsg(const std::string& uid, const std::string& content, int64_t maxTranscriptBytes)
      EXCLUDES(mu);
  // Sends a chat message unless it fails the same checks now: two identical messages sent at once
  // must not both pass.
  MsgCheck SendChatMsg(Msg m, int64_t maxTranscriptBytes) EXCLUDES(mu);
  // True when `uid` is the visitor and the transcript is at its limit.
  bool TranscriptFullFor(const std::string& uid, int64_t maxTranscriptBytes) const EXCLUDES(mu);
  // An answer of the answering service: to a taken dialog only its agents see it, as a suggestion.
  void DeliverAnswer(Msg m) EXCLUDES(mu);

  // ---- the visitor's events ("dialog.event"); an event repeating the previous one does nothing ----
  // "humanCustomer": false when repeated; otherwise the next assignment was asked for by the visitor.
  bool AskForAgent() EXCLUDES(mu);
  void Rate(int64_t score) EXCLUDES(mu);
  void UpdateStartUser(const std::string& businessUid, const std::string& nickname) EXCLUDES(mu);
  // The region reported by the widget, laid over the known one by `overlay`; its error is returned.
  Status UpdateRegion(const std::function<Status(RegionParams&)>& overlay) EXCLUDES(mu);
  // Any other event: reported and kept as an event message (m carries the sender and the parameters).
  void CustomEvent(const std::string& event, Msg m) EXCLUDES(mu);

  // ---- watchers and reception ----
  // How a take stores the dialog's record: before the call returns ("dialog.assume" answers with
  // the record stored), or handed to the record savers (an agent's chat message, which may run on
  // the thread that read it and must not wait there for the relational store).
  enum class TakeSave : uint8_t { Now, Later };
  // False when the dialog was already taken.
  bool SetCustomerUser(const ConnPtr& agent, TakeSave save = TakeSave::Now) EXCLUDES(mu, saveMu);
  // Whether an agent took the dialog (for good: SetCustomerUser then does nothing). Without the
  // lock: asked before every agent message that runs on its reading thread.
  bool Taken() const;
  std::string PrincipalUniqueId() const EXCLUDES(mu);
  // The agent the dialog is assigned to and the one that took it (empty when none).
  std::pair<std::string, std::string> AssignedAndTaker() const EXCLUDES(mu);
  void AddToDialogUserList(const ConnPtr& c) EXCLUDES(mu);
  void RemoveDialogUser(std::string_view uniqueId) EXCLUDES(mu);
  int64_t GetLastReadCounter(const std::string& uniqueId) const EXCLUDES(mu);
  void UpdateLastReadCounter(const std::string& uniqueId) EXCLUDES(mu);
  std::vector<Msg> GetUserSessionMsg(const std::string& uniqueId) EXCLUDES(mu);
  std::optional<Msg> LatestMsg() const EXCLUDES(mu);
  std::optional<Msg> LatestDialogMsg() const EXCLUDES(mu);
  ConnPtr CustomerUserConn() const EXCLUDES(mu);
  std::shared_ptr<Robot> GetRobotPtr() const EXCLUDES(mu);
  json::Raw SimpleInfoFor(const std::string& forUid) const EXCLUDES(mu);  // NewSimpleInfo, wire form

  // ---- records ----
  // The record is drafted under the dialog's lock and stored without it: the dialog's messages do
  // not wait for the relational store. A dialog's saves run one at a time (saveMu), so the second
  // updates the row the first inserted. A failed save is kept and retried (record_spool.h).
  void SaveDialogRecord() EXCLUDES(mu, saveMu);
  // Saves the record when the transcript changed since the last save (the periodic save).
  void SaveDialogRecordIfChanged() EXCLUDES(mu, saveMu);
  // The id of the dialog's stored record (0 before the first save).
  uint64_t RecordId() const EXCLUDES(mu);
  Status UpdateScore(uint8_t score) EXCLUDES(mu);

  // ---- the guard: one tick; false once the dialog has ended ----
  bool GuardTick() EXCLUDES(mu);
  // The same with the session's remaining time read already (SessionTTLs, for many at once).
  bool GuardTick(std::optional<Duration> ttl) EXCLUDES(mu);

  // ===== Locked state. Callers hold `mu` (and the manager's lock first, when they need it). =====
  mutable Mutex mu;
  // Deliveries are queued on the Outbox.
  void SendMsgLocked(Msg m) REQUIRES(mu);
  void SendMsgToUserLocked(const Msg& m, bool onlySendToCustomer) REQUIRES(mu);
  void InteractivityLocked(std::string_view event, const Msg* m, json::H payload) REQUIRES(mu);
  // The same for a message the caller is done with: the report takes over its parts.
  void InteractivityLocked(std::string_view event, Msg&& m) REQUIRES(mu);
  // The agent's "session.update" with the transcript's latest dialog message.
  void SessionUpdateLocked() REQUIRES(mu);
  // Taken before mu, never while holding it.
  mutable Mutex saveMu;
  tables::DialogRecords RecordDraftLocked() const REQUIRES(mu);
  std::string AgentUidLocked() const REQUIRES(mu);  // the taking agent, else the assigned one, else empty
  json::Raw SimpleInfoLocked(const std::string& forUid) const REQUIRES(mu);
  bool TakenLocked() const REQUIRES(mu);

  // Set once by the removal; read without the lock.
  std::atomic<bool> removed{false};

 private:
  // Set once, with customerUser (which is never cleared); read without the lock (Taken).
  std::atomic<bool> taken_{false};

 public:

 private:
  // The manager decides assignments holding its own lock and this one: its assignment code reads
  // and writes the reception fields below directly.
  friend class Manager;

  // Returns the hub's user of `keep` when it is among the watchers (looked up anyway), so that a
  // second frame to it needs no lookup of its own.
  std::shared_ptr<ws::User> DeliverLocked(const SharedBytes& bytes, bool onlySendToCustomer,
                                          std::string_view keep = {}) REQUIRES(mu);
  // SessionUpdateLocked to the agent given, with its hub user when the caller has it. latest: the wire
  // form of the dialog message just stored, when it is the latest one (its sender is already
  // written), taken over; without it the transcript's latest.
  void SessionUpdateLocked(json::Raw* latest, std::string agent, std::shared_ptr<ws::User> agentUser)
      REQUIRES(mu);
  bool DuplicateLocked(const std::string& uid, const std::string& content) const REQUIRES(mu);
  void ReportLocked(std::string_view event, const Msg* m, Msg* give, json::H payload) REQUIRES(mu);
  bool TranscriptFullLocked(const std::string& uid, int64_t maxTranscriptBytes) const REQUIRES(mu);
  // False when `key` repeats the previous event; otherwise it becomes the previous one.
  bool NewEventLocked(const std::string& key) REQUIRES(mu);
  // A save as taken under the lock: the transcript is copied, and encoded after the lock is left.
  struct RecordTake;  // record_take.h
  // The draft of a save (and the save's bookkeeping), taken under the lock.
  RecordTake TakeRecordDraftLocked() REQUIRES(mu, saveMu);
  // Stores a take made under saveMu, then lays what the store returned over the live dialog.
  void StoreDraft(RecordTake take) REQUIRES(saveMu) EXCLUDES(mu);
  // The digest of the columns a full save would change besides the transcript and end time: the
  // rating, and the write-once columns the row still has empty (storedTranscript.columns).
  static size_t ColumnsDigest(const tables::DialogRecords& draft, uint32_t emptyInRow);
  // The take itself: the agent becomes the dialog's taker, announced in the dialog; false when
  // someone took it already.
  bool TakeLocked(const ConnPtr& agent) REQUIRES(mu);
  // The record savers' task of a take handed off: stores the record unless a save since did.
  void SaveHandedOffTake() EXCLUDES(mu, saveMu);

  bool isNewSession GUARDED_BY(mu) = true;
  std::string sessionId GUARDED_BY(mu);
  int64_t msgCounter GUARDED_BY(mu) = 0;
  std::shared_ptr<Robot> robot GUARDED_BY(mu);
  ConnPtr customerUser GUARDED_BY(mu);
  std::map<std::string, ConnPtr, std::less<>> users GUARDED_BY(mu);  // watchers by unique id
  Transcript transcript GUARDED_BY(mu);
  // Apart: most live dialogs never get a region, and the dialog then fits a smaller allocation.
  std::unique_ptr<const RegionParams> region_ GUARDED_BY(mu);
  const RegionParams& VisitorRegionLocked() const REQUIRES(mu);
  std::map<std::string, int64_t, std::less<>> readCounter GUARDED_BY(mu);
  Time createdAt GUARDED_BY(mu){};
  Time lastOpSendAt GUARDED_BY(mu){};
  uint64_t dialogRecordId GUARDED_BY(mu) = 0;
  uint64_t recordUid GUARDED_BY(mu) = 0;  // the visitor's uid found by the last load
  uint8_t score GUARDED_BY(mu) = 5;
  Time lastScoreAt GUARDED_BY(mu){};
  std::vector<DialogAssignLog> assignLogs GUARDED_BY(mu);
  std::string assignCustomerUniqueId GUARDED_BY(mu);
  bool assignFromUser GUARDED_BY(mu) = false;
  bool assignForce GUARDED_BY(mu) = false;
  Time assignAt GUARDED_BY(mu){};
  int64_t waitCount GUARDED_BY(mu) = 0;
  Time receptionAt GUARDED_BY(mu){};
  uint64_t answering GUARDED_BY(mu) = 0;
  std::string lastEventKey GUARDED_BY(mu);
  bool closeTips GUARDED_BY(mu) = false;
  // A take handed to the record savers and not stored yet. Every save drafts under saveMu and then
  // clears it, so whichever save comes first stores the take: nothing stores the dialog without it.
  bool takeUnsaved GUARDED_BY(mu) = false;
  int64_t savedNumber GUARDED_BY(mu) = 0;  // the transcript's last number at the last save
  uint32_t savedRewrites GUARDED_BY(mu) = 0;  // and its Rewrites()
  StoredTranscript storedTranscript GUARDED_BY(saveMu);  // what the last save wrote (record_spool.h)
  uint32_t emptyInRow GUARDED_BY(saveMu) = 0;  // write-once columns the row had empty at the last save
  std::chrono::steady_clock::time_point lastSaveAt GUARDED_BY(mu){};
  // When the session key last got its full time to live (steady clock ticks); 0 when the next
  // message must extend it (never extended, shortened, deleted, or the last extension failed).
  std::atomic<int64_t> ttlExtendedAt{0};
};

// How long a session key's time to live may go without a refresh while its dialog is busy: a small
// part of the session's length, so the stored expiry stays that close to "latest message + expiry".
Duration ExtendEvery(Duration sessionExpire);

// GetSessionTTL of every dialog, in the order given, in one key-store round trip.
std::vector<std::optional<Duration>> SessionTTLs(const std::vector<std::shared_ptr<Dialog>>& dialogs);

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
