// The dialog engine driven end to end: a running server, visitors and agents on real WebSocket
// connections, on the embedded store and on MariaDB + Redis.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "chat/chat.h"
#include "chat/push_server.h"
#include "http/check_token.h"
#include "storage/kv/redis.h"
#include "util/http_client.h"
#include "storage/sql/holder.h"
#include "support/own_services.h"
#include "support/temp_dir.h"
#include "tables/records.h"

namespace kiv::chat {
namespace {

using namespace std::chrono_literals;

using test::TempDir;

// A key's text, empty when absent.
std::string F(const object& d, const char* key) { return d.contains(key) ? Str(d.at(key)) : std::string(); }

int Code(const std::optional<object>& r) { return r ? r->at("code").to_number<int>() : -9999; }
std::string MsgText(const std::optional<object>& r) {
  return r && r->contains("msg") ? Str(r->at("msg")) : std::string();
}

class Chat : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    remote_ = GetParam();
    if (remote_) {
      bool ok = false;
      backend_ = Backend::FromEnv(ok);
      if (!ok) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
    }
  }

  Options Opts() {
    Options o;
    o.backend = backend_;
    static std::atomic<int> n{0};
    o.cachePrefix = "kivt" + std::to_string(::getpid()) + "n" + std::to_string(n++);
    return o;
  }

  // A server with n agents and one channel served by all of them.
  Server& Make(Options o, int agents, std::vector<std::string> channelAgents = {}, int priority = 1) {
    server_ = std::make_unique<Server>(dir_.path() + "/s" + std::to_string(servers_++), std::move(o));
    agents_ = server_->SeedAgents(agents);
    sid_ = server_->SeedChannel(channelAgents, priority);
    if (seed_) seed_(*server_);
    EXPECT_TRUE(server_->Start()) << server_->LogText();
    if (!agents_.empty()) {
      Peer probe(server_->port());
      auto r = probe.Call("login", {{"token", agents_[0].token}});
      loginMissing_ = r && r->at("code").to_number<int>() == 1030;
      if (r && r->at("code").to_number<int>() == 0) probe.Call("logout");
    }
    return *server_;
  }

  std::unique_ptr<Peer> AgentPeer(int i) {
    auto p = std::make_unique<Peer>(server_->port());
    EXPECT_TRUE(p->Login(agents_[size_t(i)])) << "agent " << i;
    return p;
  }
  std::unique_ptr<Peer> Visitor(const std::string& id) {
    auto p = std::make_unique<Peer>(server_->port());
    auto r = p->StartSession(sid_, id);
    EXPECT_EQ(Code(r), 0) << MsgText(r);
    return p;
  }
#define NEED_LOGIN() \
  if (loginMissing_) GTEST_SKIP() << "this build has no agent login"
  std::string Uid(int i) const { return std::to_string(agents_[size_t(i)].uid); }

  bool remote_ = false;
  bool loginMissing_ = false;  // a build without the agent login answers it with 1030
  Backend backend_;
  TempDir dir_{"kiv-chat"};
  int servers_ = 0;
  std::unique_ptr<Server> server_;
  std::vector<Agent> agents_;
  std::string sid_;
  std::function<void(Server&)> seed_;  // more rows for the next Make, written before the server starts
};

// A visitor's message reaches the assigned agent, the agent's first answer takes the dialog (tip,
// then customerChange, then the answer), and the answer reaches the visitor.
TEST_P(Chat, VisitorToAgentAndBack) {
  Make(Opts(), 1);
  NEED_LOGIN();
  auto agent = AgentPeer(0);
  auto visitor = Visitor("visitorAAAAAAAAAAAAAAA1");
  visitor->Say("你好");
  auto fresh = agent->WaitPush("session.new");
  ASSERT_TRUE(fresh) << server_->LogText();
  EXPECT_EQ(Str(fresh->at("data").at("dialogId")), visitor->dialogId);
  EXPECT_EQ(fresh->at("code").to_number<int>(), 0);
  // The hand-over tip comes first (the assignment runs before the message is stored), then the message.
  ASSERT_TRUE(visitor->WaitContent("已转人工客服，请耐心等待"));
  ASSERT_TRUE(visitor->WaitContent("你好"));

  // The console opens the dialog and sees the transcript.
  auto opened = agent->Call("dialog.switch", {{"dialogId", visitor->dialogId}, {"sessionId", visitor->sessionId}});
  ASSERT_EQ(Code(opened), 0);
  ASSERT_TRUE(opened->at("data").is_array());
  bool seen = false;
  for (auto& m : opened->at("data").as_array()) seen = seen || F(m.as_object(), "content") == "你好";
  EXPECT_TRUE(seen);

  agent->Say("您好，请问有什么可以帮您", visitor->dialogId, visitor->sessionId);
  // Order at the visitor: the takeover tip, the customerChange op message, then the answer.
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto m = visitor->WaitMsg([](const object& d) {
      std::string code = d.contains("code") ? F(d, "code") : "";
      return code == "tips" || code == "customerChange" || (d.contains("type") && d.at("type").to_number<int>() == 1);
    });
    ASSERT_TRUE(m) << "message " << i;
    order.push_back(m->contains("code") ? Str(m->at("code")) : Str(m->at("content")));
    if (i == 0) {
      EXPECT_EQ(Str(m->at("content")), "客服1 为您服务");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tips", "customerChange", "您好，请问有什么可以帮您"}));

  // The agent's console gets session updates with the latest message.
  auto upd = agent->WaitPush("session.update");
  ASSERT_TRUE(upd);
  EXPECT_EQ(Str(upd->at("data").at("dialogId")), visitor->dialogId);

  // A second start by the same visitor (page reload) gets the same dialog and session, and no new
  // "session.new" reaches the agent.
  auto again = std::make_unique<Peer>(server_->port());
  auto r = again->StartSession(sid_, "visitorAAAAAAAAAAAAAAA1");
  ASSERT_EQ(Code(r), 0);
  EXPECT_EQ(again->dialogId, visitor->dialogId);
  EXPECT_EQ(again->sessionId, visitor->sessionId);
  EXPECT_EQ(Str(r->at("data").at("customer").at("uniqueId")), Uid(0));
  EXPECT_FALSE(agent->WaitPush("session.new", 300ms));
  visitor->Say("再问一下");
  EXPECT_TRUE(again->WaitContent("再问一下"));
  auto pushed = agent->WaitContent("再问一下");
  ASSERT_TRUE(pushed);
  // The console's session update carries the message as its "dialog.msg" did, sender and all.
  std::optional<object> latest;
  while (!latest) {
    auto u = agent->WaitPush("session.update");
    ASSERT_TRUE(u) << "no session update with the message";
    const auto& msg = u->at("data").at("msg");
    if (msg.is_object() && msg.as_object().contains("content") && Str(msg.at("content")) == "再问一下")
      latest = msg.as_object();
  }
  EXPECT_EQ(*latest, *pushed);
  EXPECT_TRUE(pushed->contains("sendClient"));
}

TEST_P(Chat, SessionStartCases) {
  Make(Opts(), 0);
  // Without a visitor id a new one comes first, then the start reply.
  Peer p(server_->port());
  p.ws->SendAction("session.start", Params({{"sid", sid_}}));
  auto vid = p.ws->WaitFor("visitorId");
  ASSERT_TRUE(vid);
  std::string id = Str(vid->at("data").at("visitorId"));
  EXPECT_EQ(id.size(), 22u);
  auto reply = p.ws->WaitFor("session.start");
  ASSERT_EQ(Code(reply), 0);
  EXPECT_EQ(Str(reply->at("data").at("dialogId")), sid_ + "." + id);
  EXPECT_EQ(Str(reply->at("data").at("sessionId")).size(), 8u);
  EXPECT_TRUE(reply->at("data").at("customer").is_null());
  EXPECT_TRUE(reply->at("data").at("robot").is_null());

  struct Case {
    const char* name;
    object params;
    int code;
    const char* msg;
  };
  const Case cases[] = {
      {"no sid", {{"visitorId", "v1"}}, 1, "客户端未授权"},
      {"unknown channel", {{"sid", "nope"}, {"visitorId", "visitorBBBBBBBBBBBBBBBB"}}, 12, "获取渠道信息失败"},
      {"params of the wrong type", {{"sid", 5}}, 1, "发起客服会话失败"},
      {"an agent's id claimed by a visitor", {{"sid", sid_}, {"visitorId", "1"}}, 13, "访客ID无效"},
      {"the statistics user claimed by a visitor", {{"sid", sid_}, {"visitorId", ":sys:"}}, 13, "访客ID无效"},
      {"an id of the statistics kind", {{"sid", sid_}, {"visitorId", ":x"}}, 13, "访客ID无效"},
  };
  for (const auto& c : cases) {
    Peer q(server_->port());
    auto r = q.Call("session.start", c.params);
    EXPECT_EQ(Code(r), c.code) << c.name;
    EXPECT_EQ(MsgText(r), c.msg) << c.name;
  }
  // Dialog lookups.
  const std::pair<object, const char*> lookups[] = {
      {{{"dialogId", ""}, {"sessionId", "x"}, {"msg", "a"}}, "会话已结束"},
      {{{"dialogId", "nope"}, {"sessionId", "x"}, {"msg", "a"}}, "获取会话信息失败"},
      {{{"dialogId", sid_ + "." + id}, {"sessionId", "wrong"}, {"msg", "a"}}, "加入会话失败"},
  };
  for (const auto& [params, msg] : lookups) {
    auto r = p.Call("dialog.msg", params);
    EXPECT_EQ(Code(r), 1) << msg;
    EXPECT_EQ(MsgText(r), msg);
  }
  // Another visitor with the right ids may neither write into the dialog nor watch it.
  Peer other(server_->port());
  ASSERT_EQ(Code(other.StartSession(sid_, "visitorNNNNNNNNNNNNNNN1")), 0);
  object ids{{"dialogId", sid_ + "." + id}, {"sessionId", Str(reply->at("data").at("sessionId"))}, {"msg", "x"}};
  for (const char* action : {"dialog.msg", "dialog.switch", "dialog.event"}) {
    auto r = other.Call(action, ids);
    EXPECT_EQ(Code(r), 1) << action;
    EXPECT_EQ(MsgText(r), "加入会话失败") << action;
  }
}

TEST_P(Chat, DuplicateTextRefused) {
  Make(Opts(), 1);
  NEED_LOGIN();
  auto agent = AgentPeer(0);
  auto visitor = Visitor("visitorCCCCCCCCCCCCCCC1");
  visitor->Say("同样的话");
  ASSERT_TRUE(visitor->WaitContent("同样的话"));
  auto again = visitor->Call("dialog.msg", {{"dialogId", visitor->dialogId}, {"sessionId", visitor->sessionId}, {"msg", "同样的话"}});
  EXPECT_EQ(Code(again), 4);
  EXPECT_EQ(MsgText(again), "请不要重复发送");
  // The same text from the other side is accepted.
  agent->Say("同样的话", visitor->dialogId, visitor->sessionId);
  EXPECT_TRUE(visitor->WaitMsg([&](const object& d) {
    return F(d, "content") == "同样的话" && d.contains("sendClient") &&
           Str(d.at("sendClient").at("uniqueId")) == Uid(0);
  }));
}

// Two online agents share the dialogs in turn; a busy agent gets none while an online one is there.
TEST_P(Chat, AssignmentAlternatesAndSkipsBusy) {
  Make(Opts(), 3);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto b = AgentPeer(1);
  auto c = AgentPeer(2);
  ASSERT_EQ(Code(c->Call("clients.changeStatus", {{"status", 1}})), 0);
  std::vector<std::unique_ptr<Peer>> visitors;
  std::map<std::string, int> got;
  for (int i = 0; i < 4; ++i) {
    visitors.push_back(Visitor("visitorDDDDDDDDDDDDDDD" + std::to_string(i)));
    visitors.back()->Say("hi");
    for (auto* p : {a.get(), b.get(), c.get()}) {
      if (p->WaitPush("session.new", p == c.get() ? 100ms : 600ms)) got[p == a.get() ? "a" : p == b.get() ? "b" : "c"]++;
    }
  }
  EXPECT_EQ(got["a"], 2);
  EXPECT_EQ(got["b"], 2);
  EXPECT_EQ(got["c"], 0);
}

// maxReceptionCount 1: the next visitors wait with a numbered tip; a second agent logging in works
// the queue off front to back and the tips of those still waiting are replaced in place.
TEST_P(Chat, WaitQueueWorkedOff) {
  Options o = Opts();
  o.maxReceptionCount = 1;
  Make(o, 2);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto v1 = Visitor("visitorEEEEEEEEEEEEEEE1");
  v1->Say("first");
  ASSERT_TRUE(a->WaitPush("session.new"));
  auto v2 = Visitor("visitorEEEEEEEEEEEEEEE2");
  v2->Say("second");
  auto tip2 = v2->WaitMsg([](const object& d) { return F(d, "uniqueId") == "waitQueue"; });
  ASSERT_TRUE(tip2);
  EXPECT_EQ(Str(tip2->at("content")), "人工客服繁忙，还需等待 1 人");
  auto v3 = Visitor("visitorEEEEEEEEEEEEEEE3");
  v3->Say("third");
  auto tip3 = v3->WaitMsg([](const object& d) { return F(d, "uniqueId") == "waitQueue"; });
  ASSERT_TRUE(tip3);
  EXPECT_EQ(Str(tip3->at("content")), "人工客服繁忙，还需等待 2 人");
  EXPECT_FALSE(a->WaitPush("session.new", 300ms));

  auto b = AgentPeer(1);
  auto served = b->WaitPush("session.new");
  ASSERT_TRUE(served) << server_->LogText();
  EXPECT_EQ(Str(served->at("data").at("dialogId")), v2->dialogId);
  auto moved = v3->WaitMsg([](const object& d) { return F(d, "uniqueId") == "waitQueue"; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(Str(moved->at("content")), "人工客服繁忙，还需等待 1 人");
  // The replaced tip keeps its place: one waiting tip in v3's transcript, with the new text.
  auto t = v3->Call("dialog.switch", {{"dialogId", v3->dialogId}, {"sessionId", v3->sessionId}});
  ASSERT_EQ(Code(t), 0);
  int tips = 0;
  for (auto& m : t->at("data").as_array()) {
    if (Str(m.at("uniqueId")) == "waitQueue") {
      ++tips;
      EXPECT_EQ(Str(m.at("content")), "人工客服繁忙，还需等待 1 人");
    }
  }
  EXPECT_EQ(tips, 1);
}

// An assigned dialog nobody takes within assignInterval is reassigned by force: the agent gets
// "session.close" and then "session.new" again (the only agent).
TEST_P(Chat, ForcedReassignment) {
  Options o = Opts();
  o.assignInterval = "1s";
  Make(o, 1);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto v = Visitor("visitorFFFFFFFFFFFFFFF1");
  v->Say("anyone?");
  ASSERT_TRUE(a->WaitPush("session.new"));
  auto closed = a->WaitPush("session.close", 4s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(Str(closed->at("data")), v->dialogId);
  auto again = a->WaitPush("session.new", 2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(Str(again->at("data").at("dialogId")), v->dialogId);
}

// The closing warning, the extension by a visitor message and the end with "sys.ended". With a
// session this short the warning comes at the dialog's first guard tick, before any console can
// have opened the dialog; the console's copy of the warning is checked in ClosePermissions.
TEST_P(Chat, WarningExtensionAndEnd) {
  Options o = Opts();
  o.sessionExpire = "4s";
  Make(o, 1);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto v = Visitor("visitorGGGGGGGGGGGGGGG1");
  v->Say("hello");
  ASSERT_TRUE(a->WaitPush("session.new"));
  a->Say("hi there", v->dialogId, v->sessionId);
  ASSERT_TRUE(v->WaitContent("hi there"));
  ASSERT_EQ(Code(a->Call("dialog.switch", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  ASSERT_TRUE(v->WaitContent("会话即将结束，感谢您的来访", 4s));
  // Keep the visitor's heartbeat fresh and extend the session by writing.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1500ms);
    v->ws->SendAction("ping");
    v->Say("still here " + std::to_string(i));
  }
  EXPECT_FALSE(v->ws->WaitFor("sys.ended", 10ms));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(v->WaitContent("会话即将结束，感谢您的来访", 10ms)) << "the warning is not repeated";
  auto ended = v->ws->WaitFor("sys.ended", 8s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(v->WaitContent("会话已结束", 1s));
  EXPECT_TRUE(a->WaitMsg([](const object& d) { return F(d, "code") == "closeDialogWindow"; }, 2s));
  EXPECT_TRUE(a->WaitPush("session.close", 2s));
  EXPECT_TRUE(v->ws->WaitClosed(3s));
  if (!remote_) return;
  // An answer for the ended dialog is dropped.
  kv::RedisOptions ro;
  ro.addr = backend_.redisAddr;
  auto redis = kv::NewRedisStore(ro);
  ASSERT_TRUE(redis.ok());
  std::string late = json::Encode(json::H{{"dialogId", boost::json::value(v->dialogId)},
                                          {"type", boost::json::value(1)},
                                          {"content", boost::json::value("太迟的回答")}});
  ASSERT_TRUE(redis.value->Publish(server_->options().cachePrefix + ":rsc", late).ok());
  EXPECT_FALSE(a->WaitContent("太迟的回答", 300ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(server_->LogText().find("获取对话信息失败:" + v->dialogId), std::string::npos);
}

// An agent who logged out may log in again at once from another connection: the logged-out
// connection's removal runs later on the hub task, and until then it must not hold the account.
// A few rounds, since the window between the logout's reply and that removal is short.
TEST_P(Chat, LoginRightAfterALogoutElsewhere) {
  Make(Opts(), 1);
  NEED_LOGIN();
  for (int round = 0; round < 20; ++round) {
    Peer before(server_->port());
    ASSERT_TRUE(before.Login(agents_[0])) << "round " << round;
    ASSERT_EQ(Code(before.Call("logout")), 0) << "round " << round;
    Peer after(server_->port());
    auto r = after.Call("login", {{"token", agents_[0].token}});
    ASSERT_EQ(Code(r), 0) << "round " << round << ": " << MsgText(r);
    ASSERT_EQ(Code(after.Call("logout")), 0) << "round " << round;
  }
}

TEST_P(Chat, ClosePermissions) {
  Make(Opts(), 2);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto b = AgentPeer(1);
  auto v = Visitor("visitorHHHHHHHHHHHHHHH1");
  v->Say("hello");
  object ids{{"dialogId", v->dialogId}, {"sessionId", v->sessionId}};
  // Nobody took it yet.
  auto r = b->Call("dialog.close", ids);
  EXPECT_EQ(Code(r), 2);
  EXPECT_EQ(MsgText(r), "没有权限执行该操作");
  ASSERT_EQ(Code(a->Call("dialog.assume", ids)), 0);
  ASSERT_EQ(Code(a->Call("dialog.switch", ids)), 0);
  auto twice = b->Call("dialog.assume", ids);
  EXPECT_EQ(Code(twice), 4);
  EXPECT_EQ(MsgText(twice), "人工接管会话失败");
  EXPECT_EQ(Code(b->Call("dialog.close", ids)), 2);
  // A visitor is not an agent at all.
  EXPECT_EQ(Code(v->Call("dialog.close", ids)), 1010);
  auto ok = a->Call("dialog.close", ids);
  EXPECT_EQ(Code(ok), 0);
  EXPECT_TRUE(ok->at("data").is_null());
  // 30 seconds left: the warning comes at the next tick, to the visitor and to the console that has
  // the dialog open (not to the one that never opened it).
  EXPECT_TRUE(v->WaitContent("会话即将结束，感谢您的来访", 2s));
  EXPECT_TRUE(a->WaitContent("会话即将结束，现在回复延长会话周期", 2s));
  EXPECT_FALSE(b->WaitContent("会话即将结束，现在回复延长会话周期", 200ms));
  auto count = a->Call("session.count");
  EXPECT_EQ(Code(count), 0);
  EXPECT_EQ(count->at("data").to_number<int>(), 1);
}

// A stored file sent into the dialog by either side reaches every watcher as a type 1 "res" message
// with the file's row and its sender, and stays in the transcript; an id without a row still sends
// (an empty row); a failing read is refused with code 2 and sends nothing.
TEST_P(Chat, ResourceMessages) {
  uint32_t rid = 0;
  seed_ = [&](Server& s) { rid = s.SeedResource("image", "images/2026/photo.png", "image/png"); };
  Make(Opts(), 1);
  NEED_LOGIN();
  ASSERT_NE(rid, 0u);
  auto agent = AgentPeer(0);
  auto v = Visitor("visitorPPPPPPPPPPPPPPP1");
  object ids{{"dialogId", v->dialogId}, {"sessionId", v->sessionId}};
  ASSERT_EQ(Code(agent->Call("dialog.switch", ids)), 0);
  auto send = [&](Peer& from, uint64_t resourceId) {
    object p = ids;
    p["resourceId"] = resourceId;
    from.ws->SendAction("dialog.resMsg", Params(p));
  };
  auto isRes = [](const object& d) { return F(d, "code") == "res"; };
  auto sender = [](const object& m) {
    return m.contains("sendClient") ? F(m.at("sendClient").as_object(), "uniqueId") : std::string();
  };

  send(*v, rid);
  for (Peer* p : {v.get(), agent.get()}) {
    auto m = p->WaitMsg(isRes);
    ASSERT_TRUE(m) << (p == v.get() ? "visitor" : "agent") << server_->LogText();
    EXPECT_EQ(m->at("type").to_number<int>(), 1);
    EXPECT_FALSE(m->contains("content"));
    EXPECT_GT(m->at("msgId").to_number<int64_t>(), 0);
    EXPECT_EQ(sender(*m), v->visitorId);
    ASSERT_TRUE(m->contains("resource") && m->at("resource").is_object());
    const auto& r = m->at("resource").as_object();
    EXPECT_EQ(r.at("resourceId").to_number<uint32_t>(), rid);
    EXPECT_EQ(F(r, "scenes"), "image");
    EXPECT_EQ(F(r, "path"), "images/2026/photo.png");
    EXPECT_EQ(F(r, "mimeType"), "image/png");
  }
  EXPECT_FALSE(v->ws->WaitFor("dialog.resMsg", 200ms));  // no reply to the sender

  send(*agent, rid);
  auto fromAgent = v->WaitMsg(isRes);
  ASSERT_TRUE(fromAgent);
  EXPECT_EQ(sender(*fromAgent), Uid(0));

  send(*v, 999999);
  auto empty = v->WaitMsg(isRes);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->contains("resource") && empty->at("resource").is_object());
  EXPECT_FALSE(empty->at("resource").as_object().contains("resourceId"));
  EXPECT_FALSE(empty->at("resource").as_object().contains("path"));

  auto t = v->Call("dialog.switch", ids);
  ASSERT_EQ(Code(t), 0);
  std::vector<std::pair<std::string, uint32_t>> stored;  // sender, resource id
  for (auto& m : t->at("data").as_array()) {
    const auto& o = m.as_object();
    if (!isRes(o)) continue;
    const auto& r = o.at("resource").as_object();
    stored.emplace_back(sender(o), r.contains("resourceId") ? r.at("resourceId").to_number<uint32_t>() : 0);
  }
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, uint32_t>>{{v->visitorId, rid}, {Uid(0), rid}, {v->visitorId, 0}}));

  const std::pair<object, const char*> lookups[] = {
      {{{"dialogId", "nope"}, {"sessionId", v->sessionId}, {"resourceId", rid}}, "获取会话信息失败"},
      {{{"dialogId", v->dialogId}, {"sessionId", "wrong"}, {"resourceId", rid}}, "加入会话失败"},
  };
  for (const auto& [params, msg] : lookups) {
    auto r = v->Call("dialog.resMsg", params);
    EXPECT_EQ(Code(r), 1) << msg;
    EXPECT_EQ(MsgText(r), msg);
  }

  // The table taken away under the running server makes the read fail.
  auto db = sql::DB();
  const std::string table = db.TableName("resources"), away = table + "_away";
  ASSERT_TRUE(db.Exec("ALTER TABLE " + table + " RENAME TO " + away).ok());
  struct PutBack {
    sql::Db& db;
    const std::string &from, &to;
    ~PutBack() { (void)db.Exec("ALTER TABLE " + from + " RENAME TO " + to); }
  } putBack{db, away, table};
  auto failed = v->Call("dialog.resMsg", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}, {"resourceId", rid}});
  EXPECT_EQ(Code(failed), 2) << MsgText(failed);
  EXPECT_FALSE(MsgText(failed).empty());
  EXPECT_FALSE(v->WaitMsg(isRes, 200ms));
}

// With no agent online a visitor's message asks nobody; asking for a human gets the offline tip
// once (the same event again is ignored), with no reply to the event, and the tip is kept.
TEST_P(Chat, OfflineTipWhenHumanAsked) {
  struct Case {
    const char* name;
    int agents;
    bool loginAndOut;
  };
  const Case cases[] = {{"no agent ever online", 0, false}, {"the only agent logged out", 1, true}};
  const std::string offline = "暂无客服在线，请留言亲～";
  int n = 0;
  for (const auto& tc : cases) {
    Make(Opts(), tc.agents);
    if (tc.loginAndOut) {
      NEED_LOGIN();
      auto a = AgentPeer(0);
      a->ws->SendAction("logout");
      // Closed means gone: no pause for the dialog engine to hear of it (it used to be a guess).
      ASSERT_TRUE(a->ws->WaitClosed()) << tc.name;
    }
    auto v = Visitor("visitorQQQQQQQQQQQQQQQ" + std::to_string(++n));
    v->Say("有人吗");
    ASSERT_TRUE(v->WaitContent("有人吗")) << tc.name;
    object human{{"dialogId", v->dialogId}, {"sessionId", v->sessionId}, {"event", "humanCustomer"}};
    v->ws->SendAction("dialog.event", Params(human));
    auto isTip = [](const object& d) { return F(d, "code") == "tips"; };
    auto tip = v->WaitMsg(isTip);
    ASSERT_TRUE(tip) << tc.name << server_->LogText();
    EXPECT_EQ(tip->at("type").to_number<int>(), 2) << tc.name;
    EXPECT_EQ(F(*tip, "content"), offline) << tc.name;
    EXPECT_EQ(F(*tip, "uniqueId"), "") << tc.name;
    EXPECT_FALSE(tip->contains("sendClient")) << tc.name;
    EXPECT_FALSE(v->ws->WaitFor("dialog.event", 200ms)) << tc.name;
    v->ws->SendAction("dialog.event", Params(human));
    EXPECT_FALSE(v->WaitMsg(isTip, 300ms)) << tc.name;

    auto t = v->Call("dialog.switch", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}});
    ASSERT_EQ(Code(t), 0) << tc.name;
    std::vector<std::string> said;
    for (auto& m : t->at("data").as_array()) said.push_back(F(m.as_object(), "content"));
    EXPECT_EQ(said, (std::vector<std::string>{"有人吗", offline})) << tc.name;
    server_->Stop();
  }
}

std::vector<tables::DialogRecords> Records() {
  std::vector<tables::DialogRecords> rows;
  (void)sql::DB().Model<tables::DialogRecords>().Order("dialog_record_id ASC").Find(rows);
  return rows;
}

// Every live dialog's record is saved by the orderly stop; after a restart (Redis keeps the session)
// the same session continues and the stored transcript keeps every message in order.
TEST_P(Chat, RecordsSavedOnStopAndMergedAfterRestart) {
  Options o = Opts();
  Make(o, 1);
  NEED_LOGIN();
  {
    auto a = AgentPeer(0);
    auto v = Visitor("visitorIIIIIIIIIIIIIII1");
    v->Say("one");
    ASSERT_TRUE(v->WaitContent("one"));
    v->Say("two");
    ASSERT_TRUE(v->WaitContent("two"));
    EXPECT_EQ(server_->Stop(), 0);
  }
  auto rows = Records();
  ASSERT_EQ(rows.size(), 1u);
  std::vector<boost::json::value> msgs;
  ASSERT_TRUE(json::Decode(std::string_view(rows[0].DialogMsg.text), msgs).ok());
  std::vector<std::string> contents;
  for (auto& m : msgs) {
    if (m.as_object().contains("content")) contents.push_back(Str(m.at("content")));
  }
  EXPECT_NE(std::find(contents.begin(), contents.end(), "two"), contents.end());
  // The visitor's messages carry the sender's connection in the stored transcript too.
  bool withSender = false;
  for (auto& m : msgs) {
    const auto& o = m.as_object();
    if (F(o, "content") == "two" && o.contains("sendClient"))
      withSender = F(o.at("sendClient").as_object(), "uniqueId") == "visitorIIIIIIIIIIIIIII1";
  }
  EXPECT_TRUE(withSender);
  EXPECT_EQ(rows[0].VisitorId, "visitorIIIIIIIIIIIIIII1");
  EXPECT_TRUE(rows[0].CustomerUser.empty());  // JSON null: nobody took the dialog
  if (!remote_) return;  // the embedded key store does not outlive the process

  ASSERT_TRUE(server_->Start());
  {
    auto v = Visitor("visitorIIIIIIIIIIIIIII1");
    EXPECT_EQ(v->sessionId, rows[0].SessionId);
    v->Say("three");
    ASSERT_TRUE(v->WaitContent("three"));
    EXPECT_EQ(server_->Stop(), 0);
  }
  auto after = Records();
  ASSERT_EQ(after.size(), 1u);
  std::vector<boost::json::value> merged;
  ASSERT_TRUE(json::Decode(std::string_view(after[0].DialogMsg.text), merged).ok());
  ASSERT_GT(merged.size(), msgs.size());
  int64_t prev = 0;
  for (auto& m : merged) {
    int64_t id = m.at("msgId").to_number<int64_t>();
    EXPECT_GT(id, prev);
    prev = id;
  }
  EXPECT_EQ(Str(merged.back().at("content")), "three");
}

// A visitor message is posted to the push server with its two headers; the reply, as JSON or as
// plain text, shows in the dialog as a message from nobody. An agent's message is not posted.
TEST_P(Chat, PushServerReplies) {
  struct Case {
    const char* name;
    std::string body, type, want;
  };
  const Case cases[] = {
      {"json", R"({"type":1,"content":"机器回答"})", "application/json", "机器回答"},
      {"plain text", "纯文本回答", "text/plain", "纯文本回答"},
  };
  for (const auto& tc : cases) {
    PushServer push(tc.body, tc.type);
    Options o = Opts();
    o.pushServer = push.Url();
    Make(o, 1);
    NEED_LOGIN();
    auto v = Visitor("visitorJJJJJJJJJJJJJJJ1");
    v->Say("问题");
    auto answer = v->WaitMsg([&](const object& d) { return F(d, "content") == tc.want; });
    ASSERT_TRUE(answer) << tc.name << server_->LogText();
    EXPECT_EQ(answer->at("type").to_number<int>(), 1) << tc.name;
    EXPECT_FALSE(answer->contains("sendClient")) << tc.name;
    // The new session was posted first; the message follows.
    for (int i = 0; i < 100; ++i) {
      bool seen = false;
      for (auto& r : push.Requests()) seen = seen || r.find("\"event\":\"msg\"") != std::string::npos;
      if (seen) break;
      std::this_thread::sleep_for(30ms);
    }
    bool posted = false;
    for (auto& r : push.Requests()) {
      if (r.find("\"event\":\"msg\"") == std::string::npos) continue;
      posted = true;
      EXPECT_NE(r.find("Kiv-Push-Token: " + o.pushToken), std::string::npos) << tc.name;
      EXPECT_NE(r.find("Kiv-Version: 4.0"), std::string::npos) << tc.name;
      EXPECT_NE(r.find("\"ctx\":\"问题\""), std::string::npos) << tc.name;
    }
    EXPECT_TRUE(posted) << tc.name;
    // The token is masked in the test-mode trace.
    EXPECT_EQ(server_->LogText().find("Kiv-Push-Token: " + o.pushToken), std::string::npos) << tc.name;
    server_->Stop();
  }
}

// Two instances share Redis: an answer published on the answers channel reaches the dialog on the
// instance that holds it; a taken dialog shows it to the agents only; an ended dialog drops it.
TEST_P(Chat, AnswersChannelAcrossInstances) {
  if (!remote_) GTEST_SKIP() << "needs the shared Redis";
  Options o = Opts();
  Make(o, 1);
  NEED_LOGIN();
  auto other = std::make_unique<Server>(dir_.path() + "/other", o);
  ASSERT_TRUE(other->Start());
  auto v = Visitor("visitorKKKKKKKKKKKKKKK1");
  // The other instance's engine starts with its first dialog; it holds a dialog of its own.
  Peer elsewhere(other->port());
  ASSERT_EQ(Code(elsewhere.StartSession(sid_, "visitorKKKKKKKKKKKKKKK2")), 0);
  kv::RedisOptions ro;
  ro.addr = backend_.redisAddr;
  auto redis = kv::NewRedisStore(ro);
  ASSERT_TRUE(redis.ok());
  std::string channel = o.cachePrefix + ":rsc";
  std::string answer = json::Encode(json::H{{"dialogId", boost::json::value(v->dialogId)},
                                            {"type", boost::json::value(1)},
                                            {"content", boost::json::value("来自外部的回答")}});
  ASSERT_TRUE(redis.value->Publish(channel, answer).ok());
  auto got = v->WaitContent("来自外部的回答");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("type").to_number<int>(), 1);
  EXPECT_FALSE(elsewhere.WaitContent("来自外部的回答", 200ms));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(other->LogText().find("获取对话信息失败"), std::string::npos);
  // Taken by an agent: only the agents see it, as an op message, and it is not stored.
  auto a = AgentPeer(0);
  ASSERT_EQ(Code(a->Call("dialog.assume", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  ASSERT_EQ(Code(a->Call("dialog.switch", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  std::string second = json::Encode(json::H{{"dialogId", boost::json::value(v->dialogId)},
                                            {"type", boost::json::value(1)},
                                            {"content", boost::json::value("给客服看的")}});
  ASSERT_TRUE(redis.value->Publish(channel, second).ok());
  auto op = a->WaitMsg([](const object& d) { return F(d, "code") == "subscribeChannel"; });
  ASSERT_TRUE(op);
  EXPECT_EQ(Str(op->at("content")), "给客服看的");
  EXPECT_FALSE(v->WaitContent("给客服看的", 300ms));
  other->Stop();
}

// The three record actions and the signed listing read what the takeovers saved.
TEST_P(Chat, RecordActionsAndSignedListing) {
  Make(Opts(), 1);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  std::vector<std::unique_ptr<Peer>> vs;
  for (int i = 0; i < 2; ++i) {
    auto v = std::make_unique<Peer>(server_->port());
    object p{{"sid", sid_}, {"visitorId", "visitorLLLLLLLLLLLLLLL" + std::to_string(i)}, {"buid", "biz-1"}};
    ASSERT_EQ(Code(v->Call("session.start", p)), 0);
    auto r = v->Call("session.start", p);  // the same session again
    v->dialogId = Str(r->at("data").at("dialogId"));
    v->sessionId = Str(r->at("data").at("sessionId"));
    v->Say("记录" + std::to_string(i));
    ASSERT_TRUE(v->WaitContent("记录" + std::to_string(i)));
    ASSERT_EQ(Code(a->Call("dialog.assume", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
    vs.push_back(std::move(v));
  }
  auto page = a->Call("records.pageList", {{"p", 1}, {"limit", 10}});
  ASSERT_EQ(Code(page), 0);
  ASSERT_EQ(page->at("data").at("count").to_number<int>(), 2);
  auto& rows = page->at("data").at("rows").as_array();
  std::string newer = Str(rows[0].at("dialogRecordID")), older = Str(rows[1].at("dialogRecordID"));
  EXPECT_EQ(Str(rows[0].at("visitorId")), "visitorLLLLLLLLLLLLLLL1");
  EXPECT_TRUE(rows[0].at("channel").is_object());
  EXPECT_EQ(Str(rows[0].at("customerUser").at("uniqueId")), Uid(0));

  auto both = a->Call("records.findByIds", {{"ids", older + "," + newer}});
  ASSERT_EQ(Code(both), 0);
  EXPECT_EQ(Str(both->at("data").at("user").at("uniqueId")), "visitorLLLLLLLLLLLLLLL1");
  std::vector<std::string> contents;
  for (auto& m : both->at("data").at("msgList").as_array()) {
    if (F(m.as_object(), "content").rfind("记录", 0) == 0) contents.push_back(F(m.as_object(), "content"));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"记录1", "记录0"}));  // the newer dialog first
  auto none = a->Call("records.findByIds", {{"ids", "999999"}});
  EXPECT_TRUE(none->at("data").is_null());

  auto mine = a->Call("records.findRecords", {{"visitorId", "visitorLLLLLLLLLLLLLLL0"}, {"p", 1}, {"limit", 10}});
  ASSERT_EQ(Code(mine), 0);
  EXPECT_EQ(mine->at("data").at("count").to_number<int>(), 1);
  auto missing = a->Call("records.findRecords", {{"p", 1}});
  EXPECT_EQ(Code(missing), 1);
  EXPECT_EQ(MsgText(missing), "缺少必要查询参数");

  auto get = [&](const std::string& query) {
    std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/business/records?t=" + t +
                      "&sign=" + http::Md5Hex(t + server_->options().pushToken) + query;
    auto r = httpc::Get(url);
    EXPECT_TRUE(r.ok()) << r.status.message();
    return json::Parse(r.value.body).value;
  };
  auto listed = get("&p=1&limit=1&buid=biz-1");
  EXPECT_EQ(listed.at("code").to_number<int>(), 200);
  EXPECT_EQ(listed.at("data").at("count").to_number<int>(), 2);
  EXPECT_EQ(listed.at("data").at("rows").as_array().size(), 1u);
  EXPECT_EQ(Str(listed.at("data").at("rows").at(0).at("dialogRecordID")), newer);
  auto later = get("&p=1&limit=10&buid=biz-1&start=2999-01-01");
  EXPECT_EQ(later.at("data").at("count").to_number<int>(), 0);
  const std::pair<const char*, const char*> refusals[] = {
      {"&limit=10&buid=biz-1", "页码为必填字段"},
      {"&p=1&buid=biz-1", "每页条数为必填字段"},
      {"&p=1&limit=10", "咨询用户UID为必填字段"},
      {"&p=1&limit=10&buid=biz-1&start=2024-13-01", "时间格式的格式必须是2006-01-02"},
  };
  for (const auto& [q, msg] : refusals) {
    auto r = get(q);
    EXPECT_EQ(r.at("code").to_number<int>(), 201001) << q;
    EXPECT_EQ(Str(r.at("msg")), msg) << q;
  }
}

// Reports go out on "sub:" + the answers channel: a visitor's message, not an agent's, and the
// knowledge reload without a dialog; a dialog's reports in the order of its messages.
TEST_P(Chat, ReportsPublished) {
  if (!remote_) GTEST_SKIP() << "the embedded key store lives inside the server process";
  Options o = Opts();
  Make(o, 1);
  NEED_LOGIN();
  kv::RedisOptions ro;
  ro.addr = backend_.redisAddr;
  auto redis = kv::NewRedisStore(ro);
  ASSERT_TRUE(redis.ok());
  std::mutex mu;
  std::vector<std::string> seen;
  auto sub = redis.value->Subscribe("sub:" + o.cachePrefix + ":rsc", [&](std::string_view m) {
    std::lock_guard lk(mu);
    seen.emplace_back(m);
  });
  ASSERT_TRUE(sub.ok());
  auto a = AgentPeer(0);
  auto v = Visitor("visitorMMMMMMMMMMMMMMM1");
  v->Say("上报的话");
  ASSERT_TRUE(v->WaitContent("上报的话"));
  a->Say("客服的话", v->dialogId, v->sessionId);
  ASSERT_TRUE(v->WaitContent("客服的话"));
  ASSERT_EQ(Code(a->Call("knowledge.reload")), 0);
  auto has = [&](const std::string& needle) {
    std::lock_guard lk(mu);
    for (auto& m : seen)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 100 && !has("knowledgeReload"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(has("\"ctx\":\"上报的话\""));
  {
    // The visitor message's report names its sender and carries the visitor's connection record.
    std::lock_guard lk(mu);
    auto it = std::find_if(seen.begin(), seen.end(), [](const std::string& m) { return m.find("上报的话") != m.npos; });
    ASSERT_NE(it, seen.end());
    EXPECT_NE(it->find("\"msg\":{\"uid\":\"visitorMMMMMMMMMMMMMMM1\",\"ctx\":\"上报的话\",\"msgType\":1"), it->npos) << *it;
    const size_t visitor = it->find("\"visitor\":{");
    ASSERT_NE(visitor, it->npos) << *it;
    EXPECT_NE(it->find("\"uniqueId\":\"visitorMMMMMMMMMMMMMMM1\"", visitor), it->npos) << *it;
  }
  EXPECT_TRUE(has("\"event\":\"session.new\""));
  EXPECT_TRUE(has("\"event\":\"knowledgeReload\""));
  EXPECT_FALSE(has("客服的话"));

  // A burst from two visitors: each one's reports arrive whole and in order.
  auto w = Visitor("visitorMMMMMMMMMMMMMMM2");
  constexpr int kBurst = 30;
  for (int i = 0; i < kBurst; ++i) {
    v->Say("v-" + std::to_string(i));
    w->Say("w-" + std::to_string(i));
  }
  auto order = [&](const std::string& prefix) {
    std::vector<int> got;
    std::lock_guard lk(mu);
    for (auto& m : seen) {
      auto p = m.find("\"ctx\":\"" + prefix);
      if (p != std::string::npos) got.push_back(std::atoi(m.c_str() + p + 7 + prefix.size()));
    }
    return got;
  };
  for (int i = 0; i < 200 && (order("v-").size() < kBurst || order("w-").size() < kBurst); ++i)
    std::this_thread::sleep_for(20ms);
  std::vector<int> want(kBurst);
  for (int i = 0; i < kBurst; ++i) want[i] = i;
  EXPECT_EQ(order("v-"), want);
  EXPECT_EQ(order("w-"), want);
}

// An agent whose connection drops gets its dialogs back when it logs in again; a visitor who leaves
// while waiting leaves the wait queue. Each step waits for the server to have seen the one before:
// a dropped connection is only noticed a moment later.
TEST_P(Chat, AgentReconnectAndVisitorLeavingTheQueue) {
  Options o = Opts();
  o.maxReceptionCount = 1;
  Make(o, 2);
  NEED_LOGIN();
  auto a = AgentPeer(0);
  auto v = Visitor("visitorOOOOOOOOOOOOOOO1");
  v->Say("hello");
  ASSERT_TRUE(a->WaitPush("session.new")) << server_->LogText();
  ASSERT_EQ(Code(a->Call("dialog.assume", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  // A second visitor waits; it leaves before anyone frees up.
  const std::string leaver = "visitorOOOOOOOOOOOOOOO2";
  {
    auto w = Visitor(leaver);
    w->Say("waiting");
    ASSERT_TRUE(w->WaitMsg([](const object& d) { return F(d, "uniqueId") == "waitQueue"; }));
  }
  auto listed = [&](const std::string& uid) {
    auto r = a->Call("clients.list");
    if (Code(r) != 0) return true;
    for (auto& c : r->at("data").as_array())
      if (Str(c.at("uniqueId")) == uid) return true;
    return false;
  };
  ASSERT_TRUE(testing::Until([&] { return !listed(leaver); }, 10s)) << "the server saw the visitor leave";
  a.reset();  // the agent's connection drops
  // Until the server has seen that, the account is held by the dropped connection (code -1).
  auto again = std::make_unique<Peer>(server_->port());
  int login = -9999;
  ASSERT_TRUE(testing::Until([&] { return (login = Code(again->Call("login", {{"token", agents_[0].token}}))) == 0; }, 10s))
      << "last answer " << login;
  std::optional<object> list;
  ASSERT_TRUE(testing::Until([&] {
    list = again->Call("session.list");
    return Code(list) == 0 && list->at("data").is_array() && !list->at("data").as_array().empty();
  }, 10s)) << server_->LogText();
  ASSERT_EQ(list->at("data").as_array().size(), 1u);
  EXPECT_EQ(Str(list->at("data").at(0).at("dialogId")), v->dialogId);
  EXPECT_EQ(Str(list->at("data").at(0).at("principalUniqueId")), Uid(0));
  // The visitor who left is not handed to the other agent.
  auto b = AgentPeer(1);
  EXPECT_FALSE(b->WaitPush("session.new", 500ms));
  // The dialog goes on with the reconnected agent.
  v->Say("还在吗");
  EXPECT_TRUE(again->WaitPush("session.update"));
}

// A visitor who wrote while no agent was online is handed to the first agent who logs in.
TEST_P(Chat, TheFirstAgentOnlineGetsTheVisitorWhoWaited) {
  Make(Opts(), 1);
  NEED_LOGIN();
  auto v = Visitor("visitorWWWWWWWWWWWWWWW1");
  v->Say("有人吗");
  ASSERT_TRUE(v->WaitContent("有人吗"));
  auto a = AgentPeer(0);
  auto got = a->WaitPush("session.new", 3s);
  ASSERT_TRUE(got) << server_->LogText();
  EXPECT_EQ(Str(got->at("data").at("dialogId")), v->dialogId);
}

INSTANTIATE_TEST_SUITE_P(Stores, Chat, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MariaDBRedis" : "Embedded"; });

}  // namespace
}  // namespace kiv::chat
