#include "dialog/dialog.h"
#include "dialog/record_take.h"

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "dialog/manager.h"
#include "dialog/robot.h"
#include "dialog/settings.h"
#include "dialog/store.h"
#include "model/channels/ui.h"
#include "protocol/envelope.h"
#include "push/service.h"
#include "tables/records.h"
#include "storage/kv/keystore.h"
#include "util/log.h"
#include "util/random.h"
#include "util/worker_pool.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace kiv::dialog {

using std::chrono::system_clock;

namespace {

bool IsZero(Time t) { return t == Time{}; }

// "session.update" data; keys in the sorted order of a map.
struct SessionUpdateData {
  std::string_view DialogId;  // encoded only, while the dialog is locked
  int64_t LastReadCounter = 0;
  json::Raw LastMsg;  // the message's wire form; empty: null
  int64_t MsgCounter = 0;
  std::string PrincipalUniqueId;
  RegionParams VisitorRegion;
  KIV_FIELDS(SessionUpdateData,
             KIV_FIELD(DialogId, "dialogId"),
             KIV_FIELD(LastReadCounter, "lastReadCounter"),
             KIV_FIELD(LastMsg, "msg"),
             KIV_FIELD(MsgCounter, "msgCounter"),
             KIV_FIELD(PrincipalUniqueId, "principalUniqueId"),
             KIV_FIELD(VisitorRegion, "visitorRegion"))
};

// The summary of a dialog for an agent's console.
struct SimpleInfo {
  std::string Sid;
  json::Raw StartUser;
  bool IsNewSession = false;
  SessionParams Params;
  RegionParams VisitorRegion;
  std::string VisitorId, DialogId, SessionId, View;
  int64_t MsgCounter = 0;
  json::Raw ChannelInfo;
  int64_t LastReadCounter = 0;
  std::optional<Msg> LastMsg;
  std::optional<Time> Ban;
  std::string PrincipalUniqueId;
  int64_t CreatedAt = 0;
  KIV_FIELDS(SimpleInfo,
             KIV_FIELD(Sid, "sid"),
             KIV_FIELD(StartUser, "startUser"),
             KIV_FIELD(IsNewSession, "isNewSession"),
             KIV_FIELD(Params, "sessionParams"),
             KIV_FIELD(VisitorRegion, "visitorRegion"),
             KIV_FIELD(VisitorId, "visitorId"),
             KIV_FIELD(DialogId, "dialogId"),
             KIV_FIELD(SessionId, "sessionId"),
             KIV_FIELD(View, "view"),
             KIV_FIELD(MsgCounter, "msgCounter"),
             KIV_FIELD(ChannelInfo, "channelInfo"),
             KIV_FIELD(LastReadCounter, "lastReadCounter"),
             KIV_FIELD(LastMsg, "lastMsg"),
             KIV_FIELD(Ban, "ban", json::OmitEmpty),
             KIV_FIELD(PrincipalUniqueId, "principalUniqueId"),
             KIV_FIELD(CreatedAt, "createdAt"))
};

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json::Raw ConnJson(const ws::Client& c) { return json::ToRaw(c.View()); }

namespace {
// A message's sender. A chat message's sender keeps its text between messages
// (Client::AppendViewJson); the transcript's messages use it when kept.
json::Raw SenderJson(const ws::Client& c, bool keep) {
  json::Raw r;
  c.AppendViewJson(r.text, keep);
  return r;
}
json::Raw RenderSender(const void* p) { return SenderJson(*static_cast<const ws::Client*>(p), false); }
const bool kRenderSet = (Transcript::SetSenderRender(RenderSender), true);
}  // namespace

SharedBytes EncodeMsgPush(const Msg& m) {
  return std::make_shared<const std::string>(protocol::MakeMsg(0, "dialog.msg", "", m));
}

namespace {
// The session parameters carry the dialog's sid and visitor id (the seed's, which a session start
// gives both ways alike).
SessionParams ParamsOf(DialogSeed& seed) {
  SessionParams p = std::move(seed.Params);
  p.Sid = std::move(seed.Sid);
  p.VisitorId = std::move(seed.VisitorId);
  return p;
}
const auto kNoTexts = std::make_shared<const Texts>();
const auto kNoCandidates = std::make_shared<const std::vector<std::string>>();
}  // namespace

Dialog::Dialog(DialogSeed seed)
    : Params(ParamsOf(seed)),
      DialogId(Sid + "." + VisitorId),
      ChannelId(seed.ChannelId),
      Priority(seed.Priority),
      StartUser(std::move(seed.StartUser)),
      VisitorUid(StartUser ? StartUser->UniqueId() : std::string()),
      texts_(seed.texts ? std::move(seed.texts) : kNoTexts),
      candidates_(seed.Candidates ? std::move(seed.Candidates) : kNoCandidates),
      texts(*texts_),
      AssignCustomerUidList(*candidates_),
      SessionKey(CacheKey(DialogId)) {}

Dialog::~Dialog() = default;

const RegionParams& Dialog::VisitorRegionLocked() const {
  static const RegionParams kNone;
  return region_ ? *region_ : kNone;
}

// ---- registration and removal ---------------------------------------------------------------

void Dialog::Open(std::shared_ptr<Robot> r) {
  Lock lk(mu);
  readCounter.clear();
  users.clear();
  if (StartUser) users[VisitorUid] = StartUser;
  robot = std::move(r);
  createdAt = system_clock::now();
  closeTips = false;
  score = 5;
}

std::shared_ptr<Robot> Dialog::Close() {
  Lock lk(mu);
  transcript.Clear();
  readCounter.clear();
  return robot;
}

bool Dialog::IsNewSession() const {
  Lock lk(mu);
  return isNewSession;
}

// ---- session clock --------------------------------------------------------------------------

namespace {
// Held while a dialog's session is made, taken before the dialog's lock. Shared by stripes, not
// one per dialog: sessions are made once, ten thousand live dialogs need not carry a lock for it.
// The address is mixed first: dialogs lie a fixed size apart, and its low bits alone put the starts
// that run together on a few stripes (session starts with MariaDB + Redis fell by a fifth).
Mutex& SessionMaking(const Dialog* d) {
  static Mutex stripes[256];
  return stripes[(uint64_t(reinterpret_cast<uintptr_t>(d)) * 0x9E3779B97F4A7C15ull) >> 56];
}
}  // namespace

std::string Dialog::SessionIdNow() const {
  Lock lk(mu);
  return sessionId;
}

bool Dialog::SessionIdIs(std::string_view id) const {
  Lock lk(mu);
  return sessionId == id;
}

std::string Dialog::GetSessionId() {
  {
    Lock lk(mu);
    if (!sessionId.empty()) {
      isNewSession = false;
      return sessionId;
    }
  }
  // Made by one caller at a time, and without the dialog's lock: its messages (read on the threads
  // that must not wait) check the session under that lock, while this waits for the key store
  // (and, for a dialog live before a restart, the relational store).
  Lock making(SessionMaking(this));
  {
    Lock lk(mu);
    if (!sessionId.empty()) {
      isNewSession = false;
      return sessionId;
    }
  }
  auto& ks = KeyStore();
  auto got = ks.Get(SessionKey);
  if (got.ok() && got.value) {
    // The dialog was live before (this instance restarted): numbering continues after the stored
    // transcript so the merged record keeps every message.
    const int64_t storedUpTo = LastStoredMsgId(DialogId, *got.value);
    Lock lk(mu);
    isNewSession = false;
    sessionId = *got.value;
    transcript.ContinueAfter(storedUpTo);
    return sessionId;
  }
  std::string id = GetRandomString(8);  // 4 random bytes, 8 hex characters
  Status st = ks.Set(SessionKey, id, CurrentSettings()->SessionExpire);
  if (!st.ok()) {
    log::Error("redis写入会话sessionId失败", {{"error", st.message()}});
    return {};
  }
  ttlExtendedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  Lock lk(mu);
  sessionId = id;
  return sessionId;
}

Status Dialog::SetSessionTTL(Duration d) {
  if (DialogId.empty()) return Status::Error("获取会话信息失败");
  auto r = KeyStore().ExpireAt(SessionKey, system_clock::now() + d);
  // Shortened (or tried to be): the next message gives the full time again.
  ttlExtendedAt.store(0, std::memory_order_relaxed);
  if (!r.ok()) return r.status;
  if (!r.value) return Status::Error("关闭会话失败");
  return Status::Ok();
}

std::optional<std::optional<Duration>> Dialog::SessionTTLWithoutStore() const {
  if (DialogId.empty()) return std::optional<Duration>(Duration{0});
  // Not started yet: the dialog is in the list before "session.start" writes its key, and the
  // sweep, the guard or a reception list reading the missing key meanwhile would end a dialog
  // whose start then answers success (its visitor's new connection closed a moment later).
  if (SessionIdNow().empty()) return std::optional<Duration>();
  auto settings = CurrentSettings();
  // The visitor's current user: after a reconnection the starting connection's user is a stale copy
  // whose heartbeat no longer moves.
  auto u = ws::Hub().GetUser(VisitorUid);
  if (!u && StartUser) u = StartUser->GetUser();
  if (u) {
    Time hb = u->LastHeartbeatTime();
    if (!IsZero(hb) && system_clock::now() - hb > settings->SessionExpire) return std::optional<Duration>(Duration{0});
  }
  return std::nullopt;  // the key store tells
}

std::optional<Duration> Dialog::GetSessionTTL() const {
  if (auto known = SessionTTLWithoutStore()) return *known;
  auto r = KeyStore().TTL(SessionKey);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

std::vector<std::optional<Duration>> SessionTTLs(const std::vector<DialogPtr>& dialogs) {
  std::vector<std::optional<Duration>> out(dialogs.size());
  std::vector<std::string> keys;
  std::vector<size_t> asked;  // index in dialogs of each of keys
  for (size_t i = 0; i < dialogs.size(); ++i) {
    if (auto known = dialogs[i]->SessionTTLWithoutStore()) {
      out[i] = *known;
    } else {
      keys.push_back(dialogs[i]->SessionKey);
      asked.push_back(i);
    }
  }
  if (keys.empty()) return out;
  auto got = KeyStore().TTLMany(keys);
  for (size_t k = 0; k < asked.size() && k < got.size(); ++k) {
    if (got[k].ok()) out[asked[k]] = got[k].value;
  }
  return out;
}

Duration ExtendEvery(Duration sessionExpire) {
  return std::min<Duration>(std::chrono::seconds(1), sessionExpire / 64);
}

void Dialog::ExtendSessionTTL() {
  const Duration expire = CurrentSettings()->SessionExpire;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = ttlExtendedAt.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ExtendEvery(expire)).count();
  if (last != 0 && now - last < every) return;
  // One message of a burst claims the extension; the others see the new stamp and skip it.
  if (!ttlExtendedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  KeyStore().ExpireAsync(SessionKey, expire, [w = weak_from_this(), now](Result<bool>) {
    // Not extended (store unreachable, or the key is gone): the next message tries again.
    if (auto d = w.lock()) {
      int64_t mine = now;
      d->ttlExtendedAt.compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    }
  });
}

void Dialog::DelSessionKey() {
  ttlExtendedAt.store(0, std::memory_order_relaxed);
  auto r = KeyStore().Del(SessionKey);
  if (!r.ok()) log::Errorf("删除会话缓存key失败 {}", r.status.message());
}

// ---- messages -------------------------------------------------------------------------------

void Dialog::SendMsg(Msg m) {
  Outbox::Scope scope;
  Lock lk(mu);
  SendMsgLocked(std::move(m));
}

void Dialog::SendMsgLocked(Msg m) {
  if (m.Type == 0) return;
  if (m.Sender && m.SendClient.empty())
    m.SendClient = SenderJson(*static_cast<const ws::Client*>(m.Sender.get()), m.Type == MsgTypeDialog);
  m.MsgId = transcript.Number();
  if (m.Type == MsgTypeDialog) {
    ++msgCounter;
    ExtendSessionTTL();
  }
  if (m.Type < MsgTypeEvent) {
    bool appended = transcript.Store(m);
    // Encoded once for its "dialog.msg" and its "session.update", which carry the same message.
    json::Raw encoded = json::ToRaw(m);
    const bool update = m.Type == MsgTypeDialog;
    std::string agent = update ? AgentUidLocked() : std::string();
    auto agentUser =
        DeliverLocked(std::make_shared<const std::string>(protocol::MakeMsg(0, "dialog.msg", "", encoded)), false, agent);
    if (update) SessionUpdateLocked(appended ? &encoded : nullptr, std::move(agent), std::move(agentUser));
  }
  if (!m.SenderUid.empty() && m.SenderUid == VisitorUid) {
    const bool taken = customerUser && !customerUser->UniqueId().empty();
    const bool toRobot = !taken && robot;
    if (m.Type == MsgTypeDialog) {
      // A message no robot reads again goes into its report whole (its sender's record alone is
      // about a kilobyte): once per visitor message.
      if (toRobot) InteractivityLocked(push::EventMsg, &m, {});
      else InteractivityLocked(push::EventMsg, std::move(m));
    }
    // Handed over once the dialog's lock is released: the robot's worker needs that lock to answer.
    if (toRobot) Outbox::Later([r = robot, m = std::move(m)] { AddToCustomerMsg(*r, m); });
  }
}

// ---- chat messages and answers ---------------------------------------------------------------

bool Dialog::DuplicateLocked(const std::string& uid, const std::string& content) const {
  const auto* last = transcript.LatestDialog();
  return last && last->Content() == content && transcript.SenderUid(*last) == uid;
}

bool Dialog::TranscriptFullLocked(const std::string& uid, int64_t maxTranscriptBytes) const {
  return uid == VisitorUid && int64_t(transcript.Bytes()) >= maxTranscriptBytes;
}

bool Dialog::TranscriptFullFor(const std::string& uid, int64_t maxTranscriptBytes) const {
  Lock lk(mu);
  return TranscriptFullLocked(uid, maxTranscriptBytes);
}

MsgAdmission Dialog::AdmitChatMsg(const std::string& uid, const std::string& content, int64_t maxTranscriptBytes) {
  Lock lk(mu);
  if (DuplicateLocked(uid, content)) return {MsgCheck::Duplicate, false};
  if (TranscriptFullLocked(uid, maxTranscriptBytes)) return {MsgCheck::TranscriptFull, false};
  bool taken = TakenLocked();
  if (Priority != PriorityCustomer) return {MsgCheck::Ok, !robot && !taken};
  if (!taken && msgCounter > 0) {
    assignForce = true;
    return {MsgCheck::Ok, true};
  }
  return {MsgCheck::Ok, false};
}

MsgCheck Dialog::SendChatMsg(Msg m, int64_t maxTranscriptBytes) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (DuplicateLocked(m.SenderUid, m.Content)) return MsgCheck::Duplicate;
  if (TranscriptFullLocked(m.SenderUid, maxTranscriptBytes)) return MsgCheck::TranscriptFull;
  SendMsgLocked(std::move(m));
  return MsgCheck::Ok;
}

void Dialog::DeliverAnswer(Msg m) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (TakenLocked()) {
    Msg op;
    op.Type = MsgTypeOp;
    op.Code = "subscribeChannel";
    op.Content = m.Content;
    op.SendAt = system_clock::now();
    SendMsgToUserLocked(op, true);
    return;
  }
  SendMsgLocked(std::move(m));
}

// ---- the visitor's events -------------------------------------------------------------------

bool Dialog::NewEventLocked(const std::string& key) {
  if (key == lastEventKey) return false;
  lastEventKey = key;
  return true;
}

bool Dialog::AskForAgent() {
  Lock lk(mu);
  if (!NewEventLocked("humanCustomer")) return false;
  assignFromUser = true;
  return true;
}

void Dialog::Rate(int64_t v) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (!NewEventLocked("score")) return;
  if (v <= 0) v = 1;
  score = uint8_t(v);
  Time now = system_clock::now();
  // One thank-you a minute, however often the visitor rates.
  if (!IsZero(lastScoreAt) && now - lastScoreAt < std::chrono::seconds(60)) return;
  lastScoreAt = now;
  Msg tip;
  tip.Type = MsgTypeSys;
  tip.Code = "tips";
  tip.Content = texts.Rated;
  tip.SendAt = now;
  SendMsgLocked(std::move(tip));
  InteractivityLocked(push::EventScoreUpdate, nullptr, {{"score", boost::json::value(score)}});
}

void Dialog::UpdateStartUser(const std::string& businessUid, const std::string& nickname) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (!NewEventLocked("updateStartUser")) return;
  if (StartUser) {
    if (auto u = StartUser->GetUser()) {
      u->SetBusinessUid(businessUid);
      u->SetNickname(nickname);
    }
  }
  InteractivityLocked(push::EventVisitorUpdate, nullptr,
                      {{"businessUid", boost::json::value(businessUid)}, {"nickname", boost::json::value(nickname)}});
}

Status Dialog::UpdateRegion(const std::function<Status(RegionParams&)>& overlay) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (!NewEventLocked("updateRegion")) return Status::Ok();
  RegionParams region = VisitorRegionLocked();
  if (Status st = overlay(region); !st.ok()) return st;
  region_ = std::make_unique<const RegionParams>(region);
  if (StartUser) StartUser->SetIpLocation(region.Area);
  InteractivityLocked(push::EventRegionUpdate, nullptr, {{"region", json::ToValue(region)}});
  SessionUpdateLocked();
  return Status::Ok();
}

void Dialog::CustomEvent(const std::string& event, Msg m) {
  Outbox::Scope scope;
  Lock lk(mu);
  if (event == lastEventKey) return;
  std::string fullKey = event.find('/') != std::string::npos ? event : event + "/root";
  lastEventKey = fullKey;
  InteractivityLocked(push::EventEventMsg, nullptr,
                      {{"key", boost::json::value(event)}, {"fullKey", boost::json::value(fullKey)}});
  m.Type = MsgTypeEvent;
  m.Code = fullKey;
  SendMsgLocked(std::move(m));
}

void Dialog::SendMsgToUser(const Msg& m, bool onlySendToCustomer) {
  Outbox::Scope scope;
  Lock lk(mu);
  SendMsgToUserLocked(m, onlySendToCustomer);
}

void Dialog::SendMsgToUserLocked(const Msg& m, bool onlySendToCustomer) {
  DeliverLocked(EncodeMsgPush(m), onlySendToCustomer);
}

std::shared_ptr<ws::User> Dialog::DeliverLocked(const SharedBytes& bytes, bool onlySendToCustomer,
                                                std::string_view keep) {
  auto& hub = ws::Hub();
  std::shared_ptr<ws::User> kept;
  for (auto it = users.begin(); it != users.end();) {
    const std::string& uid = it->first;
    // Looked up once: the delivery goes to the user found here (the hub's IsOnline, then its
    // SendToUser, hashed and locked each user twice per frame).
    auto u = hub.UserOf(*it->second, uid);
    if (u && !keep.empty() && uid == keep) kept = u;
    if (!u || !u->AnyIsLogin()) {
      it = users.erase(it);
      continue;
    }
    if ((onlySendToCustomer && uid == VisitorUid) || !it->second->ForceDialogIs(DialogId)) {
      ++it;
      continue;
    }
    readCounter[uid] = msgCounter;
    Outbox::ToUser(uid, std::move(u), bytes);
    ++it;
  }
  return kept;
}

void Dialog::SendOpMsg() {
  Outbox::Scope scope;
  Lock lk(mu);
  Time now = system_clock::now();
  if (now - lastOpSendAt < CurrentSettings()->OpInterval) return;
  lastOpSendAt = now;
  Msg m;
  m.Type = MsgTypeOp;
  m.Code = "update";
  m.SendAt = now;
  SendMsgToUserLocked(m, false);
}

void Dialog::SendDialogTimeMsg() {
  Outbox::Scope scope;
  Lock lk(mu);
  const auto* last = transcript.Latest();
  if (!last || last->Type != MsgTypeDialog || IsZero(last->SendAt)) return;
  Time now = system_clock::now();
  if (now - last->SendAt < CurrentSettings()->IdleInterval) return;
  Msg m;
  m.Type = MsgTypeSys;
  m.Code = "time";
  m.Content = LocalStamp(last->SendAt);
  m.SendAt = now;
  SendMsgLocked(std::move(m));
}

void Dialog::Interactivity(std::string_view event, const Msg* m, json::H payload) {
  Outbox::Scope scope;
  Lock lk(mu);
  InteractivityLocked(event, m, std::move(payload));
}

void Dialog::InteractivityLocked(std::string_view event, Msg&& m) { ReportLocked(event, &m, &m, {}); }

void Dialog::InteractivityLocked(std::string_view event, const Msg* m, json::H payload) {
  ReportLocked(event, m, nullptr, std::move(payload));
}

// give: m itself when the caller is done with it; its parts then move into the report.
void Dialog::ReportLocked(std::string_view event, const Msg* m, Msg* give, json::H payload) {
  if (m) {
    if (m->Type == MsgTypeDialog && m->SenderUid.empty()) return;
    if (!m->SenderUid.empty() && m->SenderUid != VisitorUid) return;
  }
  auto settings = CurrentSettings();
  push::Request r;
  r.DialogId = DialogId;
  r.Source = weak_from_this();
  r.ChannelId = ChannelId;
  r.Event = std::string(event);
  r.Payload = std::move(payload);
  r.Version = settings->FullVersion;
  if (StartUser) {
    if (auto u = StartUser->GetUser()) r.BusinessUid = u->BusinessUid();
    // The visitor's own message has its connection written already.
    if (m && m->Sender.get() == StartUser.get() && !m->SendClient.empty())
      r.Visitor = give ? std::move(give->SendClient) : m->SendClient;
    else
      r.Visitor = ConnJson(*StartUser);
  }
  r.RedisPubChannel = settings->AnswersChannel;
  r.Token = settings->PushToken;
  r.RobotInfo = robot ? RobotRecord(*robot) : json::Raw{};
  if (give) {
    r.Msg.Uid = std::move(give->SenderUid);
    r.Msg.Ctx = std::move(give->Content);
    r.Msg.MsgCode = std::move(give->Code);
    r.Msg.Event = std::move(give->ReplyEvent);
  } else if (m) {
    r.Msg.Uid = m->SenderUid;
    r.Msg.Ctx = m->Content;
    r.Msg.MsgCode = m->Code;
    r.Msg.Event = m->ReplyEvent;
  }
  if (m) {
    r.Msg.MsgType = m->Type;
    r.Msg.SendAt = UnixSeconds(m->SendAt);
  }
  Outbox::Later([r = std::move(r)]() mutable { push::Enqueue(std::move(r)); });
}

std::string Dialog::AgentUidLocked() const {
  if (customerUser) {
    std::string uid = customerUser->UniqueId();
    if (!uid.empty()) return uid;
  }
  return assignCustomerUniqueId;
}

bool Dialog::TakenLocked() const { return customerUser && !customerUser->UniqueId().empty(); }

void Dialog::SessionUpdateLocked() { SessionUpdateLocked(nullptr, AgentUidLocked(), nullptr); }

void Dialog::SessionUpdateLocked(json::Raw* latest, std::string agent, std::shared_ptr<ws::User> agentUser) {
  if (agent.empty()) return;
  SessionUpdateData data;
  data.DialogId = DialogId;
  data.MsgCounter = msgCounter;
  data.PrincipalUniqueId = customerUser ? customerUser->UniqueId() : std::string();
  data.VisitorRegion = VisitorRegionLocked();
  if (auto it = readCounter.find(agent); it != readCounter.end()) data.LastReadCounter = it->second;
  if (latest) {
    data.LastMsg = std::move(*latest);
  } else if (auto last = transcript.LatestDialogFull()) {
    data.LastMsg = json::ToRaw(*last);
  }
  Outbox::ToUser(std::move(agent), std::move(agentUser),
                 std::make_shared<const std::string>(protocol::MakeMsg(0, "session.update", "", data)));
}

json::Raw Dialog::SimpleInfoLocked(const std::string& forUid) const {
  SimpleInfo s;
  s.Sid = Sid;
  if (StartUser) s.StartUser = ConnJson(*StartUser);
  s.IsNewSession = isNewSession;
  s.Params = Params;
  s.VisitorRegion = VisitorRegionLocked();
  s.VisitorId = VisitorId;
  s.DialogId = DialogId;
  s.SessionId = sessionId;
  s.View = Params.View;
  s.MsgCounter = msgCounter;
  if (Manager* m = Manager::IfCreated()) {
    auto channels = m->Channels();
    if (auto it = channels->find(Sid); it != channels->end()) s.ChannelInfo = it->second.Json;
  }
  if (auto it = readCounter.find(forUid); it != readCounter.end()) s.LastReadCounter = it->second;
  s.LastMsg = transcript.LatestDialogFull();
  if (auto u = ws::Hub().GetUser(VisitorUid)) s.Ban = u->Ban();
  s.PrincipalUniqueId = customerUser ? customerUser->UniqueId() : std::string();
  s.CreatedAt = UnixSeconds(createdAt);
  return json::ToRaw(s);
}

// ---- watchers and reception -----------------------------------------------------------------

bool Dialog::TakeLocked(const ConnPtr& agent) {
  if (customerUser) return false;
  Time now = system_clock::now();
  customerUser = agent;
  taken_.store(true, std::memory_order_release);
  receptionAt = now;
  // Measured from the assignment; a dialog taken without one has no waiting time to speak of.
  answering = IsZero(assignAt) || now < assignAt
                  ? 0
                  : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - assignAt).count());
  users[agent->UniqueId()] = agent;
  Msg tip;
  tip.Type = MsgTypeSys;
  tip.Code = "tips";
  tip.Content = agent->Nickname() + " " + texts.Assign;
  tip.SendAt = now;
  SendMsgLocked(std::move(tip));
  Msg change;
  change.Type = MsgTypeOp;
  change.Code = "customerChange";
  change.Sender = agent;
  change.SenderUid = agent->UniqueId();
  change.SendAt = system_clock::now();
  SendMsgLocked(std::move(change));
  return true;
}

bool Dialog::SetCustomerUser(const ConnPtr& agent, TakeSave save) {
  // Every agent message asks this, without the lock: a taken dialog answers at once.
  if (Taken()) return false;
  Outbox::Scope scope;
  if (save == TakeSave::Later) {
    {
      Lock lk(mu);
      if (!TakeLocked(agent)) return false;
      takeUnsaved = true;
    }
    RecordSavers().Post([self = shared_from_this()] { self->SaveHandedOffTake(); });
    return true;
  }
  Lock saving(saveMu);
  RecordTake take;
  {
    Lock lk(mu);
    if (!TakeLocked(agent)) return false;
    take = TakeRecordDraftLocked();
  }
  StoreDraft(std::move(take));
  return true;
}

bool Dialog::Taken() const { return taken_.load(std::memory_order_acquire); }

std::pair<std::string, std::string> Dialog::AssignedAndTaker() const {
  Lock lk(mu);
  return {assignCustomerUniqueId, customerUser ? customerUser->UniqueId() : std::string()};
}

json::Raw Dialog::SimpleInfoFor(const std::string& forUid) const {
  Lock lk(mu);
  return SimpleInfoLocked(forUid);
}

std::string Dialog::PrincipalUniqueId() const {
  Lock lk(mu);
  return customerUser ? customerUser->UniqueId() : std::string();
}

ConnPtr Dialog::CustomerUserConn() const {
  Lock lk(mu);
  return customerUser;
}

std::shared_ptr<Robot> Dialog::GetRobotPtr() const {
  Lock lk(mu);
  return robot;
}

void Dialog::AddToDialogUserList(const ConnPtr& c) {
  Lock lk(mu);
  users[c->UniqueId()] = c;
}

void Dialog::RemoveDialogUser(std::string_view uniqueId) {
  Lock lk(mu);
  if (auto it = users.find(uniqueId); it != users.end()) users.erase(it);
}

int64_t Dialog::GetLastReadCounter(const std::string& uniqueId) const {
  Lock lk(mu);
  auto it = readCounter.find(uniqueId);
  return it == readCounter.end() ? 0 : it->second;
}

void Dialog::UpdateLastReadCounter(const std::string& uniqueId) {
  Lock lk(mu);
  readCounter[uniqueId] = msgCounter;
}

std::vector<Msg> Dialog::GetUserSessionMsg(const std::string& uniqueId) {
  Lock lk(mu);
  readCounter[uniqueId] = msgCounter;
  return transcript.Messages();
}

std::optional<Msg> Dialog::LatestMsg() const {
  Lock lk(mu);
  return transcript.LatestFull();
}

std::optional<Msg> Dialog::LatestDialogMsg() const {
  Lock lk(mu);
  return transcript.LatestDialogFull();
}

void Dialog::SaveDialogRecord() {
  Lock save(saveMu);
  RecordTake take;
  {
    Lock lk(mu);
    take = TakeRecordDraftLocked();
  }
  StoreDraft(std::move(take));
}

void Dialog::SaveDialogRecordIfChanged() {
  if (removed.load()) return;
  Lock save(saveMu);
  RecordTake take;
  {
    Lock lk(mu);
    // A message replaced in place (by its UniqueId) is a change too.
    const bool same = transcript.LastNumber() == savedNumber && transcript.Rewrites() == savedRewrites;
    if ((same && !takeUnsaved) || removed.load()) return;
    take = TakeRecordDraftLocked();
  }
  StoreDraft(std::move(take));
}

// ---- guard ----------------------------------------------------------------------------------

bool Dialog::GuardTick() { return !removed.load() && GuardTick(GetSessionTTL()); }

bool Dialog::GuardTick(std::optional<Duration> ttl) {
  if (removed.load()) return false;
  Outbox::Scope scope;
  // Unknown (the key store failed): neither warn nor end; the key store's watch reports the outage.
  double x = ttl ? std::chrono::duration<double>(*ttl).count() : 1e9;
  SendOpMsg();
  SendDialogTimeMsg();
  auto settings = CurrentSettings();
  bool force = false;
  {
    Lock lk(mu);
    if (!assignCustomerUniqueId.empty() && IsZero(receptionAt) &&
        system_clock::now() - assignAt >= settings->AssignInterval) {
      assignForce = true;
      force = true;
    }
  }
  if (force) GetManager().AssignToCustomer(shared_from_this());
  Lock lk(mu);
  if (!closeTips && x <= 90) {
    Msg warn;
    warn.Type = MsgTypeSys;
    warn.Content = "会话即将结束，现在回复延长会话周期";
    SendMsgToUserLocked(warn, true);
    Msg close;
    close.Type = MsgTypeSys;
    close.Content = texts.Close;
    close.SendAt = system_clock::now();
    Outbox::ToUser(VisitorUid, EncodeMsgPush(close));
    closeTips = true;
  }
  if (x <= 0) {
    Msg closed;
    closed.Type = MsgTypeSys;
    closed.Content = texts.Closed;
    SendMsgToUserLocked(closed, false);
    Outbox::ToUser(VisitorUid, std::make_shared<const std::string>(protocol::MakeMsg(0, "sys.ended", "")));
    Msg win;
    win.Type = MsgTypeOp;
    win.Code = "closeDialogWindow";
    win.SendAt = system_clock::now();
    SendMsgToUserLocked(win, true);
    return false;
  }
  return true;
}


Result<DialogPtr> NewDialog(const std::string& sid, const std::string& visitorId, const std::string& view,
                            uint64_t uid, const std::string& businessUid, const ConnPtr& visitor) {
  auto& m = GetManager();
  auto channels = m.Channels();
  auto it = channels->find(sid);
  if (it == channels->end()) return {Status::Error("获取渠道信息失败"), nullptr};
  const ChannelInfo& ch = it->second;
  if (!businessUid.empty() && visitor) {
    if (auto u = visitor->GetUser()) u->SetBusinessUid(businessUid);
  }
  if (!ch.texts) {  // the channel's texts did not decode: the decoder's error
    model::channels::I18N i18n;
    Status st = json::Decode(std::string_view(ch.I18nConfig), i18n);
    return {st.ok() ? Status::Error("获取渠道信息失败") : st, nullptr};
  }
  DialogSeed seed;
  seed.Sid = sid;
  seed.VisitorId = visitorId;
  seed.ChannelId = ch.ChannelId;
  seed.Priority = ch.Priority;
  seed.StartUser = visitor;
  seed.Params = SessionParams{sid, visitorId, view, uid, businessUid};
  seed.texts = ch.texts;
  seed.Candidates = ch.Customers;
  auto [d, added] = m.AddToManager(std::make_shared<Dialog>(std::move(seed)));
  (void)added;
  return {Status::Ok(), d};
}

}  // namespace kiv::dialog
