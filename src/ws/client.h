#pragma once
// One WebSocket connection as the rest of the system sees it: who is connected, from where, since
// when, and how to send to it. The transport (Beast) lives in endpoint.cpp behind the virtual hooks.
#include <any>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/rate_gate.h"
#include "util/types.h"
#include "protocol/envelope.h"
#include "util/json.h"
#include "util/status.h"
#include "ws/user.h"
#include "ws/write_side.h"

namespace kiv::ws {

class User;

inline Bytes MakeBytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The bytes of an Action envelope; null when the data could not be encoded (logged by the encoder).
template <class T>
Bytes ActionBytes(std::string_view action, int code, std::string_view msg, const T& data) {
  std::string out;
  if (!protocol::AppendAction(out, action, code, msg, data)) return nullptr;
  return MakeBytes(std::move(out));
}
inline Bytes ActionBytes(std::string_view action, int code, std::string_view msg) {
  std::string out;
  protocol::AppendAction(out, action, code, msg);
  return MakeBytes(std::move(out));
}

// How a connection got bound to its user: the agent gate admits only agent logins.
enum class Binding : uint8_t { None, Visitor, Agent, Stats };


// The JSON form of a connection.
struct ClientView {
  std::optional<UserView> User;
  std::string AppId, GroupId, UniqueId, Nickname;
  bool IsLogin = false;
  std::string ForceDialogId, IpAddress, IpLocation, IpHost;
  int64_t IpPort = 0;
  std::vector<std::string> Roles;
  Time ConnectionTime, LastRequestTime, LastHeartbeatTime;
  KIV_FIELDS(ClientView,
             KIV_FIELD(User, "user", kiv::json::OmitEmpty),
             KIV_FIELD(AppId, "appId"),
             KIV_FIELD(GroupId, "groupId"),
             KIV_FIELD(UniqueId, "uniqueId"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(IsLogin, "isLogin"),
             KIV_FIELD(ForceDialogId, "forceDialogId"),
             KIV_FIELD(IpAddress, "ipAddress"),
             KIV_FIELD(IpLocation, "ipLocation"),
             KIV_FIELD(IpHost, "ipHost"),
             KIV_FIELD(IpPort, "ipPort"),
             KIV_FIELD(Roles, "roles", kiv::json::OmitEmpty),
             KIV_FIELD(ConnectionTime, "connectionTime"),
             KIV_FIELD(LastRequestTime, "lastRequestTime"),
             KIV_FIELD(LastHeartbeatTime, "lastHeartbeatTime"))
};

// Per-connection log lines (Client::Log) are on; load benchmarks turn them off to measure the rest.
std::atomic<bool>& MessageLogging();

class Client : public std::enable_shared_from_this<Client>, protected WriteSide::Transport {
 public:
  Client(std::string ipAddress, std::string ipHost, uint16_t ipPort);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- identity (set by the hub when bound) ----
  std::string AppId() const;
  std::string GroupId() const;
  std::string UniqueId() const;
  std::string GetUniqueId() const { return UniqueId(); }
  uint64_t GetUintUniqueId() const;  // 0 when the id is not a number
  std::string Nickname() const;
  std::vector<std::string> Roles() const;
  bool HasRole(std::string_view role) const;
  bool InGroup(std::string_view groupId) const;
  std::string Token() const;
  bool IsLogin() const { return isLogin_.load(std::memory_order_acquire); }
  Binding BindingKind() const { return binding_.load(std::memory_order_acquire); }
  std::shared_ptr<User> GetUser() const;

  void SetGroupId(std::string v);
  void SetNickname(std::string v);
  void SetRoles(std::vector<std::string> v);

  // ---- per-connection state other areas keep here ----
  std::string ForceDialogId() const;
  bool ForceDialogIs(std::string_view dialogId) const;  // without a copy (every delivery asks)
  void SetForceDialogId(std::string v);
  std::string IpLocation() const;
  void SetIpLocation(std::string v);
  const std::string& IpAddress() const { return ipAddress_; }
  const std::string& IpHost() const { return ipHost_; }
  uint16_t IpPort() const { return ipPort_; }
  std::string GetIp() const;  // "ip:port" of the TCP peer

  bool Disconnecting() const { return disconnecting_.load(std::memory_order_acquire); }
  void SetDisconnecting(bool v) { disconnecting_.store(v, std::memory_order_release); }
  bool Validated() const { return validated_.load(std::memory_order_acquire); }
  void SetValidated(bool v) { validated_.store(v, std::memory_order_release); }
  Time ValidExpiry() const;
  void SetValidExpiry(Time t);
  std::any ValidCacheData() const;
  void SetValidCacheData(std::any v);
  std::string AuthCode() const;
  void SetAuthCode(std::string v);
  // The dialog the dialog engine found last for this connection's requests, looked at first the
  // next time. Held weakly: the connection never keeps it alive.
  std::shared_ptr<void> DialogMemo() const;
  void SetDialogMemo(const std::shared_ptr<void>& v);
  // The connection's one running request of a solo action (see Route): false when one runs already.
  bool TryBeginSolo() { return !solo_.exchange(true, std::memory_order_acq_rel); }
  void EndSolo() { solo_.store(false, std::memory_order_release); }
  // Answers a request with the system's rate-limit answer ("sys.requestLimit", encoded once). A
  // connection refused kRefusalsBeforePause times in a row, with nothing it asked for done in
  // between, is flooding (it re-sends at once after each refusal): nothing more is read from it
  // for kFloodPause (logged once per pause), so it costs no reads, refusals or writes meanwhile.
  // Closing it instead would only have it reconnect, which costs more than the refusals.
  static constexpr int kRefusalsBeforePause = 200;
  static constexpr std::chrono::milliseconds kFloodPause{1000};
  void RefuseForRate();
  // How long the reader still waits before it reads the next frame (zero: at once).
  bool EverPaused() const { return pauseUntilNs_.load(std::memory_order_relaxed) != 0; }
  std::chrono::nanoseconds ReadPause(std::chrono::steady_clock::time_point now) const {
    return std::max(std::chrono::nanoseconds(pauseUntilNs_.load(std::memory_order_relaxed) -
                                             now.time_since_epoch().count()),
                    std::chrono::nanoseconds(0));
  }
  // A request of the connection was done: the refusals in a row start again from zero.
  void ClearRefusals() {
    if (refusedInRow_.load(std::memory_order_relaxed) != 0) refusedInRow_.store(0, std::memory_order_relaxed);
  }

  Time ConnectionTime() const { return connectionTime_; }
  Time LastRequestTime() const { return FromNs(lastRequestNs_.load(std::memory_order_relaxed)); }
  Time LastHeartbeatTime() const { return FromNs(lastHeartbeatNs_.load(std::memory_order_relaxed)); }
  // Takes a request slot: one per 6 microseconds on average with a burst of 64, measured as a rate
  // (frames that the network delivered together pass); false for a client that really sends faster.
  bool TakeRequestSlot(Time now);
  static constexpr int64_t kRequestIntervalNs = 6000;
  static constexpr int64_t kRequestBurst = 64;
  // An upload of this connection within `perMinute` per minute (a whole minute's worth at once).
  bool TakeUploadSlot(Time now, int64_t perMinute);

  // Runs the connection's requests one after another, in the order they arrived, as tasks posted
  // with `post` (the worker pool): a fast typist's messages never overtake each other.
  void RunInOrder(std::function<void()> task, const std::function<void(std::function<void()>)>& post);
  // Runs the task right here when none of the connection's requests runs or waits (then it keeps
  // their order as well); false, with the task untouched, otherwise. Requests that arrive meanwhile
  // go to `post` after it, in order.
  // It runs marked as a thread that must not wait (NoWaitScope).
  bool RunNowIfIdle(std::function<void()>& task, const std::function<void(std::function<void()>)>& post);
  // Called by a task that RunNowIfIdle runs, when it finds it would have to wait: once it returns,
  // the task object is put back ahead of the requests that arrived meanwhile and runs again through
  // `post`. False (nothing arranged) on any other thread or task.
  static bool RunAgainOnPost();
  void SetLastHeartbeatTime(Time t);
  void InitHeartbeatIfUnset(Time t);
  // Now, on the connection and on its user.
  void UpdateLastHeartbeatTime();

  ClientView View() const;
  // The JSON text of View(). Every chat message carries its sender's form (600-900 bytes of a dozen
  // escaped fields), so the text is kept between calls with only its three times written anew: it
  // is laid out again when a field of the connection or of its user changed.
  // keep: lay the text out to be kept when it is not (a chat message's sender); otherwise a kept
  // text is used but none is made (an agent's first notice of a dialog costs no kilobyte).
  void AppendViewJson(std::string& out, bool keep = true) const;

  // ---- sending ----
  // Sends one message: to an idle connection the caller writes it at once (a non-blocking write),
  // otherwise it is queued for the connection's writer. When 32 are already waiting the message waits
  // in line for room; a connection whose oldest waiting message has waited longer than the send-queue
  // wait setting is dropped. Never blocks the caller, so no connection can hold another, the hub or a
  // group delivery.
  void SendMsg(Bytes bytes);  // null bytes (a failed encoding) send nothing
  void SendMsg(std::string bytes) { SendMsg(MakeBytes(std::move(bytes))); }
  // Several messages in this order, written together when the connection is idle.
  void SendMsgs(std::vector<Bytes> messages);
  template <class T>
  void SendActionData(int code, std::string_view action, std::string_view msg, const T& data) {
    SendMsg(ActionBytes(action, code, msg, data));
  }
  void SendActionData(int code, std::string_view action, std::string_view msg) {
    SendMsg(ActionBytes(action, code, msg));
  }
  void SendTo(std::string_view uniqueId, Bytes bytes);
  void SendToMine(Bytes bytes);
  void SendToApp(std::string_view uniqueId, std::string_view appId, Bytes bytes);
  void SendToGroup(std::string_view groupId, Bytes bytes);
  void Broadcast(Bytes bytes);
  // Writes one text frame ahead of the queue (still never interleaved with other frames); waits for
  // the write and reports whether it succeeded.
  bool SendToConn(std::string_view bytes);

  bool IsOnline(std::string_view uniqueId) const;
  bool AppIsOnline(std::string_view uniqueId, std::string_view appId) const;
  std::shared_ptr<Client> GetAppConn(std::string_view uniqueId, std::string_view appId) const;
  // Binds this connection unless another one holds the pair ("该账号已登录").
  Status SetAppOnline(std::string_view uniqueId, std::string_view appId, std::string_view token, Binding kind);
  // Binds this connection, replacing any other that holds the pair.
  Status ForceSetAppOnline(std::string_view uniqueId, std::string_view appId, std::string_view token,
                           Binding kind);

  // Closes the send queue (once): later messages are dropped and the connection handed for removal.
  void CloseSendChan();
  bool SendChanClosed() const;
  // Closes the network connection after flushing what is already queued (bounded by the send wait).
  virtual void CloseConn() = 0;

  // One info line about this connection; longer than 300 bytes is cut and ends with "...".
  void Log(std::string_view msg, std::string_view mark) const;

  // ---- used by the hub ----
  void Bind(std::string_view uniqueId, std::string_view appId, std::string_view token, Binding kind,
            std::shared_ptr<User> user);
  size_t Queued() const;

 protected:
  // The write side (write_side.h): the send queue and who writes to the network now. The transport
  // overrides the hooks below and drives the writer through Writes().
  using SendNow = WriteSide::SendNow;
  WriteSide& Writes() { return writes_; }
  const WriteSide& Writes() const { return writes_; }
  // Called by a sender that holds the writer side with an empty queue, without locks held; must
  // never block. The messages go out in this order. The default writes nothing.
  SendNow TrySendNow(std::span<const Bytes>) override { return SendNow::NotSent; }
  // Called without locks held.
  void Kick() override = 0;           // the writer side is handed to the transport's writer
  void SenderWaiting() override = 0;  // the queue is full and a message waits for room
  virtual bool WriteDirect(std::string_view bytes) = 0;

  static Time FromNs(int64_t ns) { return ns == 0 ? Time{} : Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }
  static int64_t ToNs(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

 private:
  void Send(std::span<Bytes> messages);

  mutable std::mutex mu_;  // identity and state fields below
  uint64_t viewVersion_ = 0;  // under mu_: counts changes of the fields View() shows
  std::string appId_, groupId_, uniqueId_, nickname_, token_, forceDialogId_, ipLocation_, authCode_;
  std::vector<std::string> roles_;
  std::shared_ptr<User> user_;
  Time validExpiry_{};
  std::any validCache_;

  const std::string ipAddress_, ipHost_;
  const uint16_t ipPort_;
  const Time connectionTime_;
  const std::string peer_;
  std::atomic<int64_t> lastRequestNs_{0}, lastHeartbeatNs_{0};
  std::atomic<int> refusedInRow_{0};
  std::atomic<int64_t> pauseUntilNs_{0};  // steady clock
  RateGate requestGate_, uploadGate_;

  void DrainRequests(const std::function<void(std::function<void()>)>& post);
  mutable std::mutex rmu_;  // the requests waiting for this connection's running one (and memo_, viewText_)
  std::vector<std::function<void()>> requests_;
  bool requestRunning_ = false;
  std::atomic<bool> isLogin_{false}, disconnecting_{false}, validated_{false}, solo_{false};
  std::atomic<Binding> binding_{Binding::None};

  // AppendViewJson's text, split where the times go: [0, userTimeAt) the user's start up to its
  // "LastHeartbeatTime" value, [userTimeAt, size) the rest up to "lastRequestTime" (userTimeAt is
  // npos without a user). Valid for the versions it was laid out at.
  struct ViewText {
    std::string text;
    size_t userTimeAt = std::string::npos;
    uint64_t version = 0, userVersion = 0;
    const User* user = nullptr;
  };
  // The dialog memo and the kept view text, under rmu_ (a leaf lock this connection's requests
  // take anyway) rather than mu_, which other threads take for the identity. The text is made on
  // first use: most connections never send a chat message, and ten thousand connections count.
  std::weak_ptr<void> memo_;
  mutable std::unique_ptr<ViewText> viewText_;

  WriteSide writes_{*this};
};

}  // namespace kiv::ws
