#pragma once
// In-process topics: handlers inside the process and console users (as "subscriber" pushes) hear
// announcements; one dispatcher delivers them in publication order.
#include <any>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>

#include "util/types.h"
#include "util/json.h"

namespace kiv::ws {

class User;
class Client;
using Bytes = std::shared_ptr<const std::string>;

struct TopicMsg {
  std::any Ori;         // the published value
  std::string TopicId;
  Bytes Msg;            // the encoded "subscriber" push
  // Set when the handlers and the subscribers have had it (for PubAndWait).
  std::shared_ptr<std::promise<void>> done;
};
using TopicHandler = std::function<void(const TopicMsg&)>;

// Topic ids in use.
inline constexpr std::string_view TopicClientDisconnect = "clientDisconnect";
inline constexpr std::string_view TopicClientCount = "clientCount";
inline constexpr std::string_view TopicCustomerLogin = "customerLogin";
inline constexpr std::string_view TopicStatusChange = "statusChange";
inline constexpr std::string_view TopicChannelUpdate = "channelUpdate";
inline constexpr std::string_view TopicRobotUpdate = "robotUpdate";
inline constexpr std::string_view TopicScriptUpdate = "scriptUpdate";
inline constexpr std::string_view TopicMsgTplUpdate = "msgTplUpdate";
inline constexpr std::string_view TopicNewTicket = "newTicket";
inline constexpr std::string_view TopicSysStatus = "sys:status";

class Topic {
 public:
  explicit Topic(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const { return id_; }
  void AddSubUser(const User& u);          // keeps the first subscription time
  bool AddSubHandle(TopicHandler h);       // false when the topic already has a handler
  void SendToSubUser(const Bytes& bytes) const;
  void ApplyFunc(const TopicMsg& m) const;
  std::map<std::string, Time> SubUsers() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::map<std::string, Time> subUsers_;
  std::shared_ptr<const TopicHandler> handler_;
};

class PubSub {
 public:
  static constexpr size_t kQueueSize = 128;
  PubSub() = default;
  ~PubSub();

  // Publishes; waits only while 128 messages are queued. `value` (wire-form JSON, empty for null)
  // is what subscribed users receive as "message", a record's keys in its own order; `ori` is what
  // handlers get.
  void PubValue(std::string_view topic, std::any ori, json::Raw value);
  template <class T>
  void Pub(std::string_view topic, const T& value) {
    PubValue(topic, std::any(value), json::Raw{json::Encode(value)});
  }
  void Pub(std::string_view topic, const std::shared_ptr<Client>& c);  // a connection: its JSON form
  void Pub(std::string_view topic) { PubValue(topic, std::any{}, json::Raw{}); }
  // Publishes a connection and waits, at most `limit`, until the handlers have run on it: for an
  // action whose reply must not go out before they know (an agent's login is answered once the
  // dialog engine can assign to them). False when the wait ran out or the dispatcher is not running.
  bool PubAndWait(std::string_view topic, const std::shared_ptr<Client>& c, Duration limit);

  void Sub(std::string_view topic, const std::shared_ptr<User>& u);
  void SubFunc(std::string_view topic, TopicHandler h);
  std::shared_ptr<Topic> GetTopic(std::string_view id) const;

  void Start();  // the dispatcher thread
  void Stop();
  // Waits until every message published so far has been delivered (tests, orderly stop).
  void Drain();

 private:
  std::shared_ptr<Topic> GetOrCreate(std::string_view id);
  TopicMsg Make(std::string_view topic, std::any ori, json::Raw value);
  void Enqueue(TopicMsg m);
  void Run();

  mutable std::mutex topicsMu_;
  std::unordered_map<std::string, std::shared_ptr<Topic>> topics_;

  std::mutex qmu_;
  std::condition_variable notEmpty_, notFull_, drained_;
  std::deque<TopicMsg> queue_;
  bool stop_ = false, busy_ = false;
  std::thread thread_;
};

}  // namespace kiv::ws
