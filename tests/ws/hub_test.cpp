// The hub, users, bans, topics and the send queue, on connections without a network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/log.h"
#include "fake_client.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv::ws {
namespace {

using testing::FakeClient;
using namespace std::chrono_literals;

// The topic dispatcher runs for the whole suite (the hub publishes on removals and sweeps).
class TopicsEnv : public ::testing::Environment {
 public:
  void SetUp() override { Hub().Topics().Start(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TopicsEnv);

std::shared_ptr<FakeClient> Admitted(bool drains = true) {
  auto c = std::make_shared<FakeClient>(drains);
  Hub().Admit(c);
  return c;
}

TEST(Hub, SecondConnectionReplacesTheFirstAndTheFirstLeavesWithoutTouchingIt) {
  auto a = Admitted(), b = Admitted();
  ASSERT_TRUE(a->SetAppOnline("replace-u", "default", "t1", Binding::Visitor).ok());
  EXPECT_TRUE(a->SetAppOnline("replace-u", "default", "t1", Binding::Visitor).ok());  // same connection
  EXPECT_EQ(b->SetAppOnline("replace-u", "default", "t2", Binding::Visitor).message(), "该账号已登录");
  ASSERT_TRUE(b->ForceSetAppOnline("replace-u", "default", "t2", Binding::Visitor).ok());
  EXPECT_EQ(Hub().GetAppClient("replace-u", "default"), b);

  ::testing::internal::CaptureStdout();
  Hub().Disconnect(a);
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("-- [replace-u-default] disconnect fail, net conn updated!"), std::string::npos) << log;
  EXPECT_EQ(Hub().GetAppClient("replace-u", "default"), b);
  EXPECT_TRUE(Hub().IsOnline("replace-u"));
  // the replaced connection itself is gone: no longer listed, its queue closed, its socket closed
  auto list = Hub().ClientList();
  EXPECT_EQ(std::count(list.begin(), list.end(), a), 0);
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(a->SendChanClosed());

  Hub().Disconnect(b);
  EXPECT_EQ(Hub().GetUser("replace-u"), nullptr);
  EXPECT_FALSE(Hub().IsOnline("replace-u"));
}

TEST(Hub, MessageToAClosedQueueIsDroppedWithoutBlocking) {
  auto c = Admitted();
  Hub().Disconnect(c);
  ::testing::internal::CaptureStdout();
  c->SendMsg(std::string("late"));
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("SendMsg recover error: send on closed channel"), std::string::npos) << log;
  EXPECT_TRUE(c->Sent().empty());
}

TEST(Hub, DeliveriesReachEveryConnectionOfTheUserOrGroup) {
  auto web = Admitted(), app = Admitted(), other = Admitted();
  web->ForceSetAppOnline("deliver-u", "default", "", Binding::Agent);
  app->ForceSetAppOnline("deliver-u", "mobile", "", Binding::Agent);
  other->ForceSetAppOnline("deliver-o", "default", "", Binding::Agent);
  Hub().GetUser("deliver-u")->SetGroupId("grp-x");
  EXPECT_EQ(web->GroupId(), "grp-x");
  Hub().SendToUser("deliver-u", MakeBytes("u"));
  Hub().SendToUserApp("deliver-u", "mobile", MakeBytes("m"));
  Hub().SendToGroup("grp-x", MakeBytes("g"));
  Hub().Sync();
  EXPECT_EQ(web->Sent(), (std::vector<std::string>{"u", "g"}));
  EXPECT_EQ(app->Sent(), (std::vector<std::string>{"u", "m", "g"}));
  EXPECT_TRUE(other->Sent().empty());
  for (auto& c : {web, app, other}) Hub().Disconnect(c);
}

// A connection's own user answers for the hub only while the hub still holds that user: once the
// user was dropped and made anew for the same id, an old connection (a dialog's watcher that left)
// leads to the new user, and an id the connection is not bound to is looked up.
TEST(Hub, UserOfAConnectionIsTheUserTheHubHolds) {
  auto first = Admitted();
  ASSERT_TRUE(first->ForceSetAppOnline("userof-u", "default", "", Binding::Agent).ok());
  EXPECT_EQ(Hub().UserOf(*first, "userof-u"), Hub().GetUser("userof-u"));
  EXPECT_EQ(Hub().UserOf(*first, "userof-none"), nullptr);
  Hub().Disconnect(first);
  EXPECT_EQ(Hub().UserOf(*first, "userof-u"), nullptr);

  auto second = Admitted();
  ASSERT_TRUE(second->ForceSetAppOnline("userof-u", "default", "", Binding::Agent).ok());
  auto now = Hub().GetUser("userof-u");
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(Hub().UserOf(*first, "userof-u"), now);
  Hub().DelAppClient("userof-u", "default");
  EXPECT_EQ(Hub().UserOf(*second, "userof-u"), nullptr);
  Hub().Disconnect(second);
}

TEST(Hub, SweepDropsSilentAndUnboundConnections) {
  Timing fast;
  fast.HeartbeatTimeout = 200ms;
  fast.UnboundTimeout = 200ms;
  Settings s;
  s.timing = fast;
  // The hub stays unstarted here: its tasks run inline.
  auto prev = Hub().GetSettings();
  Hub().SetSettings(s);
  auto guest = Admitted(), silent = Admitted(), alive = Admitted(), leaving = Admitted();
  silent->ForceSetAppOnline("sweep-silent", "default", "", Binding::Visitor);
  silent->SetLastHeartbeatTime(std::chrono::system_clock::now());
  alive->ForceSetAppOnline("sweep-alive", "default", "", Binding::Visitor);
  leaving->ForceSetAppOnline("sweep-leaving", "default", "", Binding::Agent);
  leaving->SetLastHeartbeatTime(std::chrono::system_clock::now() + 1h);
  leaving->SetDisconnecting(true);
  Hub().BanUser("sweep-alive", 100ms);
  std::this_thread::sleep_for(250ms);
  alive->UpdateLastHeartbeatTime();

  std::atomic<int64_t> counted{-1};
  Hub().Topics().SubFunc(TopicClientCount, [&](const TopicMsg& m) { counted = std::any_cast<int64_t>(m.Ori); });
  Hub().Sweep();
  Hub().Topics().Drain();
  EXPECT_TRUE(guest->closed);
  EXPECT_TRUE(silent->closed);
  EXPECT_TRUE(leaving->closed);
  EXPECT_FALSE(alive->closed);
  EXPECT_FALSE(Hub().GetUser("sweep-alive")->Ban().has_value());  // ended bans are cleared
  EXPECT_GE(Hub().LoginCount(), 3);
  EXPECT_GE(counted.load(), 3);
  Hub().Disconnect(alive);
  Hub().SetSettings(prev);
}

TEST(SendQueue, FullQueueMakesTheSenderWaitInLineBoundedInTime) {
  auto c = std::make_shared<FakeClient>(/*drains=*/false);
  for (size_t i = 0; i < kSendQueueSize; ++i) c->SendMsg(std::to_string(i));
  EXPECT_EQ(c->waiting, 0);
  auto before = std::chrono::steady_clock::now();
  c->SendMsg(std::string("33rd"));  // returns at once
  EXPECT_EQ(c->waiting, 1);
  EXPECT_FALSE(c->Exceeded(before + 4s, 5s));
  EXPECT_TRUE(c->Exceeded(before + 6s, 5s));
  c->Drain();  // the writer catches up: nothing waits any more and nothing was lost
  EXPECT_FALSE(c->Exceeded(before + 60s, 5s));
  auto sent = c->Sent();
  ASSERT_EQ(sent.size(), kSendQueueSize + 1);
  EXPECT_EQ(sent.front(), "0");
  EXPECT_EQ(sent.back(), "33rd");
}

TEST(Client, LogLineIsCutAt300Bytes) {
  auto c = std::make_shared<FakeClient>();
  ::testing::internal::CaptureStdout();
  c->Log(std::string(1000, 'x'), "<-");
  c->Log("短", "->");
  kiv::log::Flush();  // the writer thread prints asynchronously
  std::string log = ::testing::internal::GetCapturedStdout();
  std::string first = log.substr(0, log.find('\n'));
  std::string line = first.substr(first.find("127.0.0.1:4000"));
  EXPECT_EQ(line.size(), 303u);
  EXPECT_EQ(line.substr(0, 19), "127.0.0.1:4000 <- x");
  EXPECT_EQ(line.substr(300), "...");
  EXPECT_NE(log.find("127.0.0.1:4000 -> 短"), std::string::npos);
}

// A bound connection's lines name its user and application, the latest binding's.
TEST(Client, LogLineNamesTheBinding) {
  auto c = std::make_shared<FakeClient>();
  ::testing::internal::CaptureStdout();
  c->Log("before", "<-");
  c->ForceSetAppOnline("tag-u", "default", "", Binding::Visitor);
  c->Log("bound", "->");
  c->ForceSetAppOnline("tag-v", "app2", "", Binding::Visitor);
  c->Log("again", "<-");
  // Ids longer than the caller's stack copy of them.
  const std::string longId(200, 'u');
  c->ForceSetAppOnline(longId, "app3", "", Binding::Visitor);
  c->Log("long", "<-");
  kiv::log::Flush();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("127.0.0.1:4000 <- [" + longId + "-app3] long\n"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:4000 <- before"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:4000 -> [tag-u-default] bound"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:4000 <- [tag-v-app2] again"), std::string::npos) << log;
  Hub().DelAppClient("tag-u", "default");
  Hub().DelAppClient("tag-v", "app2");
  Hub().DelAppClient(longId, "app3");
}

TEST(Client, JsonForm) {
  auto c = std::make_shared<FakeClient>();
  std::string unbound = json::Encode(c->View());
  EXPECT_EQ(unbound.find("\"user\""), std::string::npos);
  EXPECT_EQ(unbound.find("\"roles\""), std::string::npos);
  EXPECT_NE(unbound.find(R"("appId":"","groupId":"","uniqueId":"","nickname":"","isLogin":false,"forceDialogId":"","ipAddress":"10.0.0.1","ipLocation":"","ipHost":"127.0.0.1","ipPort":4000,"connectionTime":")"),
            std::string::npos)
      << unbound;
  EXPECT_NE(unbound.find(R"("lastRequestTime":"0001-01-01T00:00:00Z","lastHeartbeatTime":"0001-01-01T00:00:00Z"})"),
            std::string::npos)
      << unbound;
  c->ForceSetAppOnline("json-u", "default", "tok", Binding::Agent);
  Hub().GetUser("json-u")->SetRoles({"kf"});
  std::string bound = json::Encode(c->View());
  EXPECT_NE(bound.find(R"({"user":{"uniqueId":"json-u","businessUid":"","groupId":"","roles":["kf"],"nickname":"","avatar":null,"onlineStatus":0,"LastHeartbeatTime":"0001-01-01T00:00:00Z"},"appId":"default")"),
            std::string::npos)
      << bound;
  EXPECT_NE(bound.find(R"("roles":["kf"],"connectionTime")"), std::string::npos) << bound;
  EXPECT_EQ(bound.find("tok"), std::string::npos);  // the token is never serialised
  Hub().DelAppClient("json-u", "default");
}

// The kept text of a connection's form is the full form after every kind of change: the
// connection's and its user's fields, its times, and a user field holding the very text the kept
// layout is cut at.
TEST(Client, KeptJsonFormFollowsEveryChange) {
  auto c = std::make_shared<FakeClient>();
  auto same = [&](const char* step) {
    std::string first;  // not kept, before any text is kept for the change
    c->AppendViewJson(first, false);
    EXPECT_EQ(first, json::Encode(c->View())) << step;
    std::string kept;
    c->AppendViewJson(kept);
    EXPECT_EQ(kept, json::Encode(c->View())) << step;
    std::string again = "x";  // appends to what is there
    c->AppendViewJson(again);
    EXPECT_EQ(again, "x" + kept) << step;
    std::string unkept;  // the text not kept is the same
    c->AppendViewJson(unkept, false);
    EXPECT_EQ(unkept, kept) << step;
  };
  same("unbound");
  c->SetForceDialogId("d.1");
  same("dialog");
  c->ForceSetAppOnline("kept-u", "default", "tok", Binding::Visitor);
  same("bound");
  auto u = Hub().GetUser("kept-u");
  using namespace std::chrono_literals;
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"roles", [&] { u->SetRoles({"kf", "admin"}); }},
      {"nickname", [&] { u->SetNickname("小明 \"<b>\""); }},
      {"group", [&] { u->SetGroupId("g1"); }},
      {"business uid", [&] { u->SetBusinessUid("b-7"); }},
      {"status", [&] { u->SetOnlineStatus(UserStatusBusy); }},
      {"ban", [&] { u->SetBan(Time(std::chrono::seconds(1700000000))); }},
      {"avatar holding the cut text", [&] {
         Resource r;
         r.Path = "/a.png";
         r.ExtData = boost::json::parse(R"({"k":{"LastHeartbeatTime":"0001-01-01T00:00:00Z"},"appId":1})");
         u->SetAvatar(r);
       }},
      {"nickname holding the cut text", [&] { u->SetNickname(R"("LastHeartbeatTime":"0001-01-01T00:00:00Z"},"appId":")"); }},
      {"location", [&] { c->SetIpLocation("上海"); }},
      {"heartbeat", [&] { c->UpdateLastHeartbeatTime(); }},
      {"request", [&] { c->TakeRequestSlot(std::chrono::system_clock::now() + 1s); }},
      {"unban", [&] { u->SetBan(std::nullopt); }},
      {"no avatar", [&] { u->SetAvatar(std::nullopt); }},
  };
  for (const auto& [step, change] : steps) {
    change();
    same(step);
  }
  Hub().DelAppClient("kept-u", "default");
}

TEST(Topics, FirstHandlerWinsAndSubscribersGetEachMessageOnceInOrder) {
  auto& ps = Hub().Topics();
  // Handlers stay on the process-wide hub: each run (--gtest_repeat) takes topics of its own.
  static int run = 0;
  const std::string first = "t.first." + std::to_string(run), none = "t.none." + std::to_string(run);
  run++;
  std::vector<int> calls;
  ps.SubFunc(first, [&](const TopicMsg& m) { calls.push_back(std::any_cast<int>(m.Ori)); });
  ps.SubFunc(first, [&](const TopicMsg&) { calls.push_back(-1); });
  auto c = Admitted();
  c->ForceSetAppOnline("topic-u", "default", "", Binding::Agent);
  auto u = Hub().GetUser("topic-u");
  ps.Sub(first, u);
  ps.Sub(first, u);
  for (int i = 0; i < 300; ++i) ps.Pub(first, i);  // more than the queue holds: publishers wait
  ps.Pub(none);
  ps.Drain();
  ASSERT_EQ(calls.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(calls[size_t(i)], i);
  auto sent = c->Sent();
  ASSERT_EQ(sent.size(), 300u);
  EXPECT_EQ(sent[7], R"({"action":"subscriber","code":0,"data":{"message":7,"topicId":")" + first + R"("}})");
  ps.Sub(none, u);
  ps.Pub(none);
  ps.Drain();
  EXPECT_EQ(c->Last(), R"({"action":"subscriber","code":0,"data":{"message":null,"topicId":")" + none + R"("}})");
  Hub().Disconnect(c);
}

// A publisher that waits is let go only once the handler has run (a slow one here), and a failing
// handler lets it go too; with no dispatcher running it does not wait at all.
TEST(Topics, PublishAndWaitReturnsAfterTheHandlerRan) {
  PubSub ps;
  std::atomic<int> handled{0};
  ps.SubFunc("slow", [&](const TopicMsg&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handled++;
  });
  ps.SubFunc("failing", [](const TopicMsg&) { throw std::runtime_error("handler failed"); });
  auto idle = std::chrono::steady_clock::now();
  EXPECT_FALSE(ps.PubAndWait("slow", nullptr, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - idle, std::chrono::seconds(5));
  ps.Start();
  EXPECT_TRUE(ps.PubAndWait("slow", nullptr, std::chrono::seconds(30)));
  EXPECT_EQ(handled.load(), 2);  // the one queued before the start ran first
  EXPECT_TRUE(ps.PubAndWait("failing", nullptr, std::chrono::seconds(30)));
  ps.Stop();
}

}  // namespace
}  // namespace kiv::ws

namespace kiv::ws {
namespace {

TEST(Hub, LargeGroupDeliveryReachesEveryoneInOrder) {
  boost::asio::io_context io;  // never run: the sweep timer stays idle
  boost::asio::thread_pool pool(4);
  WsHub hub;
  hub.Start(io, [&pool](std::function<void()> f) { boost::asio::post(pool, std::move(f)); }, Settings{});
  std::vector<std::shared_ptr<testing::FakeClient>> members;
  for (int i = 0; i < 3000; ++i) {
    auto c = std::make_shared<testing::FakeClient>();
    c->SetGroupId(i % 3 ? "big" : "other");
    hub.Admit(c);
    members.push_back(c);
  }
  hub.SendToGroup("big", MakeBytes("1"));
  hub.SendToGroup("big", MakeBytes("2"));
  hub.Sync();
  for (size_t i = 0; i < members.size(); ++i) {
    auto want = i % 3 ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{};
    ASSERT_EQ(members[i]->Sent(), want) << i;
  }
  hub.Stop();
  pool.join();
}

}  // namespace
}  // namespace kiv::ws

namespace kiv::ws {
namespace {

// A connection's first request may be handled while the hub task is still busy: it must already
// find the connection admitted (a login used to be answered before its connection was listed).
TEST(Hub, AdmissionDoesNotWaitForTheHubTask) {
  boost::asio::io_context io;  // never run
  std::vector<std::function<void()>> held;  // the worker pool, stalled
  WsHub hub;
  hub.Start(io, [&held](std::function<void()> f) { held.push_back(std::move(f)); }, Settings{});
  hub.SendToGroup("g", MakeBytes("x"));  // the hub task is queued behind the stalled pool
  auto c = std::make_shared<testing::FakeClient>();
  hub.Admit(c);
  auto list = hub.ClientList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], c);
  for (auto& f : held) f();
  hub.Stop();
}

TEST(Timing, TestModeReadsTheEnvironmentOnly) {
  ::setenv("KIV_TEST_SWEEP_INTERVAL", "250ms", 1);
  ::setenv("KIV_TEST_PING_INTERVAL", "1m30s", 1);
  ::setenv("KIV_TEST_HEARTBEAT_TIMEOUT", "soon", 1);  // not a duration: the production value stays
  Timing test = TimingFromEnv(true), prod = TimingFromEnv(false);
  ::unsetenv("KIV_TEST_SWEEP_INTERVAL");
  ::unsetenv("KIV_TEST_PING_INTERVAL");
  ::unsetenv("KIV_TEST_HEARTBEAT_TIMEOUT");
  EXPECT_EQ(test.SweepInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(test.PingInterval, std::chrono::seconds(90));
  EXPECT_EQ(test.HeartbeatTimeout, std::chrono::seconds(180));
  EXPECT_EQ(test.UnboundTimeout, std::chrono::seconds(60));
  EXPECT_EQ(prod.SweepInterval, std::chrono::seconds(60));
  EXPECT_EQ(prod.PingInterval, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kiv::ws
