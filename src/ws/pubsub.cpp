/*
 * Carries published messages from any thread to one dispatcher thread through a bounded queue. A
 * publisher builds the encoded push itself and waits for room; the dispatcher takes messages in
 * order, runs the topic's handler first and then sends the push to the topic's subscribed users
 * through the hub. One lock guards the topic map, another the queue with its flags, and each topic
 * has its own; none is held while a handler or a send runs.
 */
#include "ws/pubsub.h"

#include "protocol/envelope.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/hub.h"
#include "ws/user.h"

namespace kiv::ws {
namespace {

struct SubscriberData {
  json::Raw Message;  // empty: null
  std::string TopicId;
  KIV_FIELDS(SubscriberData, KIV_FIELD(Message, "message"), KIV_FIELD(TopicId, "topicId"))
};

}  // namespace

void Topic::AddSubUser(const User& u) {
  std::lock_guard l(mu_);
  subUsers_.emplace(u.UniqueId(), std::chrono::system_clock::now());
}

bool Topic::AddSubHandle(TopicHandler h) {
  std::lock_guard l(mu_);
  if (handler_) return false;
  handler_ = std::make_shared<const TopicHandler>(std::move(h));
  return true;
}

void Topic::SendToSubUser(const Bytes& bytes) const {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    ids.reserve(subUsers_.size());
    for (auto& [id, at] : subUsers_) ids.push_back(id);
  }
  for (auto& id : ids) Hub().SendToUser(id, bytes);
}

void Topic::ApplyFunc(const TopicMsg& m) const {
  // Sharing ownership of the handler lets it run outside the lock, so it may itself use the topic.
  std::shared_ptr<const TopicHandler> h;
  {
    std::lock_guard l(mu_);
    h = handler_;
  }
  if (h && *h) (*h)(m);
}

std::map<std::string, Time> Topic::SubUsers() const {
  std::lock_guard l(mu_);
  return subUsers_;
}

PubSub::~PubSub() { Stop(); }

std::shared_ptr<Topic> PubSub::GetOrCreate(std::string_view id) {
  std::lock_guard l(topicsMu_);
  auto it = topics_.find(std::string(id));
  if (it != topics_.end()) return it->second;
  auto t = std::make_shared<Topic>(std::string(id));
  topics_.emplace(std::string(id), t);
  return t;
}

std::shared_ptr<Topic> PubSub::GetTopic(std::string_view id) const {
  std::lock_guard l(topicsMu_);
  auto it = topics_.find(std::string(id));
  return it == topics_.end() ? nullptr : it->second;
}

TopicMsg PubSub::Make(std::string_view topic, std::any ori, json::Raw value) {
  TopicMsg m;
  m.Ori = std::move(ori);
  m.TopicId = std::string(topic);
  m.Msg = ActionBytes("subscriber", 0, {}, SubscriberData{std::move(value), m.TopicId});
  // Creating the topic here means the dispatcher finds it even when nobody has subscribed.
  GetOrCreate(topic);
  return m;
}

void PubSub::Enqueue(TopicMsg m) {
  std::unique_lock l(qmu_);
  // With 128 queued the publisher sleeps until the dispatcher takes one and leaves 127. Stopping
  // also wakes it, and its message is then dropped.
  notFull_.wait(l, [&] { return stop_ || queue_.size() < kQueueSize; });
  if (stop_) return;
  queue_.push_back(std::move(m));
  notEmpty_.notify_one();
}

void PubSub::PubValue(std::string_view topic, std::any ori, json::Raw value) {
  Enqueue(Make(topic, std::move(ori), std::move(value)));
}

void PubSub::Pub(std::string_view topic, const std::shared_ptr<Client>& c) {
  PubValue(topic, std::any(c), c ? json::Raw{json::Encode(c->View())} : json::Raw{});
}

bool PubSub::PubAndWait(std::string_view topic, const std::shared_ptr<Client>& c, Duration limit) {
  TopicMsg m = Make(topic, std::any(c), c ? json::Raw{json::Encode(c->View())} : json::Raw{});
  auto done = std::make_shared<std::promise<void>>();
  // Taken before the promise moves into the message, since `done` is null afterwards.
  std::future<void> delivered = done->get_future();
  m.done = std::move(done);
  bool running;
  {
    std::lock_guard l(qmu_);
    // Without a dispatcher the message is still queued, but the call returns false without waiting
    // out `limit`.
    running = thread_.joinable() && !stop_;
  }
  Enqueue(std::move(m));
  return running && delivered.wait_for(limit) == std::future_status::ready;
}

void PubSub::Sub(std::string_view topic, const std::shared_ptr<User>& u) {
  auto t = GetOrCreate(topic);
  u->AddSubTopic(t);
  t->AddSubUser(*u);
}

void PubSub::SubFunc(std::string_view topic, TopicHandler h) { GetOrCreate(topic)->AddSubHandle(std::move(h)); }

void PubSub::Start() {
  std::lock_guard l(qmu_);
  if (thread_.joinable()) return;
  // Cleared before the thread exists, or a restarted dispatcher would see the old stop and exit at
  // once.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void PubSub::Stop() {
  {
    std::lock_guard l(qmu_);
    stop_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  // A handler may call this on the dispatcher thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PubSub::Drain() {
  std::unique_lock l(qmu_);
  // An empty queue is not enough: the last message may be taken but still in delivery, which
  // `busy_` shows.
  drained_.wait(l, [&] { return stop_ || (queue_.empty() && !busy_); });
}

void PubSub::Run() {
  while (true) {
    TopicMsg m;
    {
      std::unique_lock l(qmu_);
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
      notEmpty_.wait(l, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over queued messages: they stay in the queue undelivered, and a later Start
      // resumes with them.
      if (stop_) {
        drained_.notify_all();
        return;
      }
      m = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      notFull_.notify_one();
    }
    // Whatever happens below, a publisher waiting for this message is let go.
    struct Done {
      std::shared_ptr<std::promise<void>>& p;
      ~Done() {
        if (p) p->set_value();
      }
    } done{m.done};
    auto t = GetTopic(m.TopicId);
    if (!t) {
      log::Info("未发布订阅主题收到消息");
      continue;
    }
    // A failing handler must not end the dispatcher: it is logged and the next message goes on.
    try {
      t->ApplyFunc(m);
    } catch (const std::exception& e) {
      log::Error("订阅主题处理失败", {{"topic", m.TopicId}, {"error", e.what()}});
    }
    // Outside the try, so subscribers get the push even when the handler threw.
    t->SendToSubUser(m.Msg);
  }
}

}  // namespace kiv::ws
