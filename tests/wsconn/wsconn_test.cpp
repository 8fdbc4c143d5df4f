// The connection layer over real WebSocket connections to the in-process server.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "util/log.h"
#include "support/server/test_server.h"
#include "support/ws_client.h"
#include "ws/context.h"
#include "ws/action_table.h"
#include "ws/hub.h"
#include "ws/stats/stats.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;
namespace bj = boost::json;

ws::Settings FastSettings() {
  ws::Settings s;
  s.timing.SweepInterval = 200ms;
  s.timing.PingInterval = 300ms;
  s.timing.HeartbeatTimeout = 1s;
  s.timing.UnboundTimeout = 1s;
  s.SendQueueWait = 1s;
  s.MaxMessageSize = 64 * 1024;
  return s;
}

// Test-only actions: bind the connection like a visitor session or an agent login would, and send.
void TestActions() {
  static const ws::Route rows[] = {
      {"test.bind", ws::Gate::None,
       [](ws::Context& c) {
         auto kind = c.Get("kind") == "agent" ? ws::Binding::Agent : ws::Binding::Visitor;
         std::string uid = c.Get("uid"), app = c.Get("app").empty() ? "default" : c.Get("app");
         Status s = c.GetBool("force") ? c.client.ForceSetAppOnline(uid, app, "tok", kind)
                                       : c.client.SetAppOnline(uid, app, "tok", kind);
         if (!s.ok()) return c.SendCode(1, s.message());
         auto u = ws::Hub().GetUser(uid);
         std::vector<std::string> roles;
         auto rv = jsonpath::Get(c.Params(), "roles");
         for (int i = 0;; ++i) {
           auto r = jsonpath::Get(rv.raw, std::to_string(i));
           if (!r.Exists()) break;
           roles.push_back(r.String());
         }
         u->SetRoles(roles);
         if (!c.Get("group").empty()) u->SetGroupId(c.Get("group"));
         c.SendOk();
       }},
      {"test.group",
       ws::Gate::None,
       [](ws::Context& c) {
         auto bytes = ws::ActionBytes("test.groupMsg", 0, {}, std::string(size_t(c.GetInt("size")), 'g'));
         for (int64_t i = 0; i < c.GetInt("count"); ++i) ws::Hub().SendToGroup(c.Get("group"), bytes);
         c.SendOk();
       }},
      {"test.flood", ws::Gate::None,
       [](ws::Context& c) {
         // Several threads send to one user at once; now and then a message larger than the
         // receiver's socket buffer, so that some sends are only partly written.
         std::string uid = c.Get("uid");
         int threads = int(c.GetInt("threads")), count = int(c.GetInt("count"));
         size_t big = size_t(c.GetInt("big")), together = size_t(c.GetInt("together"));
         std::vector<std::thread> senders;
         for (int t = 0; t < threads; ++t)
           senders.emplace_back([uid, t, count, big, together] {
             std::vector<ws::Bytes> group;
             for (int i = 0; i < count; ++i) {
               std::string text = std::to_string(t) + ":" + std::to_string(i) + ":";
               text.append(i % 97 == 0 ? big : size_t(i % 300), char('a' + t));
               group.push_back(ws::ActionBytes("test.flood", 0, {}, text));
               if (group.size() < together && i + 1 < count) continue;
               if (group.size() == 1) ws::Hub().SendToUser(uid, group.front());
               else ws::Hub().SendToUser(uid, group);
               group.clear();
             }
           });
         for (auto& s : senders) s.join();
         c.SendOk();
       }},
      {"test.slow", ws::Gate::None,
       [](ws::Context& c) {
         std::this_thread::sleep_for(std::chrono::milliseconds(c.GetInt("ms")));
         c.SendOk();
       }},
      {"test.sendToUser", ws::Gate::None,
       [](ws::Context& c) {
         ws::Hub().SendToUser(c.Get("uid"), ws::ActionBytes("test.userMsg", 0, {}, c.Get("text")));
         c.SendOk();
       }},
  };
  ws::Register(rows);
}

class WsConn : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::TestServer::Start(FastSettings(), TestActions).Port();
    ws::Hub().SetSettings(FastSettings());
  }
  std::unique_ptr<WsClient> Connect(WsClient::Options o = {}) {
    return std::make_unique<WsClient>("127.0.0.1", port_, std::move(o));
  }
  std::unique_ptr<WsClient> Bound(const std::string& uid, const std::string& kind, std::string extra = "") {
    auto c = Connect();
    auto r = c->Call("test.bind", R"({"uid":")" + uid + R"(","kind":")" + kind + R"(","force":true)" + extra + "}");
    EXPECT_TRUE(r && r->at("code") == 0) << (r ? bj::serialize(*r) : "no reply");
    return c;
  }
  static bool InHub(const std::string& uid) { return ws::Hub().GetUser(uid) != nullptr; }
  uint16_t port_ = 0;
};

std::string Text(const std::optional<bj::object>& o) { return o ? bj::serialize(*o) : "<none>"; }

// Waits for an event the test cannot be told about: polls until cond holds or the limit is up. The
// limit only matters when the event never comes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Admitted connections bound to that unique id.
size_t AdmittedFor(const std::string& uid) {
  size_t n = 0;
  for (auto& c : ws::Hub().ClientList()) n += c->UniqueId() == uid;
  return n;
}

TEST_F(WsConn, PingUnknownActionAndParamsAsString) {
  auto c = Connect();
  EXPECT_EQ(Text(c->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
  EXPECT_EQ(Text(c->Call("nope")), R"({"action":"nope","code":1030,"msg":"无法处理该请求"})");
  auto a = Bound("params-agent", "agent");
  // "params" as a string holding JSON reads exactly like the object
  EXPECT_EQ(Text(a->Call("clients.changeStatus", R"("{\"status\":258}")")),
            R"({"action":"clients.changeStatus","code":0,"data":{"status":2}})");
  EXPECT_EQ(Text(a->Call("clients.changeStatus", R"({"status":3})")),
            R"({"action":"clients.changeStatus","code":1,"msg":"不支持的状态"})");
  EXPECT_EQ(ws::Hub().GetUser("params-agent")->OnlineStatus(), 2);
}

// Which gate each action of the table asks for: none, bound, agent, super.
const std::map<std::string, std::string>& SpecGates() {
  static const std::map<std::string, std::string> gates = [] {
    std::map<std::string, std::string> g;
    auto put = [&](std::string gate, std::initializer_list<const char*> names) {
      for (auto* n : names) g[n] = gate;
    };
    put("none", {"login", "captcha", "captcha.check", "systems.status", "systems.agents", "session.start",
                 "initialize", "install", "install.redisCheck", "install.mySQLCheck", "install.saveSuperAdmin",
                 "install.saveApps", "sys:status"});
    put("super", {"account.delete", "systems.configs", "systems.updates"});
    put("bound", {"logout", "dialog.msg", "dialog.resMsg", "dialog.event", "dialog.switch", "resource.uploadImg"});
    put("agent",
        {"channel.list", "channel.update", "channel.pageList", "channel.delete", "clients.list", "clients.ban",
         "clients.banInfo", "clients.changeStatus", "contact.getInfo", "contact.update", "contact.delete",
         "contact.saveContact", "contact.findContactList", "cActivity.pageList", "cActivity.addActivity",
         "dialog.assume", "dialog.close", "session.list", "session.count", "app.list", "app.update", "account.save",
         "manager.roles", "manager.roleUsersSelectOptions", "manager.search", "manager.setRole",
         "manager.customerList", "manager.findCustomerByUid", "robot.changeStatus", "robot.delete",
         "robot.enableList", "robot.list", "robot.save", "role.addRoleUser", "role.delRole", "role.delRoleUser",
         "role.getByRoleId", "role.getRoleApps", "role.list", "role.saveRole", "role.saveRoleApps",
         "role.userPageList", "ui.update", "platforms.batchCall", "platforms.call", "platforms.configs",
         "platformsDingTalk", "records.findByIds", "records.findRecords", "records.pageList", "knowledge.reload",
         "resource.uploadFile", "resource.delFile", "resource.fileList", "script.delete", "script.detail",
         "script.pageList", "script.update", "event.allEvents", "event.save", "scriptMsg.delete",
         "scriptMsg.findByIds", "scriptMsg.pageList", "scriptMsg.save", "ticket.addEvent", "ticket.eventData",
         "ticket.findByKey", "ticket.save", "user.delete", "user.info", "user.list", "user.update", "subscriber",
         "sysStats"});
    return g;
  }();
  return gates;
}

std::vector<std::string> TableActions() {
  std::vector<std::string> out;
  for (auto& a : ws::RegisteredActions())
    if (a.rfind("test.", 0) != 0) out.push_back(a);
  return out;
}

TEST(ActionTable, EveryRowHasTheGateOfItsAction) {
  testing::TestServer::Start(FastSettings(), TestActions);
  EXPECT_EQ(SpecGates().size(), 96u);
  using Fn = void (*)(ws::Context&);
  auto gateOf = [](const ws::Handler& h) -> std::string {
    auto* f = h.target<Fn>();
    if (f && *f == &ws::gate::Auth) return "auth";
    if (f && *f == &ws::gate::AgentAuth) return "agentAuth";
    if (f && *f == &ws::gate::SuperAdmin) return "superAdmin";
    return "handler";
  };
  const std::map<std::string, std::vector<std::string>> chains = {
      {"none", {"handler"}},
      {"bound", {"auth", "handler"}},
      {"agent", {"agentAuth", "handler"}},
      {"super", {"agentAuth", "superAdmin", "handler"}},
  };
  for (auto& a : TableActions()) {
    SCOPED_TRACE(a);
    auto it = SpecGates().find(a);
    ASSERT_NE(it, SpecGates().end()) << "an action that is not in the table";
    std::vector<std::string> got;
    for (auto& h : *ws::Find(a)) got.push_back(gateOf(h));
    EXPECT_EQ(got, chains.at(it->second));
  }
}

TEST_F(WsConn, GatesRefuseOverTheWire) {
  auto unbound = Connect();
  auto visitor = Bound("gate-visitor", "visitor");
  auto agent = Bound("gate-agent", "agent", R"(,"roles":["kf"])");
  for (auto& a : TableActions()) {
    SCOPED_TRACE(a);
    const std::string& gate = SpecGates().at(a);
    std::string login = R"({"action":")" + a + R"(","code":1010,"msg":"请先登录"})";
    if (gate != "none") {
      EXPECT_EQ(Text(unbound->Call(a)), login);
    }
    if (gate == "agent" || gate == "super") {
      EXPECT_EQ(Text(visitor->Call(a)), login);
    }
    if (gate == "super") {
      EXPECT_EQ(Text(agent->Call(a)), R"({"action":")" + a + R"(","code":10010,"msg":"请联系管理员删除"})");
    }
  }
  // and the agent passes its own gate
  auto list = agent->Call("clients.list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("code"), 0);
  EXPECT_TRUE(list->at("data").is_array());
}

TEST_F(WsConn, ClientsListShowsPeerAndForwardedAddresses) {
  WsClient::Options proxied;
  proxied.headers = {{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"}};
  auto viaProxy = Connect(proxied);
  ASSERT_EQ(viaProxy->Call("test.bind", R"({"uid":"addr-proxied","kind":"visitor","force":true})")->at("code"), 0);
  WsClient::Options real;
  real.headers = {{"X-Real-IP", "198.51.100.7"}};
  auto viaReal = Connect(real);
  ASSERT_EQ(viaReal->Call("test.bind", R"({"uid":"addr-real","kind":"visitor","force":true})")->at("code"), 0);
  auto agent = Bound("addr-agent", "agent");
  auto list = agent->Call("clients.list");
  ASSERT_TRUE(list);
  std::map<std::string, bj::object> byUid;
  for (auto& v : list->at("data").as_array()) byUid[std::string(v.at("uniqueId").as_string())] = v.as_object();
  ASSERT_TRUE(byUid.count("addr-proxied") && byUid.count("addr-real") && byUid.count("addr-agent"));
  EXPECT_EQ(byUid["addr-proxied"].at("ipAddress"), "203.0.113.9");
  EXPECT_EQ(byUid["addr-real"].at("ipAddress"), "198.51.100.7");
  EXPECT_EQ(byUid["addr-agent"].at("ipAddress"), "127.0.0.1");
  for (auto& [uid, o] : byUid) {
    EXPECT_EQ(o.at("ipHost"), "127.0.0.1") << uid;
    EXPECT_TRUE(o.at("isLogin").as_bool());
    EXPECT_EQ(std::string(o.at("user").at("uniqueId").as_string()), uid);
  }
}

TEST_F(WsConn, BanPushesAndRefusesUntilReleased) {
  auto agent = Bound("ban-agent", "agent");
  auto v1 = Bound("ban-visitor", "visitor");
  auto v2 = Connect();
  ASSERT_EQ(v2->Call("test.bind", R"({"uid":"ban-visitor","app":"mobile","kind":"visitor"})")->at("code"), 0);

  EXPECT_EQ(Text(agent->Call("clients.ban", R"({"uniqueId":"","banMinute":5})")),
            R"({"action":"clients.ban","code":1,"msg":"uniqueId不能为空"})");
  auto reply = agent->Call("clients.ban", R"({"uniqueId":"ban-visitor","banMinute":5})");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->at("data").is_string());
  std::string end(reply->at("data").as_string());
  for (auto* v : {v1.get(), v2.get()}) {
    EXPECT_EQ(Text(v->WaitFor("sys.ban")),
              R"({"action":"sys.ban","code":1,"msg":"对不起，您已经被禁言了","data":")" + end + "\"}");
  }
  EXPECT_EQ(Text(agent->Call("clients.banInfo", R"({"uniqueId":"ban-visitor"})")),
            R"({"action":"clients.banInfo","code":0,"data":")" + end + "\"}");
  EXPECT_EQ(Text(v1->Call("test.sendToUser", R"({"uid":"x"})", 1s)), "<none>");
  EXPECT_EQ(Text(v1->WaitFor("sys.ban")), R"({"action":"sys.ban","code":2011,"msg":"您已经被禁言了","data":")" + end + "\"}");
  EXPECT_EQ(Text(v1->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");

  EXPECT_EQ(Text(agent->Call("clients.ban", R"({"uniqueId":"ban-visitor","banMinute":0})")),
            R"({"action":"clients.ban","code":0,"data":null})");
  EXPECT_EQ(Text(v1->WaitFor("sys.ban")), R"({"action":"sys.ban","code":1,"msg":"您的禁言解除了","data":null})");
  EXPECT_EQ(v1->Call("test.sendToUser", R"({"uid":"x"})")->at("code"), 0);
  EXPECT_EQ(Text(agent->Call("clients.banInfo", R"({"uniqueId":"nobody-here"})")),
            R"({"action":"clients.banInfo","code":1,"msg":"获取用户信息失败"})");
  EXPECT_EQ(Text(agent->Call("clients.banInfo", R"({"uniqueId":"ban-visitor"})")),
            R"({"action":"clients.banInfo","code":0,"data":null})");
}

TEST_F(WsConn, SweepDropsUnboundAndSilentBoundConnectionsButPingsKeepOthers) {
  // pings every 300 ms refresh the heartbeat of a client that never speaks
  auto pinged = Bound("sweep-pinged", "visitor");
  auto settings = FastSettings();
  settings.timing.PingInterval = 60s;  // connections from now on are never pinged in this test
  ws::Hub().SetSettings(settings);
  auto unbound = Connect();
  auto silent = Bound("sweep-silent", "visitor");
  EXPECT_TRUE(unbound->WaitClosed(3s));
  EXPECT_TRUE(silent->WaitClosed(3s));
  EXPECT_FALSE(InHub("sweep-silent"));
  EXPECT_FALSE(pinged->Closed());
  EXPECT_TRUE(InHub("sweep-pinged"));
}

TEST_F(WsConn, SubscriberGetsClientCountEverySweep) {
  auto agent = Bound("sub-agent", "agent");
  EXPECT_EQ(Text(agent->Call("subscriber", R"({"topic":""})")),
            R"({"action":"subscriber","code":1,"msg":"订阅主题不能为空"})");
  EXPECT_EQ(Text(agent->Call("subscriber", R"({"topic":"clientCount, customerLogin"})")),
            R"({"action":"subscriber","code":0,"data":""})");
  auto push = agent->WaitFor("subscriber", 2s);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->at("data").at("topicId"), "clientCount");
  EXPECT_TRUE(push->at("data").at("message").is_int64());
  auto topic = ws::Hub().Topics().GetTopic("customerLogin");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->SubUsers().count("sub-agent"), 1u);
}

TEST_F(WsConn, ReplacedConnectionLeavesWithoutTouchingTheNewOne) {
  auto first = Bound("replace-user", "visitor");
  auto second = Bound("replace-user", "visitor");
  ASSERT_EQ(AdmittedFor("replace-user"), 2u);
  ::testing::internal::CaptureStdout();
  first->Close();
  // the hub has handled the first one's removal once it is no longer admitted
  bool handled = Eventually([] { return AdmittedFor("replace-user") == 1; });
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(handled);
  EXPECT_NE(log.find("[replace-user-default] disconnect fail, net conn updated!"), std::string::npos) << log;
  auto probe = Connect();
  probe->Call("test.sendToUser", R"({"uid":"replace-user","text":"hi"})");
  EXPECT_EQ(Text(second->WaitFor("test.userMsg")), R"({"action":"test.userMsg","code":0,"data":"hi"})");
}

TEST_F(WsConn, ClientThatStopsReadingDoesNotDelayOthers) {
  auto settings = FastSettings();
  settings.SendQueueWait = 3s;  // for connections accepted from here on
  // The stuck client cannot be pinged, and on a loaded machine its binding may come late: keep the
  // sweep away from both, so only the send wait can drop it.
  settings.timing.HeartbeatTimeout = 60s;
  settings.timing.UnboundTimeout = 60s;
  ws::Hub().SetSettings(settings);
  WsClient::Options stuckOpts;
  stuckOpts.read = false;
  stuckOpts.receiveBuffer = 4096;
  auto stuck = Connect(stuckOpts);
  stuck->SendAction("test.bind", R"({"uid":"slow-stuck","kind":"agent","force":true,"group":"slow-group"})");
  auto fast = Bound("slow-fast", "agent", R"(,"group":"slow-group")");
  ASSERT_TRUE(Eventually([] { return ws::Hub().GetGroupClients("slow-group").size() == 2; }));
  ::testing::internal::CaptureStdout();
  // 200 messages of 60 KiB: far more than the stuck client's socket buffers and its queue of 32
  fast->SendAction("test.group", R"({"group":"slow-group","size":61440,"count":200})");
  int got = 0;
  while (got < 200 && fast->WaitFor("test.groupMsg", 10s)) ++got;
  // everything reached the reading client while the stuck one was still within its wait
  bool stuckStillIn = InHub("slow-stuck");
  // then the stuck one is dropped, once a message has waited the send wait for room
  bool dropped = Eventually([] { return !InHub("slow-stuck"); }, 60s);
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, 200);
  EXPECT_TRUE(stuckStillIn);
  EXPECT_TRUE(dropped);
  EXPECT_NE(log.find("[slow-stuck-default] 发送队列已满，等待超时，断开连接"), std::string::npos);
  EXPECT_EQ(fast->Call("ping")->at("code"), 0);
}

// A client that floods pings and reads nothing: the server answers the newest ping only, so the
// pongs waiting for a full socket do not pile up (they would be megabytes here), and the connection
// still answers once the client reads again.
TEST_F(WsConn, PingsFromAClientThatDoesNotReadDoNotPileUp) {
  WsClient::Options opts;
  opts.read = false;
  opts.receiveBuffer = 4096;
  auto c = Connect(opts);
  constexpr int kPings = 100000;  // 12.7 MB of pongs: more than the sockets' buffers hold
  const std::string ping = WsClient::Frame(std::string(125, 'p'), 0x9);
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += ping;
  for (int i = 0; i < kPings / 1000; ++i) c->SendRaw(batch);
  c->StartReading();
  // The answer follows every control frame queued before it.
  EXPECT_EQ(Text(c->Call("ping", {}, 20s)), R"({"action":"ping","code":0,"msg":"pong"})");
  EXPECT_GT(c->Pongs(), 0u);
  EXPECT_LT(c->Pongs(), size_t(kPings));
}

TEST_F(WsConn, BinaryNonUtf8AndOversizedFrames) {
  ::testing::internal::CaptureStdout();
  auto binary = Connect();
  binary->SendBinary("\x01\x02");
  EXPECT_EQ(Text(binary->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
  EXPECT_TRUE(binary->Pending().empty());  // no answer to the binary message

  auto bad = Connect();
  bad->SendText("{\"action\":\"\xff\xfe\"}");
  EXPECT_TRUE(bad->WaitClosed(2s));

  auto big = Connect();
  big->SendText(R"({"action":"ping","params":")" + std::string(70 * 1024, 'a') + "\"}");
  EXPECT_TRUE(big->WaitClosed(2s));
  std::this_thread::sleep_for(100ms);
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" xx 不能识别的请求"), std::string::npos) << log;
  EXPECT_NE(log.find(" xx 读取数据出错"), std::string::npos) << log;
  // other connections are untouched
  EXPECT_EQ(Text(binary->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
}

// A connection's read buffer starts at a few hundred bytes and grows with the message (then is given
// back): requests of every size around its steps, sent back to back, arrive whole and in order.
TEST_F(WsConn, RequestsOfEverySizeArriveWhole) {
  auto c = Bound("sizes-visitor", "visitor");
  const size_t sizes[] = {0, 1, 150, 190, 200, 256, 300, 511, 600, 1500, 4000, 5000, 20000, 60000, 10, 700};
  std::vector<std::string> texts;
  for (size_t n : sizes) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t.push_back(char('a' + (i * 7 + n) % 26));
    c->SendAction("test.sendToUser", R"({"uid":"sizes-visitor","text":")" + t + "\"}");
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) {
    auto m = c->WaitFor("test.userMsg");
    ASSERT_TRUE(m) << t.size();
    EXPECT_EQ(m->at("data").as_string(), t) << t.size();
  }
}

// A read that returns less than its buffers hold ends the connection's turn until the socket signals
// new data. However the client's byte stream is cut into writes, no frame may be left waiting for a
// wake-up that never comes. The server's pings are far off here, so that no pong can stand in for
// the wake-up; a lost one fails a case at its time limit.
TEST_F(WsConn, EveryFrameIsReadHoweverTheStreamIsCut) {
  auto settings = FastSettings();
  settings.timing.PingInterval = 60s;
  settings.timing.HeartbeatTimeout = 120s;
  ws::Hub().SetSettings(settings);
  using Ends = std::vector<size_t>;  // where each frame ends in the stream
  // Where the stream is cut into writes (the end of each write), from the frames' ends.
  using Cutter = std::function<Ends(const Ends&)>;
  auto perFrame = [](const Ends& e) { return e; };
  auto oneWrite = [](const Ends& e) { return Ends{e.back()}; };
  auto every = [](size_t k) {
    return [k](const Ends& e) {
      Ends out;
      for (size_t at = k; at < e.back(); at += k) out.push_back(at);
      out.push_back(e.back());
      return out;
    };
  };
  auto headerApart = [](const Ends& e) {  // each frame's first two bytes, then the rest
    Ends out;
    size_t begin = 0;
    for (size_t end : e) out.insert(out.end(), {begin + 2, end}), begin = end;
    return out;
  };
  auto lastCutInHalf = [](const Ends& e) {  // all but half the last frame, then that half
    size_t lastBegin = e.size() > 1 ? e[e.size() - 2] : 0;
    return Ends{lastBegin + (e.back() - lastBegin) / 2, e.back()};
  };
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // filler per echoed frame; SIZE_MAX: a "test.slow" request instead
    Cutter cut;
    std::chrono::milliseconds pause;  // after each write
    size_t exactly = 0;                // when set: the filler of the last frame makes the stream this long
  };
  const size_t kSlow = SIZE_MAX;
  const Case cases[] = {
      {"one frame a write, quiet in between", {5, 5, 5, 5}, perFrame, 30ms},
      {"back to back, a write each", std::vector<size_t>(20, 60), perFrame, 0ms},
      {"many frames in one write", std::vector<size_t>(40, 20), oneWrite, 30ms},
      {"one write over the 1,536-byte read", std::vector<size_t>(12, 200), oneWrite, 30ms},
      {"writes of exactly 1,536 bytes, then quiet", {250, 250, 250, 250, 0}, oneWrite, 30ms, 1536},
      {"a frame larger than the read buffer", {20000, 5}, oneWrite, 30ms},
      {"a large frame in 700-byte writes", {20000, 5}, every(700), 2ms},
      {"byte by byte", {3, 140}, every(1), 1ms},
      {"each header apart from its payload", {10, 300, 5000}, headerApart, 20ms},
      {"a burst ending mid-frame", std::vector<size_t>(10, 40), lastCutInHalf, 30ms},
      {"frames arriving while a slow request runs", {kSlow, 7, kSlow, 7, 7}, perFrame, 0ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "cut-" + std::to_string(n++);
    auto conn = Bound(uid, "visitor");
    std::vector<std::string> payloads, texts;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == kSlow) {
        payloads.push_back(R"({"action":"test.slow","params":{"ms":50}})");
        continue;
      }
      std::string text = std::to_string(i) + ":" + std::string(c.sizes[i], char('a' + i % 26));
      texts.push_back(text);
      payloads.push_back(R"({"action":"test.sendToUser","params":{"uid":")" + uid + R"(","text":")" + text + "\"}}");
    }
    std::string stream;
    Ends ends;
    for (size_t i = 0; i < payloads.size(); ++i) {
      if (c.exactly && i + 1 == payloads.size()) {
        // Grow the last text until the stream is as long as asked (its frame header grows with it).
        std::string& p = payloads.back();
        std::string& t = texts.back();
        while (stream.size() + WsClient::Frame(p).size() < c.exactly) {
          p.insert(p.size() - 3, "z");
          t.push_back('z');
        }
        ASSERT_EQ(stream.size() + WsClient::Frame(p).size(), c.exactly);
      }
      stream += WsClient::Frame(payloads[i]);
      ends.push_back(stream.size());
    }
    size_t at = 0;
    for (size_t end : c.cut(ends)) {
      conn->SendRaw(std::string_view(stream).substr(at, end - at));
      at = end;
      if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);
    }
    for (const auto& t : texts) {
      auto m = conn->WaitFor("test.userMsg", 5s);
      ASSERT_TRUE(m) << "no echo of " << t.substr(0, 20);
      EXPECT_EQ(m->at("data").as_string(), t);
    }
    // And the connection still reads after all that, a control frame too.
    conn->SendRaw(WsClient::Frame("", 0x9));
    EXPECT_TRUE(Eventually([&] { return conn->Pongs() == 1; }, 5s));
    EXPECT_EQ(Text(conn->Call("ping", {}, 5s)), R"({"action":"ping","code":0,"msg":"pong"})");
  }
}

// A message may come in several frames, with control frames between them; what breaks the protocol
// closes that connection with the close code for it, and leaves every other connection alone.
TEST_F(WsConn, FragmentedMessagesAndProtocolFaults) {
  auto echo = [](const std::string& uid, const std::string& text) {
    return R"({"action":"test.sendToUser","params":{"uid":")" + uid + R"(","text":")" + text + "\"}}";
  };
  {
    auto c = Bound("frag-u", "visitor");
    std::string m = echo("frag-u", "in three");
    c->SendRaw(WsClient::Frame(m.substr(0, 10), 0x1, false) + WsClient::Frame("p", 0x9) +
               WsClient::Frame(m.substr(10, 20), 0x0, false) + WsClient::Frame(m.substr(30), 0x0));
    auto got = c->WaitFor("test.userMsg", 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("data").as_string(), "in three");
    EXPECT_TRUE(Eventually([&] { return c->Pongs() == 1; }, 5s));
    // A character cut between two frames is still one character.
    std::string u = echo("frag-u", "\xe4\xbd\xa0\xe5\xa5\xbd");
    size_t cut = u.find('\xbd');
    c->SendRaw(WsClient::Frame(u.substr(0, cut), 0x1, false));
    c->SendRaw(WsClient::Frame(u.substr(cut), 0x0));
    got = c->WaitFor("test.userMsg", 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("data").as_string(), "\xe4\xbd\xa0\xe5\xa5\xbd");
    // A binary message in two frames gets no answer; the connection reads on.
    c->SendRaw(WsClient::Frame("\x01\x02", 0x2, false) + WsClient::Frame("\x03", 0x0));
    EXPECT_EQ(Text(c->Call("ping", {}, 5s)), R"({"action":"ping","code":0,"msg":"pong"})");
  }
  auto withBits = [](std::string f, unsigned char b0) {
    f[0] = char(f[0] | b0);
    return f;
  };
  const std::string ping = R"({"action":"ping"})";
  std::string longForm = WsClient::Frame(ping);  // the 16-bit length for a 17-byte payload
  longForm = std::string("\x81\xfe\x00\x11", 4) + longForm.substr(2);
  const struct {
    const char* name;
    std::string bytes;
    int code;  // the close code the server answers with
  } cases[] = {
      {"an unmasked frame", std::string("\x81\x11") + ping, 1002},
      // Its first two bytes tell: the server does not wait for a key that never comes.
      {"a short unmasked frame", std::string("\x81\x02hi"), 1002},
      {"a reserved bit", withBits(WsClient::Frame(ping), 0x40), 1002},
      {"a reserved opcode", WsClient::Frame(ping, 0x3), 1002},
      {"a continuation outside a message", WsClient::Frame(ping, 0x0), 1002},
      {"a new message inside a message", WsClient::Frame("{", 0x1, false) + WsClient::Frame(ping), 1002},
      {"a ping in pieces", WsClient::Frame("p", 0x9, false), 1002},
      {"a ping over 125 bytes", WsClient::Frame(std::string(126, 'p'), 0x9), 1002},
      {"a length longer than it needs", longForm, 1002},
      {"text that is not UTF-8", WsClient::Frame("{\"action\":\"\xc3\x28\"}"), 1007},
      {"a message ending inside a character",
       WsClient::Frame("{\"a\":\"\xe4\xbd", 0x1, false) + WsClient::Frame("\"}", 0x0), 1007},
      {"a message over the limit in pieces",
       WsClient::Frame(std::string(40000, ' '), 0x1, false) + WsClient::Frame(std::string(40000, ' '), 0x0), 1009},
      {"a close frame of one byte", WsClient::Frame("\x03", 0x8), 1002},
      {"a close frame with a reserved code", WsClient::Frame("\x03\xed", 0x8), 1002},  // 1005
      {"a close frame with a reason that is not UTF-8", WsClient::Frame("\x03\xe8\xff", 0x8), 1002},
      {"a close frame with an application's code", WsClient::Frame("\x0f\xa0" "bye", 0x8), 4000},
  };
  auto bystander = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect();
    conn->SendRaw(c.bytes);
    EXPECT_TRUE(conn->WaitClosed(5s));
    EXPECT_EQ(conn->CloseCode(), c.code);
  }
  EXPECT_EQ(Text(bystander->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
}

// Senders write to a connection themselves or through its writer: every frame arrives whole, each
// sender's messages in the order sent. One sender alone writes most frames itself and runs into the
// full socket mid-frame, also with several frames in one write; eight at once mostly meet each other
// and queue.
TEST_F(WsConn, SendersKeepFramesWholeAndInOrder) {
  struct Case {
    int threads, big, together;  // big: more than the socket buffers hold (4 MiB here), in all
  };
  for (auto [threads, big, together] : {Case{1, 2 << 20, 1}, Case{1, 2 << 20, 3}, Case{8, 200 << 10, 1}, Case{8, 200 << 10, 2}}) {
    SCOPED_TRACE(std::to_string(threads) + " senders, " + std::to_string(together) + " together");
    const std::string uid = "flood-" + std::to_string(threads) + "-" + std::to_string(together);
    constexpr int kCount = 400;
    // The receiver reads nothing at first, so its socket fills up and a send is cut short.
    WsClient::Options stalled;
    stalled.receiveBuffer = 16 * 1024;
    stalled.read = false;
    auto c = Connect(stalled);
    c->SendAction("test.bind", R"({"uid":")" + uid + R"(","kind":"agent","force":true})");
    ASSERT_TRUE(Eventually([&] { return InHub(uid); }));
    auto sender = Connect();
    auto done = sender->Call("test.flood",
                             R"({"uid":")" + uid + R"(","threads":)" + std::to_string(threads) +
                                 R"(,"count":400,"big":)" + std::to_string(big) +
                                 R"(,"together":)" + std::to_string(together) + "}",
                             10s);
    ASSERT_TRUE(done && done->at("code") == 0);
    c->StartReading();  // well within the send wait
    const size_t want = size_t(threads * kCount) + 1;  // and the reply to test.bind
    ASSERT_TRUE(Eventually([&] { return c->ReceivedCount() >= want; }, 20s)) << c->ReceivedCount();
    std::vector<int> next(size_t(threads), 0);
    size_t flood = 0;
    for (const auto& m : c->Pending()) {
      auto v = bj::parse(m).as_object();
      if (v.at("action") != "test.flood") continue;
      ++flood;
      std::string text(v.at("data").as_string());
      size_t a = text.find(':'), b = text.find(':', a + 1);
      int t = std::stoi(text.substr(0, a)), i = std::stoi(text.substr(a + 1, b - a - 1));
      ASSERT_EQ(i, next[size_t(t)]) << "sender " << t;
      ++next[size_t(t)];
      size_t fill = i % 97 == 0 ? size_t(big) : size_t(i % 300);
      ASSERT_EQ(text.size() - b - 1, fill);
      ASSERT_EQ(text.find_first_not_of(char('a' + t), b + 1), std::string::npos);
    }
    EXPECT_EQ(flood, size_t(threads * kCount));
    EXPECT_EQ(Text(c->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
  }
}

// A receiver that vanishes (its connection reset) while frames are being written to it is removed;
// its senders and the other connections carry on.
TEST_F(WsConn, ResetReceiverIsRemovedWhileOthersCarryOn) {
  auto gone = Bound("reset-u", "agent");
  auto other = Bound("reset-other", "agent");
  auto sender = Connect();
  std::optional<bj::object> done;
  std::thread flood([&] {
    done = sender->Call("test.flood", R"({"uid":"reset-u","threads":4,"count":3000,"big":65536,"together":2})", 30s);
  });
  EXPECT_TRUE(Eventually([&] { return gone->ReceivedCount() > 200; }, 10s));
  gone->Abort();
  flood.join();
  ASSERT_TRUE(done && done->at("code") == 0);
  EXPECT_TRUE(Eventually([] { return !InHub("reset-u"); }, 10s));
  EXPECT_EQ(Text(other->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
  EXPECT_EQ(Text(sender->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
}

// The frames the WebSocket layer answers by itself, which the connection's writer sends: a pong for
// each ping, and the reply to a close, after which the connection ends.
TEST_F(WsConn, PingGetsPongAndCloseGetsItsReply) {
  auto c = Connect();
  for (int i = 0; i < 3; ++i) c->Ping();
  EXPECT_TRUE(Eventually([&] { return c->Pongs() == 3; }, 5s)) << c->Pongs();
  EXPECT_EQ(Text(c->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
  auto bound = Bound("close-u", "agent");
  EXPECT_EQ(bound->CloseHandshake(1000), 1000);
  EXPECT_TRUE(Eventually([] { return !InHub("close-u"); }, 5s));
  EXPECT_EQ(Text(c->Call("ping")), R"({"action":"ping","code":0,"msg":"pong"})");
}

// A non-loopback address of this host, or empty when it has none.
std::string OwnNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

// Host figures go to connections from this host and to agents; each dashboard hears every sample.
TEST_F(WsConn, SysStatusIsForThisHostAndEveryDashboard) {
  auto first = Connect(), second = Connect();
  for (auto* c : {first.get(), second.get()}) {
    auto r = c->Call("sys:status");
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->at("code"), 0) << Text(r);
    EXPECT_TRUE(r->at("data").is_array()) << Text(r);
  }
  ws::stats::InitStatsCollector().DoCollect(Duration(0));
  for (auto* c : {first.get(), second.get()}) {
    auto push = c->WaitFor("subscriber");
    ASSERT_TRUE(push) << "no sample pushed";
    EXPECT_EQ(push->at("data").at("topicId"), "sys:status");
    EXPECT_TRUE(push->at("data").at("message").at("goroutines").as_int64() >= 1);
  }
  // the statistics binding opens no bound action
  EXPECT_EQ(first->Call("dialog.msg")->at("code"), 1010);

  WsClient::Options proxied;
  proxied.headers = {{"X-Forwarded-For", "203.0.113.9"}};
  EXPECT_EQ(Text(Connect(proxied)->Call("sys:status")), R"({"action":"sys:status","code":1010,"msg":"请先登录"})");

  auto agent = Bound("sys-agent", "agent");
  EXPECT_EQ(agent->Call("sys:status")->at("code"), 0);

  std::string own = OwnNonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "this host has no address but loopback";
  WsClient remote(own, port_);
  EXPECT_EQ(Text(remote.Call("sys:status")), R"({"action":"sys:status","code":1010,"msg":"请先登录"})");
}

}  // namespace
}  // namespace kiv
