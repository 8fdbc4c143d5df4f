// Cross-server delivery: the engine's side of the push service (push/) and the channel service
// (answers from the answering service).
#include <chrono>

#include "dialog/manager.h"
#include "dialog/services.h"
#include "dialog/settings.h"
#include "dialog/store.h"
#include "push/service.h"
#include "storage/kv/keystore.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace kiv::dialog {

using std::chrono::system_clock;

namespace {

// The push service's view of the engine: a report's dialog still lives while it is in the list,
// and the push server's answer is a message from nobody in that dialog.
class Sink final : public push::DialogSink {
 public:
  explicit Sink(Manager& m) : m_(m) {}
  // A report made by a dialog carries its handle; the dialog leaves the list when it is removed.
  bool Live(const push::Request& r) override {
    if (auto d = std::static_pointer_cast<const Dialog>(r.Source.lock())) return !d->removed.load();
    return false;
  }
  void Answer(const push::Request& r, const std::string& body) override {
    Msg m;
    auto parsed = json::Parse(body);
    if (parsed.ok()) {
      if (Status st = json::Decode(parsed.value, m); !st.ok()) {
        log::Errorf("json.Unmarshal error: {}", st.message());
        log::Error("处理PushServer返回的数据发生错误",
                   {{"httpStatus", 200}, {"dialogId", r.DialogId}, {"content", r.Msg.Ctx}});
        return;
      }
    } else {
      m.Type = MsgTypeDialog;
      m.Content = body;
      m.SendAt = system_clock::now();
    }
    // An answer comes from nobody: stored and delivered, never handed to the robot nor reported.
    m.SenderUid.clear();
    if (auto d = m_.GetDialogInfo(r.DialogId)) d->SendMsg(std::move(m));
  }

 private:
  Manager& m_;
};

}  // namespace

void Manager::AttachPushService() {
  // Lives for the process, like the manager.
  push::SetDialogSink(new Sink(*this));
}

void Manager::ChannelService() {
  // A task of its own: with the key store unreachable the confirmation wait must not hold up the
  // manager's creation, and with it the first visitor's "session.start".
  Workers().Post([this] {
    auto sub = KeyStore().Subscribe(CurrentSettings()->AnswersChannel, [this](std::string_view payload) {
      Workers().Post([this, p = std::string(payload)] { OnAnswer(p); });
    });
    if (!sub.ok()) log::Errorf("订阅出错 {}", sub.status.message());
    // Kept even when not confirmed yet: the key store re-establishes it once the server is reachable.
    std::lock_guard lk(services_->mu);
    if (!services_->stop) services_->answers.emplace(std::move(sub.value));
  });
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
  d->DeliverAnswer(std::move(m));
}

}  // namespace kiv::dialog
