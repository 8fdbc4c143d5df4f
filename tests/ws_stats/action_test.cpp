// "sys:status" on connections without a network: who is served, and who hears the next samples.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/fake_client.h"
#include "ws/action_table.h"
#include "ws/hub.h"
#include "ws/stats/action.h"
#include "ws/stats/stats.h"

namespace kiv::ws::stats {
namespace {

using namespace std::chrono_literals;
using ws::testing::FakeClient;

// Clients get their bindings in the process-wide hub, so tests make them through Client(), which
// records them for removal in TearDown.
class SysStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Hub().Topics().Start();
    ResetActionsForTest();
    // Static, so the rows outlive this function however the action table refers to them. The
    // second action exists to test the Bound gate.
    static const Route rows[] = {
        {"sys:status", Gate::None, SysStatus},
        {"t.bound", Gate::Bound, [](Context& c) { c.SendOk(); }},
    };
    Register(rows);
  }
  void TearDown() override {
    // Reads the binding each client has at the end, because "sys:status" may itself have bound it
    // during the test.
    for (auto& c : made_) Hub().DelAppClient(c->UniqueId(), c->AppId());
  }
  std::shared_ptr<FakeClient> Client(std::string address, std::string host) {
    auto c = std::make_shared<FakeClient>(std::move(address), std::move(host));
    made_.push_back(c);
    return c;
  }
  // Clears the client first, so Last() can only be an answer to this request; earlier replies and
  // pushes are lost. The time moves on by 1 ms per call, giving each request a later time than the
  // one before, whatever the clock does.
  boost::json::object Ask(const std::shared_ptr<FakeClient>& c, std::string_view action = "sys:status") {
    c->Clear();
    t_ += 1ms;
    Dispatch(c, std::string(R"({"action":")") + std::string(action) + "\"}", t_);
    return boost::json::parse(c->Last()).as_object();
  }
  // The "subscriber" pushes of "sys:status" a client received.
  static int SamplePushes(FakeClient& c) {
    int n = 0;
    for (auto& m : c.Sent()) {
      auto v = boost::json::parse(m).as_object();
      // The action is compared first because a "sys:status" reply carries an array as data, and
      // looking up topicId in that would throw. A push whose message is null is not counted.
      if (v.at("action") == "subscriber" && v.at("data").at("topicId") == "sys:status" &&
          v.at("data").at("message").is_object())
        ++n;
    }
    return n;
  }

  Time t_ = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<FakeClient>> made_;
};

// An unbound connection is served only if both its forwarded address and its TCP peer are
// loopback; one of the two is not enough. An agent is served from a remote address, while a
// visitor is refused even locally.
TEST_F(SysStatusTest, WhoIsServed) {
  struct Case {
    const char* name;
    const char* address;  // as forwarding headers give it
    const char* host;     // the TCP peer
    Binding kind;
    bool served;
  } cases[] = {
      {"loopback v4", "127.0.0.1", "127.0.0.1", Binding::None, true},
      {"loopback v4 other", "127.3.4.5", "127.3.4.5", Binding::None, true},
      {"loopback v6", "::1", "::1", Binding::None, true},
      {"remote", "192.0.2.7", "192.0.2.7", Binding::None, false},
      {"remote v6", "2001:db8::1", "2001:db8::1", Binding::None, false},
      // a local reverse proxy forwarding an outside client
      {"proxied", "192.0.2.7", "127.0.0.1", Binding::None, false},
      {"claims loopback", "127.0.0.1", "192.0.2.7", Binding::None, false},
      {"remote agent", "192.0.2.8", "192.0.2.8", Binding::Agent, true},
      {"local visitor", "127.0.0.1", "127.0.0.1", Binding::Visitor, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Client(k.address, k.host);
    // Bindings stay in the hub until TearDown, so each case needs a user id of its own.
    std::string uid = std::string("who-") + k.name;
    if (k.kind != Binding::None) Hub().AddUserApp(uid, "default", "", c, k.kind);
    auto reply = Ask(c);
    EXPECT_EQ(reply.at("action"), "sys:status");
    if (k.served) {
      EXPECT_EQ(reply.at("code"), 0);
      EXPECT_TRUE(reply.at("data").is_array()) << c->Last();
    } else {
      EXPECT_EQ(c->Last(), R"({"action":"sys:status","code":1010,"msg":"请先登录"})");
    }
    // an agent or a visitor keeps its own binding
    if (k.kind != Binding::None) {
      EXPECT_EQ(c->UniqueId(), uid);
      EXPECT_EQ(c->BindingKind(), k.kind);
    } else {
      // Being served binds an unbound connection to the user ":sys:"; a refusal must leave it
      // unbound.
      EXPECT_EQ(c->IsLogin(), k.served);
      if (k.served) {
        EXPECT_EQ(c->UniqueId(), ":sys:");
      }
    }
  }
}

TEST_F(SysStatusTest, EveryStatsConnectionHearsTheNextSample) {
  auto a = Client("127.0.0.1", "127.0.0.1");
  auto b = Client("::1", "::1");
  auto agent = Client("192.0.2.9", "192.0.2.9");
  Hub().AddUserApp("sys-agent", "default", "", agent, Binding::Agent);
  // The collector may already hold samples from earlier tests, so sizes are compared with this
  // start value, not with fixed numbers.
  auto before = InitStatsCollector().GetStats().size();
  for (auto& c : {a, b, agent}) {
    auto reply = Ask(c);
    ASSERT_EQ(reply.at("code"), 0);
    EXPECT_EQ(reply.at("data").as_array().size(), before);
  }
  // Both dashboards share the user ":sys:", so distinct application ids keep one from replacing
  // the other and let one be removed alone.
  EXPECT_NE(a->AppId(), b->AppId());
  // asking again changes nothing: still one subscription, still bound once
  std::string appA = a->AppId();
  Ask(a);
  EXPECT_EQ(a->AppId(), appA);

  a->Clear();
  b->Clear();
  agent->Clear();
  InitStatsCollector().DoCollect(Duration(0));
  // Waits until the published sample has been delivered; counting earlier could miss it. A count
  // of 1 for the first client also shows that asking twice did not subscribe it twice.
  Hub().Topics().Drain();
  EXPECT_EQ(SamplePushes(*a), 1);
  EXPECT_EQ(SamplePushes(*b), 1);
  EXPECT_EQ(SamplePushes(*agent), 1);

  // the stored samples now include it
  auto reply = Ask(a);
  EXPECT_EQ(reply.at("data").as_array().size(), before + 1);

  // one dashboard going away leaves the other subscribed
  Hub().DelAppClient(":sys:", a->AppId());
  // Drops the push from the first sample, which would otherwise make the count below 2.
  b->Clear();
  InitStatsCollector().DoCollect(Duration(0));
  Hub().Topics().Drain();
  EXPECT_EQ(SamplePushes(*b), 1);
}

// The statistics binding grants nothing beyond its topic.
TEST_F(SysStatusTest, StatsBindingPassesNoGate) {
  auto c = Client("127.0.0.1", "127.0.0.1");
  ASSERT_EQ(Ask(c).at("code"), 0);
  ASSERT_TRUE(c->IsLogin());
  // The connection reports being logged in, yet the Bound gate answers 1010, the same code an
  // unserved connection gets.
  EXPECT_EQ(Ask(c, "t.bound").at("code"), 1010);
}

}  // namespace
}  // namespace kiv::ws::stats
