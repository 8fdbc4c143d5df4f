// "sysStats" over real connections: the sums of a period with the live connection list, for agents only.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "model/stats/stats.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "support/server/test_server.h"
#include "support/ws_client.h"
#include "util/time.h"
#include "ws/action_table.h"
#include "ws/context.h"
#include "ws/hub.h"

namespace kiv {
namespace {

using kiv::testing::WsClient;
namespace bj = boost::json;

// Registers a test-only action through which a connection picks its own identity. Its gate is None
// because the caller has no binding yet when it asks for one.
void BindAction() {
  static const ws::Route rows[] = {
      {"test.bind", ws::Gate::None,
       [](ws::Context& c) {
         // Any kind other than "agent" binds as a visitor.
         auto kind = c.Get("kind") == "agent" ? ws::Binding::Agent : ws::Binding::Visitor;
         Status s = c.client.ForceSetAppOnline(c.Get("uid"), "default", "tok", kind);
         if (!s.ok()) return c.SendCode(1, s.message());
         c.SendOk();
       }},
  };
  ws::Register(rows);
}

class SysStats : public ::testing::TestWithParam<kiv::testing::DbBackend> {
 protected:
  void SetUp() override {
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_statsws_test", &skip)) GTEST_SKIP() << skip;
    // Reached only once the store is open: GTEST_SKIP returns from SetUp, so a skipped backend
    // starts no server here.
    port_ = kiv::testing::TestServer::Start(ws::Settings{}, BindAction).Port();
  }
  void TearDown() override { db_.Close(); }
  // Connects and binds before returning, so the caller's next request already runs under that
  // identity. uid and kind go into the JSON unescaped and must hold no quotes or backslashes.
  std::unique_ptr<WsClient> Bound(const std::string& uid, const std::string& kind) {
    auto c = std::make_unique<WsClient>("127.0.0.1", port_);
    auto r = c->Call("test.bind", R"({"uid":")" + uid + R"(","kind":")" + kind + R"("})");
    // EXPECT, since ASSERT macros need a function returning void.
    EXPECT_TRUE(r && r->at("code") == 0);
    return c;
  }

  kiv::testing::HolderDb db_;
  uint16_t port_ = 0;
};

TEST_P(SysStats, SumsAndConnections) {
  model::stats::Statistics today, yesterday;
  auto date = LocalDate(std::chrono::system_clock::now());
  today.Ymd = model::stats::YmdNumber(date);
  today.Dialog = 3;
  // Stored as 5 yet expected as 0 below, which shows that the sums leave this field out.
  today.TicketDeadline = 5;
  // Going through sys_days carries over month and year ends: the day before 1 March 2026 becomes
  // 28 February, not day 0.
  yesterday.Ymd = model::stats::YmdNumber(std::chrono::year_month_day{std::chrono::sys_days{date} - std::chrono::days{1}});
  yesterday.Dialog = 2;
  ASSERT_TRUE(sql::Insert(today).ok());
  ASSERT_TRUE(sql::Insert(yesterday).ok());

  auto agent = Bound("stats-agent", "agent");
  auto visitor = Bound("stats-visitor", "visitor");
  // Without params the reply must match that for the key "today".
  for (const char* params : {"", R"({"key":"today"})"}) {
    SCOPED_TRACE(params);
    auto r = agent->Call("sysStats", params);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->at("code"), 0) << bj::serialize(*r);
    auto& data = r->at("data").as_object();
    EXPECT_EQ(data.at("stats").at("main").at("dialog"), 3);
    EXPECT_EQ(data.at("stats").at("main").at("ticketDeadline"), 0);
    EXPECT_EQ(data.at("stats").at("contrast").at("dialog"), 2);
    // the live connections, these two among them
    std::set<std::string> uids;
    // Looks for the two uids rather than an exact count, so further connections in the list do no
    // harm.
    for (auto& c : data.at("clients").as_array()) uids.insert(std::string(c.at("uniqueId").as_string()));
    EXPECT_TRUE(uids.count("stats-agent") && uids.count("stats-visitor")) << bj::serialize(data.at("clients"));
  }
  // An unknown key sets no bounds, so both sides sum every row: 3 + 2 = 5.
  auto all = agent->Call("sysStats", R"({"key":"whatever"})");
  EXPECT_EQ(all->at("data").at("stats").at("main").at("dialog"), 5);
  EXPECT_EQ(all->at("data").at("stats").at("contrast").at("dialog"), 5);

  // agents only
  EXPECT_EQ(visitor->Call("sysStats")->at("code"), 1010);
  // Never calls test.bind, so it covers a connection with no binding at all, refused with the
  // visitor's code.
  WsClient anonymous("127.0.0.1", port_);
  EXPECT_EQ(anonymous.Call("sysStats")->at("code"), 1010);

  // a failed sum is code 1 with the message
  ASSERT_TRUE(sql::DB().Exec("DROP TABLE " + sql::DB().TableName("statistics")).status.ok());
  // Comparing the whole text also proves that a failed reply carries no data field.
  EXPECT_EQ(bj::serialize(*agent->Call("sysStats")), R"({"action":"sysStats","code":1,"msg":"获取统计结果出错"})");
}

INSTANTIATE_TEST_SUITE_P(Backends, SysStats,
                         ::testing::Values(kiv::testing::DbBackend::SQLite, kiv::testing::DbBackend::MySQL),
                         kiv::testing::DbBackendName);

}  // namespace
}  // namespace kiv
