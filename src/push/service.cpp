#include "push/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "storage/kv/holder.h"
#include "storage/kv/keystore.h"
#include "util/http_client.h"
#include "util/log.h"

namespace kiv::push {
namespace {

// What the service reads from the configuration snapshot of the moment; rebuilt only when the
// configuration was replaced.
struct Settings {
  std::string PushServer;
  Duration PushTimeout{};
  std::string PushToken;
  std::string FullVersion;     // "v4.0.dev"
  std::string Version;         // the short version number, for the push server's header
  bool IsTest = false;
  std::string AnswersChannel;  // cache key of the subscribe channel
};

std::shared_ptr<const Settings> CurrentSettings() {
  static std::mutex mu;
  static std::shared_ptr<const config::Config> from;
  static std::shared_ptr<const Settings> settings;
  auto cfg = config::Get();
  std::lock_guard lk(mu);
  if (from != cfg || !settings) {
    auto s = std::make_shared<Settings>();
    s->PushServer = cfg->PushServer;
    s->PushTimeout = cfg->PushTimeout;
    s->PushToken = cfg->PushToken;
    s->FullVersion = cfg->FullVersion;
    s->Version = std::string(config::Version);
    s->IsTest = cfg->IsTest;
    s->AnswersChannel = config::GetSubscribeChannel();
    settings = std::move(s);
    from = cfg;
  }
  return settings;
}

// The push token never reaches a trace in clear.
std::string Masked(const std::string& token) {
  if (token.size() <= 4) return std::string(token.size(), '*');
  return token.substr(0, 2) + std::string(token.size() - 4, '*') + token.substr(token.size() - 2);
}

// A bounded queue whose producers wait while it is full.
class Lane {
 public:
  explicit Lane(size_t cap) : cap_(cap) {}
  void Put(Request v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  // Everything queued, in order, into out (emptied first); waits while nothing is.
  void TakeAll(std::deque<Request>& out) {
    out.clear();
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty(); });
    out.swap(q_);
    notFull_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Request> q_;
};

// The lanes and their threads: the reports of one dialog keep their order in the lane of that
// dialog, while the lanes publish and post side by side, so their key-store round trips are shared
// and a slow push server holds one lane only. Lives for the process, like the dialogs it serves.
class Service {
 public:
  static constexpr size_t kLanes = 8;

  static Service& Get() {
    static Service* s = new Service();
    return *s;
  }

  void Put(Request r) {
    size_t lane = r.DialogId.empty() ? 0 : std::hash<std::string>{}(r.DialogId) % kLanes;
    lanes_[lane]->Put(std::move(r));
  }

  std::atomic<DialogSink*> sink{nullptr};

 private:
  Service() {
    for (size_t i = 0; i < kLanes; ++i) lanes_.push_back(std::make_unique<Lane>(kQueueSize / kLanes));
    for (size_t i = 0; i < kLanes; ++i) std::thread([this, i] { Run(i); }).detach();
  }

  void Run(size_t lane) {
    // Reports are taken a batch at a time. When more than one was waiting the lane is busy: it lets
    // the next batch gather briefly rather than have every report wake it (a system call for the
    // sender each time).
    constexpr auto kGather = std::chrono::microseconds(500);
    std::deque<Request> batch;
    std::vector<Encoded> encoded;
    for (;;) {
      lanes_[lane]->TakeAll(batch);
      Publish(batch, encoded);
      for (size_t i = 0; i < batch.size(); ++i) Post(batch[i], encoded[i]);
      if (batch.size() > 1) std::this_thread::sleep_for(kGather);
    }
  }

  bool Live(const std::string& dialogId) {
    auto* s = sink.load(std::memory_order_acquire);
    return s && s->Live(dialogId);
  }

  // A report laid out for the subscribers and the push server.
  struct Encoded {
    bool ok = false;         // false: it could not be encoded, and goes nowhere
    bool published = false;  // handed to the key store's channel
    std::string body;
  };
  // Encodes the batch and publishes it in one go: with Redis, one round trip for the batch instead
  // of one per report (which held a lane to a report per round trip, and the chat path behind it
  // once the lanes were full).
  void Publish(const std::deque<Request>& batch, std::vector<Encoded>& encoded);
  // The rest of a report's way: the push server, and its answer back into the dialog.
  void Post(const Request& r, const Encoded& e);

  std::vector<std::unique_ptr<Lane>> lanes_;
};

void Service::Publish(const std::deque<Request>& batch, std::vector<Encoded>& encoded) {
  auto s = CurrentSettings();
  auto& ks = *kv::Use();
  const bool toPushServer = !s->PushServer.empty();
  encoded.assign(batch.size(), Encoded{});
  std::vector<std::string> channels(batch.size());
  std::vector<kv::KeyStore::Outgoing> out;
  std::vector<size_t> outOf;  // index in batch of each of out
  for (size_t i = 0; i < batch.size(); ++i) {
    const Request& r = batch[i];
    Encoded& e = encoded[i];
    channels[i] = "sub:" + r.RedisPubChannel;
    // A report that neither a subscriber nor a push server would receive is not encoded at all: on
    // the embedded store without subscribers every visitor message would cost an encoding for nobody.
    e.published = ks.MayReach(channels[i]);
    if (e.published || toPushServer) {
      if (Status st = json::TryEncodeTo(e.body, r); !st.ok()) {
        log::Errorf("构造RESTJSON消息失败 {}", st.message());
        continue;
      }
    }
    e.ok = true;
    if (e.published) {
      out.emplace_back(channels[i], e.body);
      outOf.push_back(i);
    }
  }
  std::vector<Status> statuses = out.empty() ? std::vector<Status>{} : ks.PublishMany(out);
  size_t next = 0;  // the lines keep the reports' order
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!encoded[i].ok) continue;
    const bool sent = next < outOf.size() && outOf[next] == i;
    if (Status st = sent ? statuses[next++] : Status::Ok(); !st.ok()) {
      log::Errorf("推送至订阅频道失败:{}", st.message());
    } else {
      log::Infof("推送至订阅频道成功:{}", channels[i]);
    }
  }
}

void Service::Post(const Request& r, const Encoded& e) {
  if (!e.ok) return;
  auto s = CurrentSettings();
  const bool toPushServer = !s->PushServer.empty();
  const std::string& body = e.body;
  if (r.DialogId.empty()) {
    log::Warn("获取消息ID失败");
    return;
  }
  if (!Live(r.DialogId)) {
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
  if (auto* sk = sink.load(std::memory_order_acquire)) sk->Answer(r, reply.body);
}

}  // namespace

void SetDialogSink(DialogSink* sink) { Service::Get().sink.store(sink, std::memory_order_release); }

void Enqueue(Request r) { Service::Get().Put(std::move(r)); }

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

}  // namespace kiv::push
