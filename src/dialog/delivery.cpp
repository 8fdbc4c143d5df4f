// Cross-server delivery: the push service (reports published on the key store and posted to the
// push server) and the channel service (answers from the answering service).
#include <chrono>
#include <deque>
#include <thread>

#include "dialog/manager.h"
#include "dialog/push_queue.h"
#include "dialog/services.h"
#include "dialog/settings.h"
#include "dialog/store.h"
#include "storage/kv/keystore.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace kiv::dialog {

using std::chrono::system_clock;

namespace {

// The push token never reaches a trace in clear.
std::string Masked(const std::string& token) {
  if (token.size() <= 4) return std::string(token.size(), '*');
  return token.substr(0, 2) + std::string(token.size() - 4, '*') + token.substr(token.size() - 2);
}

}  // namespace

Request BackOfficeRequest(std::string_view event, json::H payload) {
  auto s = CurrentSettings();
  Request r;
  r.Event = std::string(event);
  r.Payload = std::move(payload);
  r.Version = s->FullVersion;
  r.RedisPubChannel = s->AnswersChannel;
  r.Token = s->PushToken;
  return r;
}

void EnqueuePush(Request r) { GetManager().Push(std::move(r)); }

void Manager::Push(Request r) {
  size_t lane = r.DialogId.empty() ? 0 : std::hash<std::string>{}(r.DialogId) % kPushLanes;
  pushLanes_[lane]->Put(std::move(r));
}

void Manager::PushService(size_t lane) {
  // Reports are taken a batch at a time. When more than one was waiting the lane is busy: it lets
  // the next batch gather briefly rather than have every report wake it (a system call for the
  // sender each time).
  constexpr auto kGather = std::chrono::microseconds(500);
  std::deque<Request> batch;
  while (pushLanes_[lane]->TakeAll(batch)) {
    for (const Request& r : batch) HandlePush(r);
    if (batch.size() > 1) std::this_thread::sleep_for(kGather);
  }
}

void Manager::HandlePush(const Request& r) {
  std::string channel = "sub:" + r.RedisPubChannel;
  auto s = CurrentSettings();
  const bool toPushServer = !s->PushServer.empty();
  // A report that neither a subscriber nor a push server would receive is not encoded at all: on
  // the embedded store without subscribers every visitor message would cost an encoding for nobody.
  const bool published = KeyStore().MayReach(channel);
  std::string body;
  if (published || toPushServer) {
    if (Status st = json::TryEncodeTo(body, r); !st.ok()) {
      log::Errorf("构造RESTJSON消息失败 {}", st.message());
      return;
    }
  }
  if (Status st = published ? KeyStore().Publish(channel, body) : Status::Ok(); !st.ok()) {
    log::Errorf("推送至订阅频道失败:{}", st.message());
  } else {
    log::Infof("推送至订阅频道成功:{}", channel);
  }
  if (r.DialogId.empty()) {
    log::Warn("获取消息ID失败");
    return;
  }
  if (!GetDialogInfo(r.DialogId)) {
    log::Warnf("REST推送消息已过期 {}", r.DialogId);
    return;
  }
  if (!toPushServer) return;
  if (s->IsTest) {
    std::string traced = body;
    if (!s->PushToken.empty()) {
      for (size_t p = traced.find(s->PushToken); p != std::string::npos; p = traced.find(s->PushToken, p + 1))
        traced.replace(p, s->PushToken.size(), Masked(s->PushToken));
    }
    log::Debugf("POST {} Kiv-Push-Token: {} Kiv-Version: {} {}", s->PushServer, Masked(s->PushToken), s->Version,
                traced);
  }
  httpc::Request req;
  req.method = "POST";
  req.url = s->PushServer;
  req.headers = {{"Content-Type", "application/json"},
                 {"Kiv-Push-Token", s->PushToken},
                 {"Kiv-Version", s->Version}};
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s->PushTimeout);
  if (req.timeout.count() <= 0) req.timeout = std::chrono::seconds(10);
  auto res = httpc::Do(req);
  if (!res.ok()) {
    log::Error("msgPushServer", {{"error", res.status.message()}, {"msg", body}});
    return;
  }
  const httpc::Response& reply = res.value;
  if (s->IsTest) log::Debugf("msgPushServer reply {} {}", reply.status, reply.body);
  if (reply.status != 200) {
    log::Error("msgPushServer", {{"httpStatus", reply.status}});
    return;
  }
  if (reply.body.empty()) {
    log::Info("服务器返回空");
    return;
  }
  log::Infof("msgPushServer: httpStatus[{}] {}", reply.status, reply.body);
  Msg m;
  auto parsed = json::Parse(reply.body);
  if (parsed.ok()) {
    if (Status st = json::Decode(parsed.value, m); !st.ok()) {
      log::Errorf("json.Unmarshal error: {}", st.message());
      log::Error("处理PushServer返回的数据发生错误",
                 {{"httpStatus", reply.status}, {"dialogId", r.DialogId}, {"content", r.Msg.Ctx}});
      return;
    }
  } else {
    m.Type = MsgTypeDialog;
    m.Content = reply.body;
    m.SendAt = system_clock::now();
  }
  // An answer comes from nobody: stored and delivered, never handed to the robot nor reported.
  m.SenderUid.clear();
  if (auto d = GetDialogInfo(r.DialogId)) d->SendMsg(std::move(m));
}

void Manager::ChannelService() {
  auto channel = CurrentSettings()->AnswersChannel;
  auto sub = KeyStore().Subscribe(channel, [this](std::string_view payload) {
    Workers().Post([this, p = std::string(payload)] { OnAnswer(p); });
  });
  if (!sub.ok()) log::Errorf("订阅出错 {}", sub.status.message());
  // Kept even when not confirmed yet: the key store re-establishes it once the server is reachable.
  services_->answers.emplace(std::move(sub.value));
}

void Manager::OnAnswer(const std::string& payload) {
  if (payload.empty()) {
    log::Error("redis频道消息为nil");
    return;
  }
  Msg m;
  if (Status st = json::Decode(std::string_view(payload), m); !st.ok()) {
    log::Errorf("解析消息内容失败:{}", st.message());
    return;
  }
  if (m.DialogId.empty()) {
    log::Error("收到无效的回复消息");
    return;
  }
  if (m.SendAt == Time{}) m.SendAt = system_clock::now();
  log::Infof("收到订阅频道消息 ~ 类型: {} 内容: {}", m.Type, m.Content);
  auto d = GetDialogInfo(m.DialogId);
  if (!d) {
    log::Errorf("获取对话信息失败:{}", m.DialogId);
    return;
  }
  m.SenderUid.clear();
  Outbox::Scope scope;
  std::lock_guard dl(d->mu);
  if (d->TakenLocked()) {
    Msg op;
    op.Type = MsgTypeOp;
    op.Code = "subscribeChannel";
    op.Content = m.Content;
    op.SendAt = system_clock::now();
    d->SendMsgToUserLocked(op, true);
    return;
  }
  d->SendMsgLocked(std::move(m));
}

}  // namespace kiv::dialog
