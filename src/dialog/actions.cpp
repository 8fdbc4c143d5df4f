/*
 * Handles client requests arriving over WebSocket: starting a chat, exchanging messages in it,
 * switching, taking over or closing it, and reading stored records. A chat starts by binding the
 * connection to a visitor id and then creating or rejoining a dialog, whose two ids go back to the
 * client. Later chat requests carry both ids and pass through one shared lookup that also checks
 * who is asking, before the dialog or its manager does the work. Failures end the handler early
 * with a numeric code whose meaning is local to that action. Record queries bypass live dialogs
 * and go to the stored records.
 */
#include "dialog/actions.h"

#include <chrono>
#include <random>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "config/config.h"
#include "dialog/manager.h"
#include "dialog/robot.h"
#include "dialog/settings.h"
#include "dialog/store.h"
#include "model/records/dialog_records.h"
#include "push/service.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/validate.h"
#include "ws/client.h"
#include "ws/context.h"
#include "ws/hub.h"

namespace kiv::dialog {

using std::chrono::system_clock;

namespace {

// An argument's text as Context::Get reads it, without a copy when it is a string with no escape:
// every chat message names its dialog and session.
std::string_view ArgText(const ws::Context& c, std::string_view path, std::string& scratch) {
  // The returned view points either into the request's own text or into scratch, so both must
  // outlive it. Two arguments read together need two scratch strings.
  const jsonpath::Value v = c.Value(path);
  // The raw text of a string still has its quotes: "ab1" with quotes is 5 characters, and
  // substr(1, 3) leaves ab1. A backslash means an escape to decode, which takes the copying path
  // below.
  if (v.kind == jsonpath::Kind::String && v.raw.find('\\') == std::string_view::npos)
    return v.raw.substr(1, v.raw.size() - 2);
  scratch = v.String();
  return scratch;
}

// On success the status is Ok and the dialog is non-null; each failure carries a null dialog, so
// callers must test ok() before using the value.
Result<DialogPtr> GetDialogDeal(ws::Context& c) {
  std::string dialogScratch, sessionScratch;
  const std::string_view dialogId = ArgText(c, "dialogId", dialogScratch);
  const std::string_view sessionId = ArgText(c, "sessionId", sessionScratch);
  if (dialogId.empty() || sessionId.empty()) return {Status::Error("会话已结束"), nullptr};
  // The dialog this connection acted on last, unless it was removed since: a chat connection asks
  // for the same dialog at every message, and the list lookup hashed its id under the list's lock.
  auto d = std::static_pointer_cast<Dialog>(c.client.DialogMemo());
  // The remembered dialog is reused only while it is still listed and its id matches the request;
  // a client that changes dialogs falls through to the manager and replaces the memo.
  if (!d || d->removed.load() || d->DialogId != dialogId) {
    d = GetManager().GetDialogInfo(dialogId);
    if (!d) return {Status::Error("获取会话信息失败"), nullptr};
    c.client.SetDialogMemo(d);
  }
  // Checked on every request, even for a remembered dialog, so a stale session id is refused
  // although the dialog id still matches.
  if (!d->SessionIdIs(sessionId)) return {Status::Error("加入会话失败"), nullptr};
  // Only the dialog's visitor and agents act on a dialog: another visitor who learnt the two ids
  // would otherwise read it, write into it and even take it over as if it were an agent.
  if (c.client.UniqueId() != d->VisitorUid && c.client.BindingKind() != ws::Binding::Agent)
    return {Status::Error("加入会话失败"), nullptr};
  return {Status::Ok(), d};
}

// A random UUID written in base 57 (22 characters).
std::string NewVisitorId() {
  // Leaves out 0, 1, I, O and l, which are easily confused when read. 62 letters and digits less
  // these 5 give the base of 57.
  static constexpr char kAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::random_device rd;
  unsigned __int128 v = 0;
  // Four 32-bit draws fill the 128 bits.
  for (int i = 0; i < 4; ++i) v = (v << 32) | rd();
  // version 4, variant 10
  v &= ~(static_cast<unsigned __int128>(0xF) << 76);
  // Bits 76 to 79 hold the version and bits 62 and 63 the variant; each group is cleared first
  // because the OR can only set bits.
  v |= static_cast<unsigned __int128>(0x4) << 76;
  v &= ~(static_cast<unsigned __int128>(0x3) << 62);
  v |= static_cast<unsigned __int128>(0x2) << 62;
  std::string out;
  while (v > 0) {
    // Digits come out lowest first, so padding is appended and the whole string reversed
    // afterwards. 57^22 is about 4.3e38 and 2^128 about 3.4e38, so 22 digits hold any value.
    out.push_back(kAlphabet[int(v % 57)]);
    v /= 57;
  }
  while (out.size() < 22) out.push_back(kAlphabet[0]);
  std::reverse(out.begin(), out.end());
  return out;
}


// An empty string yields false, because all_of alone would accept it. "007" counts as digits, "7a"
// does not.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Customer and Robot keep their default value when the dialog has no agent connection or no robot.
struct StartReply {
  std::string DialogId, SessionId;
  json::Raw Customer, Robot;
  KIV_FIELDS(StartReply,
             KIV_FIELD(DialogId, "dialogId"),
             KIV_FIELD(SessionId, "sessionId"),
             KIV_FIELD(Customer, "customer"),
             KIV_FIELD(Robot, "robot"))
};

// The refusal of a message that failed a dialog's check.
void RefuseMsg(ws::Context& c, MsgCheck check) {
  // Call this only for a failed check: every value except Duplicate, Ok included, is answered as a
  // full dialog.
  if (check == MsgCheck::Duplicate) return c.SendCode(4, "请不要重复发送");
  c.SendCode(6, "本次会话消息过多，请开始新的会话");
}

}  // namespace

void ActionSessionStart(ws::Context& c) {
  SessionParams p;
  if (!c.GetJson(p).ok()) return c.SendCode(1, "发起客服会话失败");
  if (p.Sid.empty()) return c.SendCode(1, "客户端未授权");
  if (p.VisitorId.empty()) {
    p.VisitorId = NewVisitorId();
    // A generated id goes out in a message of its own, since the start reply has no field for it.
    c.SendActionData("visitorId", json::H{{"visitorId", boost::json::value(p.VisitorId)}});
  }
  // Agents' unique ids are their decimal uids and the statistics user is ":sys:": a visitor claiming
  // one would join that user and receive its pushes.
  if (AllDigits(p.VisitorId) || p.VisitorId.front() == ':') return c.SendCode(13, "访客ID无效");
  auto conn = c.ClientPtr();
  std::string appId = conn->AppId().empty() ? "default" : conn->AppId();
  if (Status st = ws::Hub().AddUserApp(p.VisitorId, appId, p.VisitorId, conn, ws::Binding::Visitor); !st.ok())
    return c.SendCode(13, st);
  auto made = NewDialog(p.Sid, p.VisitorId, p.View, p.Uid, p.BusinessUid, conn);
  if (!made.ok()) return c.SendCode(12, "获取渠道信息失败");
  DialogPtr d = made.value;
  std::string sessionId = d->GetSessionId();
  if (sessionId.empty()) {
    // Without a session id the dialog cannot be used by later requests, which must name one, so it
    // is discarded before the refusal.
    GetManager().DiscardUnstarted(d);
    return c.SendCode(12, "开启会话失败");
  }
  conn->SetForceDialogId(d->DialogId);
  // A new session is announced, and reaches an agent's console if one is already assigned. A
  // continued session only puts this connection on the dialog's user list.
  if (d->IsNewSession()) {
    GetManager().SessionAdd(d);
  } else {
    d->AddToDialogUserList(conn);
  }
  StartReply r;
  r.DialogId = d->DialogId;
  r.SessionId = sessionId;
  if (auto cu = d->CustomerUserConn()) r.Customer = ConnJson(*cu);
  if (auto robot = d->GetRobotPtr()) r.Robot = RobotUser(*robot);
  c.Send(r);
}

void ActionDialogMsg(ws::Context& c) {
  auto found = GetDialogDeal(c);
  if (!found.ok()) return c.SendCode(1, found.status);
  DialogPtr d = found.value;
  auto conn = c.ClientPtr();
  std::string uid = conn->UniqueId();
  // Run on the thread that read it, a message must not wait for a store. A visitor's message is
  // reported, which waits while the push service is full (its key store or push server slow): it
  // goes to the workers then. The first agent message takes the dialog and hands the record's save
  // to the record savers.
  if (!MayWait() && uid == d->VisitorUid && !push::HasRoom() && c.MoveToWorkers()) return;
  Outbox::Scope scope;
  // A sender other than the visitor has already passed the lookup as an agent, so writing is
  // enough to take the dialog.
  if (uid != d->VisitorUid) d->SetCustomerUser(conn, Dialog::TakeSave::Later);
  std::string content = c.Get("msg");
  const auto settings = CurrentSettings();
  const Settings& limits = *settings;
  // A message exactly at the limit passes: with a limit of 500, 500 is accepted and 501 refused.
  if (int64_t(validate::Utf8Length(content)) > limits.MaxMessageText)
    return c.SendCode(5, fmt::format("消息内容过长，最多{}个字", limits.MaxMessageText));
  // A visitor cannot grow a dialog's memory without bound; the service side may still answer.
  MsgAdmission admission = d->AdmitChatMsg(uid, content, limits.MaxTranscriptBytes);
  if (admission.check != MsgCheck::Ok) return RefuseMsg(c, admission.check);
  // This takes the manager's lock and then dialog locks, so it must not be called with a dialog's
  // lock held.
  if (admission.assign) GetManager().AssignToCustomer(d);
  Msg m;
  m.Type = MsgTypeDialog;
  m.Content = std::move(content);
  m.ReplyEvent = c.Get("event");
  m.Sender = conn;
  m.SenderUid = uid;
  m.SendAt = system_clock::now();
  // Sending applies the transcript limit again and may still refuse after admission passed, so
  // both results need handling.
  if (MsgCheck check = d->SendChatMsg(std::move(m), limits.MaxTranscriptBytes); check != MsgCheck::Ok)
    return RefuseMsg(c, check);
}

void ActionDialogResMsg(ws::Context& c) {
  auto found = GetDialogDeal(c);
  if (!found.ok()) return c.SendCode(1, found.status);
  auto conn = c.ClientPtr();
  // Tested before the resource is loaded, so a full dialog costs no lookup.
  if (found.value->TranscriptFullFor(conn->UniqueId(), config::Get()->Limits.MaxTranscriptBytes))
    return c.SendCode(6, "本次会话消息过多，请开始新的会话");
  auto res = LoadResource(c.GetId("resourceId"));
  if (!res.ok()) return c.SendCode(2, res.status);
  Msg m;
  m.Type = MsgTypeDialog;
  m.Code = "res";
  m.Resource = res.value;
  m.Sender = conn;
  m.SenderUid = conn->UniqueId();
  m.SendAt = system_clock::now();
  found.value->SendMsg(std::move(m));
}

void ActionDialogEvent(ws::Context& c) {
  auto found = GetDialogDeal(c);
  if (!found.ok()) return c.SendCode(1, found.status);
  DialogPtr d = found.value;
  std::string event = c.Get("event");
  if (event.empty()) return c.SendCode(3, "事件不能为空");
  Outbox::Scope scope;
  if (event == "humanCustomer") {
    // AskForAgent decides whether an assignment is due; when it returns false the request ends
    // without a reply.
    if (d->AskForAgent()) GetManager().AssignToCustomer(d);
  } else if (event == "score") {
    d->Rate(c.GetInt("score"));
  } else if (event == "updateStartUser") {
    d->UpdateStartUser(c.Get("uid"), c.Get("nickname"));
  } else if (event == "updateRegion") {
    // The dialog supplies the region object and this callback fills it from the request. A
    // decoding failure is logged, and the client is not told.
    Status st = d->UpdateRegion([&](RegionParams& region) { return c.GetJson(region); });
    if (!st.ok()) log::Errorf("区域上报信息解析错误 {}", st.message());
  } else {
    auto conn = c.ClientPtr();
    Msg m;
    // An event name not handled above is passed on with the request's whole parameters as content.
    m.Content = c.Params();
    m.Sender = conn;
    m.SenderUid = conn->UniqueId();
    m.SendAt = system_clock::now();
    d->CustomEvent(event, std::move(m));
  }
}

// With a dialogId the connection opens that dialog; without one it leaves the dialog it had open.
void ActionDialogSwitch(ws::Context& c) {
  auto conn = c.ClientPtr();
  std::string uid = conn->UniqueId();
  if (!c.Get("dialogId").empty()) {
    auto found = GetDialogDeal(c);
    if (!found.ok()) return c.SendCode(1, found.status);
    DialogPtr d = found.value;
    conn->SetForceDialogId(d->DialogId);
    // The read counter moves before the session update and the reply, so both are produced after
    // the messages count as read.
    d->UpdateLastReadCounter(uid);
    GetManager().SessionUpdate(d);
    d->AddToDialogUserList(conn);
    return c.Send(d->GetUserSessionMsg(uid));
  }
  std::string open = conn->ForceDialogId();
  if (!open.empty()) {
    // The dialog may be gone by now; the connection's mark is cleared below in either case.
    if (auto d = GetManager().GetDialogInfo(open)) d->RemoveDialogUser(uid);
  }
  conn->SetForceDialogId("");
  c.Send(json::Raw{});
}

void ActionDialogAssume(ws::Context& c) {
  auto found = GetDialogDeal(c);
  if (!found.ok()) return c.SendCode(1, found.status);
  auto conn = c.ClientPtr();
  // Unlike the first agent message, this uses the default save mode and reports a failed takeover
  // to the agent.
  if (!found.value->SetCustomerUser(conn)) return c.SendCode(4, "人工接管会话失败");
  c.Send(conn->UniqueId());
}

void ActionDialogClose(ws::Context& c) {
  auto found = GetDialogDeal(c);
  if (!found.ok()) return c.SendCode(1, found.status);
  DialogPtr d = found.value;
  std::string principal = d->PrincipalUniqueId();
  // The empty test matters: a connection with an empty unique id would otherwise equal a missing
  // principal.
  if (principal.empty() || principal != c.client.UniqueId()) return c.SendCode(2, "没有权限执行该操作");
  // Closing shortens the session's remaining life to 30 seconds instead of removing the dialog
  // here.
  if (Status st = d->SetSessionTTL(std::chrono::seconds(30)); !st.ok()) {
    log::Errorf("设置会话过期时间失败 {}", st.message());
    return c.SendCode(3, "关闭会话失败");
  }
  c.Send(json::Raw{});
}

void ActionSessionList(ws::Context& c) {
  auto list = GetManager().GetSessionList(c.client.UniqueId());
  if (list.empty()) return c.Send(json::Raw{});
  c.Send(list);
}

void ActionSessionCount(ws::Context& c) { c.Send(uint64_t(GetManager().SessionCount())); }

void ActionKnowledgeReload(ws::Context& c) {
  // The OK that follows says the request was queued, not that the reload has finished.
  push::Enqueue(push::BackOfficeRequest(push::EventKnowledgeReload));
  c.SendOk();
}

// ---- the widget's start and the records ------------------------------------------------------

namespace {
using model::records::RecordFilter;
using model::records::RecordsPage;

// Filled by position in ActionInitialize, so the declaration order Id, Ch, Ui, I18n must be kept.
struct InitReply {
  std::string Id, Ch;
  json::Raw Ui, I18n;
  KIV_FIELDS(InitReply, KIV_FIELD(Id, "id"), KIV_FIELD(Ch, "ch"), KIV_FIELD(Ui, "ui"), KIV_FIELD(I18n, "i18n"))
};

struct FindByIdsReply {
  json::Raw User;
  std::vector<boost::json::value> MsgList;
  KIV_FIELDS(FindByIdsReply, KIV_FIELD(User, "user"), KIV_FIELD(MsgList, "msgList"))
};
}  // namespace

void ActionInitialize(ws::Context& c) {
  std::string sid = c.Get("id");
  auto got = LoadChannelBySid(sid);
  if (!got.ok()) return c.SendCode(1, got.status);
  if (!got.value || !got.value->Icon) return c.SendCode(2, "获取渠道信息失败");
  const auto& ch = got.value->Channel;
  c.Send(InitReply{sid, ch.Name, ch.UiConfig, ch.I18nConfig});
}

void ActionRecordsFindByIds(ws::Context& c) {
  std::vector<uint32_t> ids;
  std::string text = c.Get("ids");
  size_t start = 0;
  // The <= lets the piece after a last comma count: "5," gives 5 and 0, and an empty text gives a
  // single 0.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    uint32_t v = 0;
    bool ok = !piece.empty();
    for (char ch : piece) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      v = v * 10 + uint32_t(ch - '0');
    }
    // A malformed piece becomes 0 rather than failing the request: "12,,x7" gives 12, 0, 0.
    ids.push_back(ok ? v : 0);
    start = end + 1;
  }
  auto rows = model::records::FindByIds(ids);
  if (rows.empty()) return c.Send(json::Raw{});
  FindByIdsReply r;
  // The user is taken from the first row alone, while messages of all rows are joined into one
  // flat list.
  r.User = rows.front().Record.StartUser;
  for (const auto& row : rows) {
    std::vector<boost::json::value> msgs;
    if (row.Record.DialogMsg.empty()) continue;
    // A record whose messages cannot be decoded is skipped, so the others are still returned.
    if (!json::Decode(std::string_view(row.Record.DialogMsg.text), msgs).ok()) continue;
    for (auto& m : msgs) r.MsgList.push_back(std::move(m));
  }
  c.Send(r);
}

void ActionRecordsFindRecords(ws::Context& c) {
  RecordFilter f;
  uint64_t uid = c.GetId("uid");
  std::string visitorId = c.Get("visitorId");
  if (uid != 0) {
    // Numeric filters leave the text empty and set the first flag; text filters pass 0 and clear
    // it.
    f = {"a.uid = ?", {}, uid, true, false};
  } else if (!visitorId.empty()) {
    auto found = model::records::GetVisitorUid(visitorId);
    if (!found.ok()) return c.SendCode(1, found.status);
    // A visitor id linked to a uid is searched by that uid; 0 means no link, and the visitor id
    // itself is used.
    if (found.value != 0) f = {"a.uid = ?", {}, found.value, true, false};
    else f = {"a.visitor_id = ?", visitorId, 0, false, false};
  } else {
    return c.SendCode(1, "缺少必要查询参数");
  }
  auto page = c.GetPage(100);
  c.Send(RecordsPage(f, page.P, page.Limit));
}

void ActionRecordsPageList(ws::Context& c) {
  auto page = c.GetPage(100);
  RecordFilter f;
  // The first non-empty argument wins: with createdYmd and uid both given, uid is ignored. With
  // none, the filter stays at its default.
  if (std::string ymd = c.Get("createdYmd"); !ymd.empty()) {
    f = {"a.created_ymd >= ?", ymd, 0, false, false};
  } else if (std::string uid = c.Get("uid"); !uid.empty()) {
    f = {"a.uid = ?", uid, 0, false, false};
  } else if (std::string vid = c.Get("visitorId"); !vid.empty()) {
    f = {"a.visitor_id = ?", vid, 0, false, false};
  }
  c.Send(RecordsPage(f, page.P, page.Limit));
}

}  // namespace kiv::dialog
