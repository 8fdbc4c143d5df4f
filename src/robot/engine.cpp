#include "robot/engine.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "dialog/dialog.h"
#include "dialog/outbox.h"
#include "dialog/robot.h"
#include "model/robots/robots.h"
#include "model/robots/script_tree.h"
#include "model/tickets/tickets.h"
#include "model/users/users.h"
#include "protocol/envelope.h"
#include "robot/answer.h"
#include "robot/trie.h"
#include "storage/kv/holder.h"
#include "storage/kv/keystore.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/worker_pool.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv::robot {
namespace {

using dialog::Msg;
using model::robots::ScriptNode;
namespace mr = model::robots;

constexpr size_t kQueueCap = 512;
constexpr int kDrainBatch = 64;  // messages per turn on the worker pool, so no dialog holds a worker

// ---- reference copies (each replaced whole; readers keep the copy they took) ----

struct RobotsRef {
  std::unordered_map<uint64_t, std::shared_ptr<const tables::RobotRes>> robots;
  std::unordered_map<uint64_t, std::vector<uint64_t>> channelRobots;
};
using ScriptsMap = std::unordered_map<uint64_t, tables::ScriptRes>;

std::atomic<std::shared_ptr<const RobotsRef>> g_robots{std::make_shared<const RobotsRef>()};
std::atomic<std::shared_ptr<const ScriptsMap>> g_scripts{std::make_shared<const ScriptsMap>()};
std::atomic<std::shared_ptr<const MsgsMap>> g_msgs{std::make_shared<const MsgsMap>()};

// Bumped with every new template copy: a robot takes the new copy on its next answer. Robots keep
// their own reference, so answers of many dialogs do not all count references on one copy.
std::atomic<uint64_t> g_msgsVersion{1};

std::mutex g_clockMu;
std::function<std::time_t()> g_clock;
std::atomic<bool> g_clockSet{false};  // the lock is taken only when a test clock is set
std::atomic<int> g_answerDelayMs{0};

std::time_t Now() {
  if (g_clockSet.load(std::memory_order_acquire)) {
    std::lock_guard lk(g_clockMu);
    if (g_clock) return g_clock();
  }
  return std::time(nullptr);
}

// ---- one robot's script index: built from the copies of the moment, never changed ----

struct Index {
  Trie trie;
  std::unordered_map<uint64_t, std::string> rootKeys;  // script id -> root's full key
  std::unordered_map<std::string, ScriptNode> nodes;    // full key -> node
  bool IsRoot(const std::string& key) const {
    for (auto& [_, k] : rootKeys)
      if (k == key) return true;
    return false;
  }
};

std::shared_ptr<const Index> BuildIndex(const tables::Robots& r, const ScriptsMap& scripts) {
  auto idx = std::make_shared<Index>();
  for (int64_t id : StringToIntArray(r.ScriptIds)) {
    auto it = scripts.find(uint64_t(id));
    if (it == scripts.end()) continue;
    const auto& s = it->second;
    std::string event = s.Event ? s.Event->Event : std::string();
    if (s.Event) {
      std::string_view kw = s.Event->TriggerKeywords;
      size_t start = 0;
      while (start <= kw.size()) {
        size_t sp = kw.find(' ', start);
        if (sp == std::string_view::npos) sp = kw.size();
        idx->trie.Insert(kw.substr(start, sp - start), uint64_t(id));
        start = sp + 1;
      }
    }
    if (s.Script.Data.empty()) continue;
    auto tree = mr::DecodeScriptTree(s.Script.Data.text, event);
    if (!tree.ok()) {
      log::Errorf("Unmarshal scriptData失败 {}", tree.status.message());
      continue;
    }
    if (tree.value.empty()) continue;
    idx->rootKeys[uint64_t(id)] = tree.value.front().FullKey;
    for (auto& n : tree.value) {
      if (n.FullKey.empty()) continue;
      std::string key = n.FullKey;
      idx->nodes.insert_or_assign(std::move(key), std::move(n));
    }
  }
  return idx;
}

// Dialogs of one robot share its index while the scripts stay as they are.
struct IndexCache {
  std::mutex mu;
  struct Entry {
    std::shared_ptr<const ScriptsMap> scripts;
    std::string scriptIds;
    std::shared_ptr<const Index> index;
  };
  std::unordered_map<uint64_t, Entry> byRobot;

  std::shared_ptr<const Index> Get(const tables::Robots& r, const std::shared_ptr<const ScriptsMap>& scripts) {
    {
      std::lock_guard lk(mu);
      auto it = byRobot.find(r.RobotId);
      if (it != byRobot.end() && it->second.scripts == scripts && it->second.scriptIds == r.ScriptIds)
        return it->second.index;
    }
    auto idx = BuildIndex(r, *scripts);
    std::lock_guard lk(mu);
    byRobot[r.RobotId] = {scripts, r.ScriptIds, idx};
    return idx;
  }
};
IndexCache g_indexCache;

// ---- the robot of one dialog ----

struct Record {
  std::shared_ptr<const tables::RobotRes> res;
  json::Raw json, user;
};

std::shared_ptr<const Record> MakeRecord(std::shared_ptr<const tables::RobotRes> res) {
  auto r = std::make_shared<Record>();
  r->json = json::ToRaw(*res);
  r->user = res->User ? json::ToRaw(*res->User) : json::Raw{};
  r->res = std::move(res);
  return r;
}

// Messages that a visitor can see and whose failures are theirs to mend; any other failure of the
// account step stays in the log.
bool ShownToVisitor(const std::string& m) {
  static const char* const kShown[] = {"手机号格式验证失败", "请输入正确的电子邮件", "请输入正确的QQ号",
                                       "请输入正确的微信号", "不支持的账号类型", "请添加联系方式",
                                       "创建联系人失败"};
  for (auto* s : kShown)
    if (m == s) return true;
  return false;
}

class RobotImpl final : public dialog::Robot, public std::enable_shared_from_this<RobotImpl> {
 public:
  RobotImpl(std::shared_ptr<const tables::RobotRes> res, std::shared_ptr<const Index> idx,
            std::weak_ptr<dialog::Dialog> d)
      : record_(MakeRecord(std::move(res))), index_(std::move(idx)), dialog_(std::move(d)) {}

  void AddToCustomerMsg(const Msg& m) override {
    bool post = false;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        log::Errorf("AddToCustomerMsg recover: {}", "机器人已停止");
        return;
      }
      if (q_.size() >= kQueueCap) {
        log::Warnf("机器人消息队列已满，丢弃消息 {}", DialogId());
        return;
      }
      q_.push_back(m);
      if (!scheduled_) post = scheduled_ = true;
    }
    // Handed over on the worker that stored the visitor's message: the answer runs there next.
    if (post) Workers().PostNext([self = shared_from_this()] { self->Drain(); });
  }

  void Stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    q_.clear();  // what is still queued is dropped
  }

  json::Raw Record() const override { return record_.load()->json; }
  json::Raw User() const override { return record_.load()->user; }
  uint64_t Id() const override { return record_.load()->res->Robot.RobotId; }

  // The manager's refresh: the record only; the scripts stay those the dialog started with.
  void ReplaceRecord(std::shared_ptr<const tables::RobotRes> res) { record_.store(MakeRecord(std::move(res))); }

 private:
  std::string DialogId() const {
    auto d = dialog_.lock();
    return d ? d->DialogId : std::string();
  }

  void Drain() {
    for (int n = 0;; ++n) {
      Msg m;
      {
        std::lock_guard lk(mu_);
        if (stopped_ || q_.empty()) {
          scheduled_ = false;
          return;
        }
        if (n == kDrainBatch) break;
        m = std::move(q_.front());
        q_.pop_front();
      }
      if (int ms = g_answerDelayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Handle(m);
    }
    Workers().Post([self = shared_from_this()] { self->Drain(); });
  }

  const ScriptNode* Node(const std::string& key) const {
    auto it = index_->nodes.find(key);
    return it == index_->nodes.end() ? nullptr : &it->second;
  }

  void Handle(const Msg& m) {
    auto d = dialog_.lock();
    if (!d || d->removed.load()) return;
    if (!d->PrincipalUniqueId().empty()) return;  // an agent took the dialog since the message was queued
    if (m.Type == dialog::MsgTypeEvent) {
      // Only the entry of a script or an option the robot offered in this dialog.
      const ScriptNode* node = Node(m.Code);
      if (node && m.Code != lastEventKey_ && (offered_.count(m.Code) || index_->IsRoot(m.Code))) {
        lastEventKey_ = m.Code;
        Answer(*d, *node);
      }
      return;
    }
    if (!m.ReplyEvent.empty()) {
      // An answer to a node the robot opened in this dialog.
      const ScriptNode* node = Node(m.ReplyEvent);
      if (node && opened_.count(m.ReplyEvent)) ReplyEvent(*d, *node, m);
      return;
    }
    if (m.Content.empty()) return;
    uint64_t scriptId = 0;
    if (!index_->trie.Find(m.Content, scriptId) || scriptId == 0) return;
    auto rk = index_->rootKeys.find(scriptId);
    if (rk == index_->rootKeys.end()) return;
    const ScriptNode* root = Node(rk->second);
    if (root) ContentSearchProcess(*d, *root, m, rk->second);
  }

  void ContentSearchProcess(dialog::Dialog& d, const ScriptNode& node, const Msg& m, const std::string& key) {
    if (!m.Code.empty()) {
      if (m.Code == lastEventKey_) return;
      const ScriptNode* coded = Node(m.Code);
      if (!coded) return;
      lastEventKey_ = m.Code;
      return Answer(d, *coded);
    }
    // The same keyword twice in a row answers once.
    if (key == lastEventKey_) return;
    lastEventKey_ = key;
    Answer(d, node);
  }

  void Answer(dialog::Dialog& d, const ScriptNode& node) {
    opened_.insert(node.FullKey);
    if (uint64_t v = g_msgsVersion.load(std::memory_order_acquire); v != msgsVersion_) {
      msgs_ = g_msgs.load();
      msgsVersion_ = v;
    }
    // The messages of one answer leave together: one write to each connection, not one per message.
    dialog::Outbox::Scope together;
    for (auto& out : ToMsg(node, *msgs_, Now())) {
      for (auto& o : out.Options) offered_.insert(o.Event);
      d.SendMsg(std::move(out));
    }
  }

  void Tip(dialog::Dialog& d, std::string text) {
    Msg m;
    m.Type = dialog::MsgTypeSys;
    m.Code = "tips";
    m.Content = std::move(text);
    m.SendAt = std::chrono::system_clock::now();
    d.SendMsg(std::move(m));
  }
  void Say(dialog::Dialog& d, std::string text) {
    Msg m;
    m.Type = dialog::MsgTypeDialog;
    m.Content = std::move(text);
    m.SendAt = std::chrono::system_clock::now();
    d.SendMsg(std::move(m));
  }

  void ReplyEvent(dialog::Dialog& d, const ScriptNode& node, const Msg& m) {
    switch (node.Afp) {
      case mr::AfpSendMsg:
        Say(d, node.Afm);
        break;
      case mr::AfpBindUser: {
        if (done_.count(node.FullKey)) return;
        // The record first: the account step binds the visitor's stored records to the user, so a
        // first dialog saved only afterwards would stay unbound.
        d.SaveDialogRecord();
        Result<uint32_t> saved = model::users::SaveAccount(node.Afm, m.Content, d.VisitorId);
        if (saved.value == 0) {
          std::string why = saved.ok() ? std::string("创建联系人失败") : saved.status.message();
          if (!ShownToVisitor(why)) {
            log::Errorf("机器人绑定用户失败 {}", why);
            why = "创建联系人失败";
          }
          return Tip(d, why);
        }
        // Bound, though the binding of its records may have failed (logged by the users area).
        if (!saved.ok()) log::Errorf("机器人绑定用户失败 {}", saved.status.message());
        done_.insert(node.FullKey);
        ws::Hub().SendToUser(d.VisitorUid, std::make_shared<const std::string>(protocol::MakeMsg(
                                               0, "uid", "", json::H{{"uid", boost::json::value(saved.value)}})));
        CreateTicket(d, saved.value, "请尽快联系我");
        break;
      }
      case mr::AfpWorkOrder: {
        if (done_.count(node.FullKey)) return;
        done_.insert(node.FullKey);
        auto rec = record_.load();
        CreateTicket(d, rec->res->Robot.Uid, "【机器人】话术工单");
        break;
      }
      case mr::AfpSendForm:
        Say(d, "表单功能暂未开放");
        break;
      case mr::AfpSendToRESTServer:
        d.Interactivity("on.afpSend", &m, {{"key", boost::json::value(node.Key)}});
        Tip(d, "处理中,请稍候");
        break;
      default:
        break;
    }
  }

  void CreateTicket(dialog::Dialog& d, uint32_t uid, std::string title) {
    d.SaveDialogRecord();
    const uint64_t recordId = d.RecordId();
    tables::Tickets t;
    t.CreateUid = uid;
    t.Source = tables::TicketSourceImRobot;
    t.SourceData = std::to_string(Id());
    t.RelationType = tables::TicketRelationDialogRecords;
    t.RelationData.text = "[" + std::to_string(recordId) + "]";
    t.TicketTitle = std::move(title);
    t.Deadline = uint32_t(std::time(nullptr) + 86400);
    Status st = model::tickets::CreateTicket(t);
    if (!st.ok()) {
      log::Errorf("机器人创建工单失败 {}", st.message());
      return;
    }
    ws::Hub().Topics().Pub(ws::TopicNewTicket, t);
    Tip(d, "已创建工单，稍候会有商务联系您");
  }

  std::atomic<std::shared_ptr<const struct Record>> record_;
  const std::shared_ptr<const Index> index_;
  const std::weak_ptr<dialog::Dialog> dialog_;

  std::mutex mu_;
  std::deque<Msg> q_;       // GUARDED_BY(mu_)
  bool scheduled_ = false;  // GUARDED_BY(mu_): a drain is on the worker pool
  bool stopped_ = false;    // GUARDED_BY(mu_)

  // The worker's own (one drain runs at a time).
  std::string lastEventKey_;
  std::shared_ptr<const MsgsMap> msgs_;  // the template copy of the last answer
  uint64_t msgsVersion_ = 0;
  std::unordered_set<std::string> offered_;  // option keys of messages the robot sent
  std::unordered_set<std::string> opened_;   // nodes the robot answered
  std::unordered_set<std::string> done_;     // ticket and account nodes that have run
};

// ---- the engine behind the seam ----

class Engine final : public dialog::RobotEngine {
 public:
  std::shared_ptr<dialog::Robot> NewRobot(uint64_t channelId, dialog::Dialog& d) override {
    auto robots = g_robots.load();
    auto ids = robots->channelRobots.find(channelId);
    if (ids == robots->channelRobots.end() || ids->second.empty()) return nullptr;
    uint64_t id = ids->second.front();
    if (ids->second.size() > 1) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      id = ids->second[std::uniform_int_distribution<size_t>(0, ids->second.size() - 1)(rng)];
    }
    auto rec = robots->robots.find(id);
    if (rec == robots->robots.end()) return nullptr;
    auto idx = g_indexCache.Get(rec->second->Robot, g_scripts.load());
    return std::make_shared<RobotImpl>(rec->second, std::move(idx), d.weak_from_this());
  }

  void RobotsChanged(const std::vector<std::shared_ptr<dialog::Dialog>>& live) override {
    auto next = std::make_shared<RobotsRef>();
    for (auto& r : mr::GetRobotsByStatus(tables::RobotStatusEnable)) {
      uint64_t id = r.Robot.RobotId;
      for (int64_t ch : StringToIntArray(r.Robot.ChannelIds)) next->channelRobots[uint64_t(ch)].push_back(id);
      next->robots[id] = std::make_shared<const tables::RobotRes>(std::move(r));
    }
    for (auto& d : live) {
      auto r = std::dynamic_pointer_cast<RobotImpl>(d->GetRobotPtr());
      if (!r) continue;
      if (auto it = next->robots.find(r->Id()); it != next->robots.end()) r->ReplaceRecord(it->second);
    }
    g_robots.store(std::move(next));
  }

  void ScriptsChanged() override {
    auto next = std::make_shared<ScriptsMap>();
    for (auto& s : mr::AllScripts()) {
      uint64_t id = s.Script.ScriptId;
      (*next)[id] = std::move(s);
    }
    g_scripts.store(std::move(next));
  }

  void MsgsChanged() override {
    auto all = mr::GetAllMsgs();
    if (!all.ok()) return;  // the current copy stays
    auto next = std::make_shared<MsgsMap>();
    for (auto& m : all.value) {
      uint64_t id = m.Msg.MsgId;
      (*next)[id] = std::move(m);
    }
    g_msgs.store(std::move(next));
    g_msgsVersion.fetch_add(1, std::memory_order_release);
  }
};

// ---- reference topics across instances ----

std::string RelayChannel() { return config::GetCacheKey("kiv:refUpdate"); }

struct Relay {
  std::mutex mu;
  std::optional<kv::Subscription> sub;
};
Relay g_relay;

}  // namespace

void SetClockForTest(std::function<std::time_t()> now) {
  std::lock_guard lk(g_clockMu);
  g_clock = std::move(now);
  g_clockSet.store(bool(g_clock), std::memory_order_release);
}

void SetAnswerDelayForTest(int milliseconds) { g_answerDelayMs.store(milliseconds); }

void Install() {
  static Engine engine;
  dialog::SetRobotEngine(&engine);
  auto ks = kv::Use();
  if (!ks) return;
  // Another instance's announcement: "<server id> <topic>". This instance's own were published here
  // already.
  auto sub = ks->Subscribe(RelayChannel(), [](std::string_view payload) {
    size_t sp = payload.find(' ');
    if (sp == std::string_view::npos) return;
    if (payload.substr(0, sp) == config::Get()->ServerId) return;
    std::string topic(payload.substr(sp + 1));
    if (topic != ws::TopicRobotUpdate && topic != ws::TopicScriptUpdate && topic != ws::TopicMsgTplUpdate) return;
    Workers().Post([topic] { ws::Hub().Topics().Pub(topic); });
  });
  if (!sub.ok()) log::Errorf("订阅出错 {}", sub.status.message());
  std::lock_guard lk(g_relay.mu);
  g_relay.sub.emplace(std::move(sub.value));
}

void Announce(std::string_view topic) {
  ws::Hub().Topics().Pub(topic);
  if (!kv::RedisConnected()) return;  // no key store yet: nobody else to tell
  if (auto ks = kv::Use()) {
    std::string payload = config::Get()->ServerId + " " + std::string(topic);
    if (Status st = ks->Publish(RelayChannel(), payload); !st.ok()) log::Errorf("发布更新失败 {}", st.message());
  }
}

}  // namespace kiv::robot
