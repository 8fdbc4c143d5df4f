// The dispatcher's own answers, the chain and the gates, on connections without a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fake_client.h"
#include "util/tasks.h"
#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/action_table.h"
#include "ws/hub.h"

namespace kiv::ws {
namespace {

using testing::FakeClient;
using namespace std::chrono_literals;

std::shared_ptr<FakeClient> NewClient() { return std::make_shared<FakeClient>(); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetActionsForTest();
    Add({}, "t.ok", {[](Context& c) { c.SendOk(); }});
  }
};

TEST_F(DispatcherTest, PingIsAnsweredEvenWhenBanned) {
  auto c = NewClient();
  Hub().AddUserApp("disp-banned", "default", "", c, Binding::Visitor);
  Time end = Hub().BanUser("disp-banned", 5min);
  Dispatch(c, R"({"action":"ping"})");
  EXPECT_EQ(c->Last(), R"({"action":"ping","code":0,"msg":"pong"})");
  Dispatch(c, R"({"action":"t.ok"})");
  EXPECT_EQ(c->Last(), R"({"action":"sys.ban","code":2011,"msg":"您已经被禁言了","data":)" + json::Encode(end) + "}");
  EXPECT_EQ(c->LastRequestTime(), Time{});  // refused requests leave it alone
  Hub().UnbanUser("disp-banned");
  Dispatch(c, R"({"action":"t.ok"})");
  EXPECT_EQ(c->Last(), R"({"action":"t.ok","code":0})");
  Hub().DelAppClient("disp-banned", "default");
}

TEST_F(DispatcherTest, EndedBanIsDroppedOnTheNextRequest) {
  auto c = NewClient();
  Hub().AddUserApp("disp-ended", "default", "", c, Binding::Visitor);
  Hub().BanUser("disp-ended", -1s);
  Dispatch(c, R"({"action":"t.ok"})");
  EXPECT_EQ(c->Last(), R"({"action":"t.ok","code":0})");
  EXPECT_FALSE(Hub().GetUser("disp-ended")->Ban().has_value());
  Hub().DelAppClient("disp-ended", "default");
}

// The request limit is a rate (one per 6 microseconds on average) with a burst of 64: frames the
// network delivered together pass, a client that keeps sending faster is refused.
TEST_F(DispatcherTest, RequestLimitIsARateWithABurst) {
  const std::string ok = R"({"action":"t.ok","code":0})";
  const std::string limited = R"({"action":"sys.requestLimit","code":1012,"msg":"您请求太频繁了"})";
  struct Case {
    const char* name;
    std::chrono::nanoseconds gap;
    int frames;
    int refused;  // how many of them
  };
  const Case cases[] = {
      {"a burst of 64 at one instant passes", 0ns, 64, 0},
      {"the 65th at the same instant is refused", 0ns, 65, 1},
      {"paced at the rate, never refused", 6us, 1000, 0},
      // 5 ms of frames: the rate admits about 833 of them and the burst 63 more.
      {"faster than the rate, the excess is refused", 5us, 1000, 104},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewClient();
    Time t0 = std::chrono::system_clock::now();
    for (int i = 0; i < tc.frames; ++i) Dispatch(c, R"({"action":"t.ok"})", t0 + i * tc.gap);
    auto sent = c->Sent();
    ASSERT_EQ(sent.size(), size_t(tc.frames));
    int refused = int(std::count(sent.begin(), sent.end(), limited));
    EXPECT_NEAR(refused, tc.refused, 2);
    EXPECT_EQ(sent.front(), ok);
  }
  // The last accepted request's time and the first request's heartbeat are kept.
  auto c = NewClient();
  Time t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 65; ++i) Dispatch(c, R"({"action":"t.ok"})", t0);
  EXPECT_EQ(c->Last(), limited);
  Dispatch(c, R"({"action":"t.ok"})", t0 + 6us);
  EXPECT_EQ(c->Last(), ok);
  EXPECT_EQ(c->LastRequestTime(), t0 + 6us);
  EXPECT_EQ(c->LastHeartbeatTime(), t0);  // set by the first request only
}

// With a worker pool, one connection's requests still run one after another in arrival order.
TEST_F(DispatcherTest, RequestsOfOneConnectionRunInArrivalOrder) {
  std::mutex mu;
  std::vector<int64_t> seen;
  Add({}, "t.seq", {[&](Context& ctx) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 200));
        std::lock_guard lk(mu);
        seen.push_back(ctx.GetInt("n"));
      }});
  boost::asio::thread_pool pool(8);
  std::function<void(std::function<void()>)> post = [&](std::function<void()> f) {
    boost::asio::post(pool, std::move(f));
  };
  auto c = NewClient();
  Time t0 = std::chrono::system_clock::now();
  for (int i = 0; i < 200; ++i)
    Dispatch(c, R"({"action":"t.seq","params":{"n":)" + std::to_string(i) + "}}", t0 + i * 10us, post);
  pool.join();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

// A solo action runs once at a time per connection; the excess is refused before it is handed on.
TEST_F(DispatcherTest, ASoloActionRunsOnceAtATimePerConnection) {
  int ran = 0;
  const Route rows[] = {{"t.solo", Gate::None, [&](Context& c) { ++ran; c.SendOk(); }, true}};
  Register(rows);
  auto c = NewClient(), other = NewClient();
  std::vector<std::function<void()>> queued;
  auto hold = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  Time t = std::chrono::system_clock::now();
  Dispatch(c, R"({"action":"t.solo"})", t, hold);
  Dispatch(c, R"({"action":"t.solo"})", t + 1ms, hold);
  Dispatch(other, R"({"action":"t.solo"})", t + 1ms, hold);
  ASSERT_EQ(queued.size(), 2u) << "the second of one connection is not handed on";
  EXPECT_EQ(c->Last(), R"({"action":"sys.requestLimit","code":1012,"msg":"您请求太频繁了"})");
  for (auto& f : queued) f();
  EXPECT_EQ(ran, 2);
  Dispatch(c, R"({"action":"t.solo"})", t + 2ms);
  EXPECT_EQ(c->Last(), R"({"action":"t.solo","code":0})") << "free again once the first finished";
  const size_t before = c->Sent().size();
  Dispatch(c, R"({"action":"t.ok"})", t + 3ms, hold);
  Dispatch(c, R"({"action":"t.ok"})", t + 4ms, hold);
  for (size_t i = 2; i < queued.size(); ++i) queued[i]();
  EXPECT_EQ(c->Sent().size(), before + 2);
  EXPECT_EQ(c->Last(), R"({"action":"t.ok","code":0})") << "other actions are not solo";
}

// The slot is given back with the reply: a client that asks again as soon as it has the answer (here:
// before the handler has even returned) is not refused; a handler that replies nothing gives it back
// when it returns.
TEST_F(DispatcherTest, ASoloSlotIsFreeOnceTheReplyIsSent) {
  std::shared_ptr<FakeClient> c;
  Time t = std::chrono::system_clock::now();
  int asked = 0;
  const Route rows[] = {
      {"t.soloAgain", Gate::None,
       [&](Context& ctx) {
         ctx.SendOk();
         if (++asked == 1) Dispatch(c, R"({"action":"t.soloAgain"})", t + 1ms);
       },
       true},
      {"t.soloSilent", Gate::None, [](Context&) {}, true},
  };
  Register(rows);
  c = NewClient();
  Dispatch(c, R"({"action":"t.soloAgain"})", t);
  EXPECT_EQ(asked, 2) << c->Last();
  EXPECT_EQ(c->Last(), R"({"action":"t.soloAgain","code":0})");
  Dispatch(c, R"({"action":"t.soloSilent"})", t + 2ms);
  Dispatch(c, R"({"action":"t.soloAgain"})", t + 3ms);
  EXPECT_EQ(asked, 3) << c->Last();
}

// A quick action runs on the reading thread only while the policy allows it and nothing of its
// connection runs or waits; otherwise it queues behind that, so the connection's order holds.
TEST_F(DispatcherTest, AQuickActionRunsInlineOnlyWhenItKeepsTheOrder) {
  std::vector<std::string> ran;
  const Route rows[] = {
      {"t.quick", Gate::None, [&](Context& c) { ran.push_back("quick" + c.Get("n")); }, false, true},
      {"t.slow", Gate::None, [&](Context& c) { ran.push_back("slow" + c.Get("n")); }},
  };
  Register(rows);
  bool allowed = true;
  SetInlineRuns([&] { return allowed; });
  std::vector<std::function<void()>> queued;
  auto hold = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  auto runQueued = [&] {
    while (!queued.empty()) {
      auto f = std::move(queued.front());
      queued.erase(queued.begin());
      f();
    }
  };
  auto c = NewClient(), other = NewClient();
  Time t = std::chrono::system_clock::now();
  auto send = [&](const std::shared_ptr<FakeClient>& to, const char* action, int n) {
    t += 1ms;
    Dispatch(to, std::string(R"({"action":")") + action + R"(","params":{"n":")" + std::to_string(n) + R"("}})", t, hold);
  };

  send(c, "t.quick", 1);
  EXPECT_EQ(ran, std::vector<std::string>{"quick1"}) << "idle connection: run at once";
  EXPECT_TRUE(queued.empty());

  send(c, "t.slow", 2);
  send(c, "t.quick", 3);
  send(other, "t.quick", 4);
  EXPECT_EQ(ran, (std::vector<std::string>{"quick1", "quick4"})) << "behind a waiting request it waits too";
  runQueued();
  EXPECT_EQ(ran, (std::vector<std::string>{"quick1", "quick4", "slow2", "quick3"}));

  allowed = false;
  send(c, "t.quick", 5);
  EXPECT_EQ(ran.size(), 4u) << "the policy says no: handed to the pool";
  runQueued();
  EXPECT_EQ(ran.back(), "quick5");

  allowed = true;
  SetInlineRuns(nullptr);
  send(c, "t.quick", 6);
  EXPECT_EQ(ran.size(), 5u) << "off by default";
  runQueued();
  EXPECT_EQ(ran.back(), "quick6");
}

// A quick request that finds it would wait on the reading thread (where it may not: MayWait) moves
// itself to the pool: it runs again there from the start, with its arguments, before the requests
// of its connection that arrived meanwhile; on the pool it stays.
TEST_F(DispatcherTest, AQuickRequestThatWouldWaitMovesToThePoolInOrder) {
  std::vector<std::string> ran;
  std::shared_ptr<FakeClient> c;
  Time t = std::chrono::system_clock::now();
  std::vector<std::function<void()>> queued;
  auto hold = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  auto send = [&](const char* action, int n) {
    t += 1ms;
    Dispatch(c, std::string(R"({"action":")") + action + R"(","params":{"n":")" + std::to_string(n) + R"("}})", t, hold);
  };
  const Route rows[] = {
      {"t.mayMove", Gate::None,
       [&](Context& ctx) {
         const bool inlined = !MayWait();
         if (ctx.Get("n") == "2" && ctx.MoveToWorkers()) {
           EXPECT_TRUE(inlined);
           ran.push_back("moved2");
           // Arrives while the moved request still runs on the reading thread: it goes behind.
           send("t.mayMove", 3);
           return;
         }
         ran.push_back((inlined ? "inline" : "pool") + ctx.Get("n"));
         ctx.SendOk();
       },
       false, true},
  };
  Register(rows);
  SetInlineRuns([] { return true; });
  c = NewClient();
  send("t.mayMove", 1);
  send("t.mayMove", 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"inline1", "moved2"}));
  EXPECT_EQ(c->Sent().size(), 1u) << "a moved request answers nothing where it stopped";
  ASSERT_EQ(queued.size(), 1u);
  send("t.mayMove", 4);
  EXPECT_EQ(ran.size(), 2u) << "behind the moved one, a new request waits too";
  while (!queued.empty()) {
    auto f = std::move(queued.front());
    queued.erase(queued.begin());
    f();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"inline1", "moved2", "pool2", "pool3", "pool4"}));
  EXPECT_TRUE(MayWait()) << "the reading thread's mark ends with the request";
  send("t.mayMove", 5);
  EXPECT_EQ(ran.back(), "inline5") << "the connection is idle again: inline";
  SetInlineRuns(nullptr);
}

// A connection that re-sends at once after each refusal is not read for a while after
// kRefusalsBeforePause refusals in a row, whichever gate refused them; a request done in between
// starts the count again.
TEST_F(DispatcherTest, AConnectionRefusedTooOftenInARowIsPaused) {
  const Route rows[] = {{"t.solo", Gate::None, [](Context& c) { c.SendOk(); }, true}};
  Register(rows);
  const std::string limited = R"({"action":"sys.requestLimit","code":1012,"msg":"您请求太频繁了"})";
  const int n = Client::kRefusalsBeforePause;
  auto paused = [](FakeClient& c) { return c.ReadPause(std::chrono::steady_clock::now()) > 0ns; };
  struct Case {
    const char* name;
    const char* action;
    std::chrono::nanoseconds gap;  // between the frames
    int admitted;                  // how many of the frames are handed on before the refusals
  };
  const Case cases[] = {
      {"a solo action while one runs", R"({"action":"t.solo"})", 10us, 1},
      {"beyond the request rate", R"({"action":"t.ok"})", 0ns, 64},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::function<void()>> queued;
    auto hold = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
    auto c = NewClient();
    Time t = std::chrono::system_clock::now();
    auto send = [&](const char* action, int frames) {
      for (int i = 0; i < frames; ++i, t += tc.gap) Dispatch(c, action, t, hold);
      Hub().Sync();
    };
    send(tc.action, tc.admitted + n - 1);
    EXPECT_EQ(c->Last(), limited);
    EXPECT_FALSE(paused(*c)) << "one refusal short";
    for (auto& f : queued) f();  // the running solo request ends
    queued.clear();
    t += 1s;  // the rate gate is full again
    send(R"({"action":"t.ok"})", 1);  // a request done: the count starts again
    t += 1s;
    send(tc.action, tc.admitted + n - 1);
    EXPECT_FALSE(paused(*c));
    send(tc.action, 1);
    EXPECT_TRUE(paused(*c));
    EXPECT_LE(c->ReadPause(std::chrono::steady_clock::now()), Client::kFloodPause);
    EXPECT_EQ(c->Last(), limited) << "the last refusal is still answered";
    EXPECT_FALSE(c->closed);
    for (auto& f : queued) f();
  }
}

TEST_F(DispatcherTest, UnknownAndMalformedRequests) {
  auto c = NewClient();
  Time t = std::chrono::system_clock::now();
  Dispatch(c, R"({"action":"nope"})", t);
  EXPECT_EQ(c->Last(), R"({"action":"nope","code":1030,"msg":"无法处理该请求"})");
  Dispatch(c, "not json at all", t + 1ms);
  EXPECT_EQ(c->Last(), R"({"action":"","code":1030,"msg":"无法处理该请求"})");
  Dispatch(c, R"({"action":"<b>"})", t + 2ms);
  EXPECT_EQ(c->Last(), R"({"action":"\u003cb\u003e","code":1030,"msg":"无法处理该请求"})");
}

TEST_F(DispatcherTest, ChainRunsInOrderWithNextAndAbort) {
  std::vector<std::string> trace;
  auto h = [&](std::string name, bool next, bool abort) -> Handler {
    return [&trace, name, next, abort](Context& c) {
      trace.push_back(name);
      if (next) c.Next();
      if (abort) c.Abort();
      trace.push_back("/" + name);
    };
  };
  Add({h("g", true, false)}, "t.next", {h("a", false, false), h("b", false, false)});
  Add({h("g", false, true)}, "t.abort", {h("a", false, false)});
  Add({}, "t.plain", {h("a", false, false), h("b", false, false)});
  auto c = NewClient();
  Time t = std::chrono::system_clock::now();
  Dispatch(c, R"({"action":"t.next"})", t);
  EXPECT_EQ(trace, (std::vector<std::string>{"g", "a", "/a", "b", "/b", "/g"}));
  trace.clear();
  Dispatch(c, R"({"action":"t.abort"})", t + 1ms);
  EXPECT_EQ(trace, (std::vector<std::string>{"g", "/g"}));
  trace.clear();
  Dispatch(c, R"({"action":"t.plain"})", t + 2ms);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "/a", "b", "/b"}));
}

TEST_F(DispatcherTest, GatesByBinding) {
  const Route rows[] = {
      {"t.none", Gate::None, [](Context& c) { c.SendOk(); }},
      {"t.bound", Gate::Bound, [](Context& c) { c.SendOk(); }},
      {"t.agent", Gate::Agent, [](Context& c) { c.SendOk(); }},
      {"t.super", Gate::Super, [](Context& c) { c.SendOk(); }},
  };
  Register(rows);
  struct Who {
    const char* name;
    Binding kind;
    std::vector<std::string> roles;
    std::vector<int> codes;  // for none, bound, agent, super
  } whos[] = {
      {"unbound", Binding::None, {}, {0, 1010, 1010, 1010}},
      {"visitor", Binding::Visitor, {}, {0, 0, 1010, 1010}},
      {"stats", Binding::Stats, {}, {0, 1010, 1010, 1010}},
      {"agent", Binding::Agent, {"kf"}, {0, 0, 0, 10010}},
      {"super", Binding::Agent, {"kf", "superAdmin"}, {0, 0, 0, 0}},
      {"visitor_with_role", Binding::Visitor, {"superAdmin"}, {0, 0, 1010, 1010}},
  };
  const char* actions[] = {"t.none", "t.bound", "t.agent", "t.super"};
  Time t = std::chrono::system_clock::now();
  for (auto& w : whos) {
    auto c = NewClient();
    std::string uid = std::string("gate-") + w.name;
    if (w.kind != Binding::None) Hub().AddUserApp(uid, "default", "", c, w.kind);
    c->SetRoles(w.roles);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(w.name) + " " + actions[i]);
      t += 1ms;
      Dispatch(c, std::string(R"({"action":")") + actions[i] + "\"}", t);
      auto sent = c->Sent();
      ASSERT_EQ(sent.size(), 1u);  // a refused gate answers once and nothing after it runs
      std::string want = std::string(R"({"action":")") + actions[i] + "\",\"code\":" + std::to_string(w.codes[i]);
      if (w.codes[i] == 1010) want += R"(,"msg":"请先登录")";
      if (w.codes[i] == 10010) want += R"(,"msg":"请联系管理员删除")";
      EXPECT_EQ(sent[0], want + "}");
      c->Clear();
    }
    if (w.kind != Binding::None) Hub().DelAppClient(uid, "default");
  }
}

TEST_F(DispatcherTest, HandlerFailureIsContained) {
  Add({}, "t.throw", {[](Context&) { throw std::runtime_error("boom"); }});
  auto c = NewClient();
  Dispatch(c, R"({"action":"t.throw"})");
  Dispatch(c, R"({"action":"ping"})");
  EXPECT_EQ(c->Last(), R"({"action":"ping","code":0,"msg":"pong"})");
}

TEST(ActionTable, DuplicateRegistrationStopsTheProcess) {
  // A fresh process: a forked child has no logger thread to flush its last line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ResetActionsForTest();
  Add({}, "dup.action", {[](Context&) {}});
  EXPECT_EXIT(Add({}, "dup.action", {[](Context&) {}}), ::testing::ExitedWithCode(1), "重复路由: dup.action");
}

}  // namespace
}  // namespace kiv::ws
