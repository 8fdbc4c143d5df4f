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
#include "util/tasks.h"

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

// The reports in the service, RestPushQueue's 512 at most however they are spread over the stages:
// producers wait while it is full. One publisher takes everything queued at once and publishes it
// in one key-store round trip; with a push server set, each published report then goes to the post
// lane of its dialog (the reports of one dialog keep their order, and a slow push server holds one
// lane only). Lives for the process, like the dialogs it serves.
//
// One publisher rather than a publish per lane: eight lanes made eight small round trips (and eight
// threads to wake) where one carries them all. With Redis at full load the lanes took about 13 % of
// the server's CPU, the publisher takes about 4 %; 15 % less CPU per message.
class Service {
 public:
  static constexpr size_t kLanes = 8;

  static Service& Get() {
    static Service* s = new Service();
    return *s;
  }

  void Put(Request r) {
    std::unique_lock lk(mu_);
    // A producer that must not wait (see HasRoom) is let in over the bound.
    if (MayWait()) notFull_.wait(lk, [&] { return inService_ < kQueueSize; });
    ++inService_;
    pending_.push_back(std::move(r));
    notEmpty_.notify_one();
  }

  // Read without the lock: asked before every visitor message that runs on a reading thread.
  bool HasRoom() const { return inService_.load(std::memory_order_relaxed) + kNoWaitHeadroom <= kQueueSize; }

  std::atomic<DialogSink*> sink{nullptr};

 private:
  // A report laid out for the subscribers and the push server.
  struct Encoded {
    bool ok = false;         // false: it could not be encoded, and goes nowhere
    bool published = false;  // handed to the key store's channel
    std::string body;
  };
  struct Posting {
    Request r;
    Encoded e;
  };
  // The reports of some dialogs waiting for the push server, in order.
  struct Lane {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Posting> q;
  };

  Service() {
    for (size_t i = 0; i < kLanes; ++i) lanes_.push_back(std::make_unique<Lane>());
    std::thread([this] { RunPublisher(); }).detach();
    for (size_t i = 0; i < kLanes; ++i) std::thread([this, i] { RunLane(*lanes_[i]); }).detach();
  }

  // n reports have left the service.
  void Done(size_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu_);
    inService_ -= n;
    notFull_.notify_all();
  }

  void RunPublisher() {
    // When more than one report was waiting the service is busy: it lets the next batch gather
    // briefly rather than have every report wake it (a system call for the sender each time).
    constexpr auto kGather = std::chrono::microseconds(500);
    std::deque<Request> batch;
    std::vector<Encoded> encoded;
    for (;;) {
      batch.clear();
      {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return !pending_.empty(); });
        batch.swap(pending_);
      }
      const bool toPushServer = Publish(batch, encoded);
      if (toPushServer) {
        for (size_t i = 0; i < batch.size(); ++i) {
          Lane& lane = *lanes_[batch[i].DialogId.empty() ? 0 : std::hash<std::string>{}(batch[i].DialogId) % kLanes];
          std::lock_guard lk(lane.mu);
          lane.q.push_back(Posting{std::move(batch[i]), std::move(encoded[i])});
          lane.ready.notify_one();
        }
      } else {
        // Nothing to post: the rest of the way is a check and a line, done here.
        for (size_t i = 0; i < batch.size(); ++i) Post(batch[i], encoded[i]);
        Done(batch.size());
      }
      if (batch.size() > 1) std::this_thread::sleep_for(kGather);
    }
  }

  void RunLane(Lane& lane) {
    std::deque<Posting> work;
    for (;;) {
      work.clear();
      {
        std::unique_lock lk(lane.mu);
        lane.ready.wait(lk, [&] { return !lane.q.empty(); });
        work.swap(lane.q);
      }
      for (auto& p : work) Post(p.r, p.e);
      Done(work.size());
    }
  }

  bool Live(const Request& r) {
    auto* s = sink.load(std::memory_order_acquire);
    return s && s->Live(r);
  }

  // Encodes the batch and publishes it in one go: with Redis, one round trip for the batch instead
  // of one per report. Returns whether a push server is set (the reports are then posted to it).
  bool Publish(const std::deque<Request>& batch, std::vector<Encoded>& encoded);
  // The rest of a report's way: the push server, and its answer back into the dialog.
  void Post(const Request& r, const Encoded& e);

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Request> pending_;  // waiting for the publisher
  std::atomic<size_t> inService_{0};  // pending, being published, or waiting in a lane (changed under mu_)
  std::vector<std::unique_ptr<Lane>> lanes_;
};

bool Service::Publish(const std::deque<Request>& batch, std::vector<Encoded>& encoded) {
  auto s = CurrentSettings();
  auto& ks = kv::Store();
  const bool toPushServer = !s->PushServer.empty();
  encoded.assign(batch.size(), Encoded{});
  // The reports' channels, each built and asked about once: the reports of a batch name the same
  // one, and every report built its name and asked the store (a lookup under its lock) again.
  std::deque<std::string> names;
  std::vector<const std::string*> channels(batch.size());
  std::vector<kv::KeyStore::Outgoing> out;
  std::vector<size_t> outOf;  // index in batch of each of out
  bool reach = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Request& r = batch[i];
    Encoded& e = encoded[i];
    if (i == 0 || r.RedisPubChannel != batch[i - 1].RedisPubChannel) {
      names.push_back("sub:" + r.RedisPubChannel);
      reach = ks.MayReach(names.back());
    }
    channels[i] = &names.back();
    // A report that neither a subscriber nor a push server would receive is not encoded at all: on
    // the embedded store without subscribers every visitor message would cost an encoding for nobody.
    e.published = reach;
    if (e.published || toPushServer) {
      if (Status st = json::TryEncodeTo(e.body, r); !st.ok()) {
        log::Errorf("构造RESTJSON消息失败 {}", st.message());
        continue;
      }
    }
    e.ok = true;
    if (e.published) {
      out.emplace_back(*channels[i], e.body);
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
      log::Infof("推送至订阅频道成功:{}", *channels[i]);
    }
  }
  return toPushServer;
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
  if (!Live(r)) {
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

bool HasRoom() { return Service::Get().HasRoom(); }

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
