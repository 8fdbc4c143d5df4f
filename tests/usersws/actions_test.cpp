// The user, contact, activity and ticket actions over real WebSocket connections to the server
// running in this process, on the embedded stores and on the MariaDB and Redis of the test run: the
// codes and messages, the access rights between two agents, the pushes and the topic.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "model/accounts/accounts.h"
#include "login/harness.h"
#include "model/users/users.h"
#include "storage/sql/holder.h"
#include "storage/sql/query.h"
#include "util/jwt/jwt.h"
#include "ws/hub.h"

namespace kiv::testing {
namespace {

namespace bj = boost::json;
namespace mg = model::accounts;
using namespace std::chrono_literals;

// Drives the server's actions as a logged-in agent would and checks the code, message and data of
// the replies, once per store. The fixture's SetUp configures and starts the server in this
// process and empties the tables, so a test begins without agents, contacts or tickets. A test
// then writes its agents straight through the model, opens a connection for them with a token
// signed by this secret, and calls actions by name. The server must be configured with the same
// secret before it starts, or the logins fail. Connections, hub and database live in one process,
// so TearDown has to clear what a test leaves open.
constexpr const char* kSecret = "test-secret";

class ActionsTest : public ::testing::TestWithParam<Store> {
 protected:
  // A skip here also keeps the test body from running, so nothing below may be needed by TearDown.
  // The configuration is set before the server starts because the server is started from it.
  void SetUp() override {
    if (GetParam() == Store::MariaDB && !HaveServices()) GTEST_SKIP() << "KIV_TEST_* not set";
    config::Config c = FreshConfig(ProcessDir("kiv_usersws_"), GetParam());
    // Matches the username of the account UserActions creates first; that name alone makes the
    // agent the super administrator in the password cases.
    c.SuperAdmin = "admin";
    c.JwtSecurity = kSecret;
    config::Set(c);
    StartServerOnConfig();
    ASSERT_TRUE(sql::CanIUseMySQL().ok()) << sql::CanIUseMySQL().message();
    // The database outlives a single test, and agents with the same names and mobiles are created
    // again in the next one, so leftover rows would upset both the saves and the counts.
    for (const char* t : {"managers", "users", "roles", "roles_users", "contacts", "contacts_activities", "tickets",
                          "tickets_events", "channels"}) {
      ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName(t)).status.ok());
    }
  }
  static void TearDownTestSuite() { RemoveProcessDir("kiv_usersws_"); }
  // Destroying the connections is not enough: the hub drops its clients in its own time, and it is
  // shared with the next test. The wait polls up to 200 times for 10 ms, about two seconds, and
  // then goes on without failing.
  void TearDown() override {
    conns_.clear();
    for (int i = 0; i < 200 && !ws::Hub().ClientList().empty(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Creates an account through the model, not over a connection, and reads it back by username to
  // learn its uid. EXPECT is used because the fatal ASSERT macros need a function that returns
  // void. The mobile matters later: actions find the account by it.
  uint32_t Agent(const std::string& name, const std::string& phone) {
    mg::ManagerAccountData form;
    form.Username = name;
    form.Password = "pw-" + name;
    form.Nickname = "Nick " + name;
    form.PhoneNumber = phone;
    form.AvatarRid = 1;
    EXPECT_TRUE(mg::SaveManagerUser(0, form).ok());
    return mg::GetManagerInfoByUsername(name).value.Manager.Uid;
  }
  // A connection logged in as the agent (by token, as the console does after a login).
  Conn& LoggedIn(uint32_t uid) {
    // The vector holds pointers, so the reference returned for the first agent stays valid when a
    // second login makes the vector grow.
    Conn& c = *conns_.emplace_back(std::make_unique<Conn>());
    auto token = jwt::Sign({"customer", std::to_string(uid), "0123456789abcdef", {std::time(nullptr) + 3600}}, kSecret);
    auto r = c.Call("login", {{"token", token}});
    EXPECT_EQ(Code(r), 0) << bj::serialize(r);
    return c;
  }
  // A missing or non-object "data" becomes an empty object, and a following at() then throws,
  // which fails the test. Replies whose data is a bare number, as from ticket.save, must be read
  // directly.
  static bj::object Data(const bj::object& reply) {
    auto* d = reply.if_contains("data");
    return d && d->is_object() ? d->as_object() : bj::object{};
  }
  // An error reply also yields an empty array, so a test that expects no rows has to check the
  // code separately.
  static bj::array Rows(const bj::object& reply) {
    auto d = Data(reply);
    auto* r = d.if_contains("rows");
    return r && r->is_array() ? r->as_array() : bj::array{};
  }
  // Reads the stored hash straight from the table, so a test can tell whether a password was
  // really written whatever the reply said.
  static std::string Hash(uint32_t uid) {
    tables::Managers m;
    (void)sql::Model<tables::Managers>().Where("uid = ?", uid).First(m);
    return m.Password;
  }

  // Owns the connections for the length of a test; references from LoggedIn end when TearDown
  // clears it.
  std::vector<std::unique_ptr<Conn>> conns_;
};

TEST_P(ActionsTest, UserActions) {
  uint32_t admin = Agent("admin", "13900000000");
  uint32_t alice = Agent("alice", "13900000001");
  Conn& a = LoggedIn(alice);
  Conn& root = LoggedIn(admin);

  // Visitors become users through the contact book; agents never appear in the list.
  tables::Users v;
  v.PhoneNumber = "13812345678";
  v.Scope = tables::ScopeNormalUser;
  ASSERT_TRUE(model::users::Save(v).ok());
  tables::Users w;
  w.Email = "abc@site.com";
  w.Scope = tables::ScopeNormalUser;
  ASSERT_TRUE(model::users::Save(w).ok());

  // Out-of-range paging is corrected, not refused: limit 500 becomes 100 and page -3 becomes 1.
  // Only the first visitor has a mobile containing 138, so the count is 1.
  auto list = a.Call("user.list", {{"keywords", "138"}, {"limit", 500}, {"p", -3}});
  ASSERT_EQ(Code(list), 0) << bj::serialize(list);
  EXPECT_EQ(Data(list).at("limit").as_int64(), 100);
  EXPECT_EQ(Data(list).at("p").as_int64(), 1);
  EXPECT_EQ(Data(list).at("count").as_int64(), 1);
  EXPECT_TRUE(Data(list).at("channels").is_array());
  EXPECT_EQ(Rows(list).at(0).at("uid").as_int64(), v.Uid);
  // Matches the second visitor, who has an email but no mobile, so keywords search more than the
  // phone number.
  EXPECT_EQ(Data(a.Call("user.list", {{"keywords", "ab"}})).at("count").as_int64(), 1);
  // Both agents' mobiles start with 139, so a count of 0 shows that agents are filtered out and
  // not merely unmatched.
  EXPECT_EQ(Data(a.Call("user.list", {{"keywords", "139"}})).at("count").as_int64(), 0) << "agents are not listed";

  EXPECT_EQ(Code(a.Call("user.info", {{"uid", 0}})), 1);
  auto info = a.Call("user.info", {{"uid", w.Uid}});
  EXPECT_EQ(Data(info).at("email").as_string(), "abc@site.com");

  struct Case {
    const char* name;
    bj::value params;
    int64_t code;
    // Left empty where only the code is checked in the loop.
    std::string msg;
  } cases[] = {
      {"not a record", "[1,2]", 1, ""},
      {"no identity", {{"nickname", "x"}}, 2, "请添加联系方式"},
      {"a uid that names nobody", {{"uid", 987654}, {"phoneNumber", "13800000077"}}, 2, "获取用户信息失败"},
      {"bad QQ", {{"qq", "1234"}}, 2, "请输入正确的QQ号"},
      {"bad mobile", {{"phoneNumber", "12800138000"}}, 2, "手机号格式验证失败"},
      {"a WeChat id of 10,000 characters", {{"wx", "a" + std::string(10000, '_') + "!"}}, 2, "请输入正确的微信号"},
      {"the super administrator's password by uid", {{"uid", admin}, {"phoneNumber", "13900000000"}, {"password", "x"}},
       2, std::string(mg::kMsgOnlySuperAdmin)},
      {"the super administrator's password by mobile", {{"phoneNumber", "13900000000"}, {"password", "x"}}, 2,
       std::string(mg::kMsgOnlySuperAdmin)},
  };
  // Taken before the refused updates and compared after them: a reply with an error code must not
  // have changed the password on the way.
  const std::string adminHash = Hash(admin);
  for (const auto& k : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = a.Call("user.update", k.params);
    EXPECT_EQ(Code(r), k.code) << k.name << ": " << bj::serialize(r);
    if (!k.msg.empty()) {
      EXPECT_EQ(Msg(r), k.msg) << k.name;
    }
    // The bound is meant for the long WeChat id: 10,000 valid characters followed by one invalid
    // "!" would expose a pattern match that backtracks or recurses per character.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << k.name;
  }
  // Only the prefix is fixed; the text after the arrow varies with the parse error, which is why
  // the table leaves this message empty.
  EXPECT_TRUE(Msg(a.Call("user.update", "[1,2]")).starts_with("数据格式不正确 -> "));
  EXPECT_EQ(Hash(admin), adminHash) << "nothing written";

  // An agent's own password, and the super administrator's by the super administrator.
  const std::string aliceHash = Hash(alice);
  EXPECT_EQ(Code(a.Call("user.update", {{"uid", alice}, {"phoneNumber", "13900000001"}, {"password", "new"}})), 0);
  EXPECT_NE(Hash(alice), aliceHash);
  // The same change that alice was refused succeeds on the super administrator's own connection,
  // so the rule depends on who is connected.
  EXPECT_EQ(Code(root.Call("user.update", {{"uid", admin}, {"phoneNumber", "13900000000"}, {"password", "new"}})), 0);
  EXPECT_NE(Hash(admin), adminHash);
  EXPECT_EQ(Code(a.Call("user.update", {{"uid", v.Uid}, {"phoneNumber", "13812345678"}, {"nickname", "Vic"}})), 0);
  EXPECT_EQ(Data(a.Call("user.info", {{"uid", v.Uid}})).at("nickname").as_string(), "Vic");

  // Code 1 marks an unusable uid, code 2 a refused deletion. Agents are refused even for
  // themselves and even as super administrator; an ordinary user can be deleted by any agent here.
  EXPECT_EQ(Code(a.Call("user.delete", {{"uid", 0}})), 1);
  EXPECT_EQ(Code(a.Call("user.delete", {{"uid", alice}})), 2) << "an agent's row goes with account.delete";
  EXPECT_EQ(Code(root.Call("user.delete", {{"uid", admin}})), 2);
  EXPECT_EQ(Code(a.Call("user.delete", {{"uid", v.Uid}})), 0);
  // A deleted user is reported as a record with uid 0, so callers have to look at the uid.
  EXPECT_EQ(Data(a.Call("user.info", {{"uid", v.Uid}})).at("uid").as_int64(), 0);
}

TEST_P(ActionsTest, ContactsBetweenTwoAgents) {
  uint32_t alice = Agent("alice", "13900000001");
  uint32_t bob = Agent("bob", "13900000002");
  Conn& a = LoggedIn(alice);
  Conn& b = LoggedIn(bob);

  // The mobile is alice's own, so the user resolves to the caller.
  auto self = a.Call("contact.saveContact", {{"contact", bj::object{}}, {"user", {{"phoneNumber", "13900000001"}}}});
  EXPECT_EQ(Code(self), 1);
  EXPECT_EQ(Msg(self), "不能将自己添加为联系人");
  EXPECT_EQ(Code(a.Call("contact.saveContact", {{"user", {{"phoneNumber", "13800000001"}}}})), 1) << "no contact";

  // The request carries the largest 32-bit value as contactId. The check for an id below 1000
  // shows that it is ignored: had it been stored, it would have been returned and used up the id
  // range.
  auto saved = a.Call("contact.saveContact", {{"contact", {{"positions", "buyer"}, {"contactId", 4294967295u}}},
                                              {"user", {{"phoneNumber", "13800000001"}, {"nickname", "Carol"}}}});
  ASSERT_EQ(Code(saved), 0) << bj::serialize(saved);
  const int64_t contactId = Data(saved).at("contact").at("contactId").as_int64();
  const int64_t carol = Data(saved).at("user").at("uid").as_int64();
  EXPECT_LT(contactId, 1000);
  EXPECT_EQ(Data(saved).at("contact").at("ownUid").as_int64(), alice);

  auto list = a.Call("contact.findContactList", {{"key", "customer"}});
  ASSERT_EQ(Rows(list).size(), 1u);
  EXPECT_EQ(Rows(list)[0].at("nickname").as_string(), "Carol");
  EXPECT_FALSE(Rows(list)[0].at("isColleague").as_bool());
  EXPECT_EQ(Data(list).at("exd").as_array().size(), 1u);
  EXPECT_EQ(Code(b.Call("contact.findContactList", {{"key", "customer"}})), 0);
  EXPECT_TRUE(Rows(b.Call("contact.findContactList", {{"key", "customer"}})).empty()) << "bob sees only his own";
  // An empty key is an error with its own code and no data at all, unlike a valid key without
  // matches, which gives code 0 and empty rows.
  auto none = a.Call("contact.findContactList", {{"key", ""}});
  EXPECT_EQ(Code(none), 10);
  EXPECT_EQ(Msg(none), "获取联系人失败");
  EXPECT_FALSE(none.contains("data"));
  // The two agents are the only accounts, and bob himself is counted. With a limit of 1 the count
  // stays 2 while each page holds one row.
  auto colleagues = b.Call("contact.findContactList", {{"key", "colleague"}, {"p", 1}, {"limit", 1}});
  EXPECT_EQ(Data(colleagues).at("count").as_int64(), 2) << "bob has no contacts but two colleagues";
  ASSERT_EQ(Rows(colleagues).size(), 1u);
  EXPECT_TRUE(Rows(colleagues)[0].at("isColleague").as_bool());
  EXPECT_TRUE(Rows(colleagues)[0].at("contact").is_null());
  EXPECT_EQ(Rows(b.Call("contact.findContactList", {{"key", "colleague"}, {"p", 2}, {"limit", 1}})).size(), 1u);

  EXPECT_EQ(Data(a.Call("contact.getInfo", {{"contactUid", carol}})).at("relationUsers").as_array().size(), 2u);
  // No refusal is reported for someone else's contact: the code is 0 and only the absent data
  // tells that there is nothing to show.
  auto noInfo = b.Call("contact.getInfo", {{"contactUid", carol}});
  EXPECT_EQ(Code(noInfo), 0);
  EXPECT_FALSE(noInfo.contains("data"));

  // Bob may not touch alice's contact.
  struct Refusal {
    const char* action;
    bj::value params;
    // The number differs by action for the same reason: lacking rights is 3 for contact.update, 2
    // for cActivity.addActivity and 1 for the other two. An unknown contact gets a different
    // message from one owned by somebody else.
    int64_t code;
    const char* msg;
  } refusals[] = {
      {"contact.update", {{"contactId", contactId}, {"activityType", 15}, {"data", {{"positions", "x"}}}}, 3, "没有修改权限"},
      {"contact.delete", {{"contactId", contactId}}, 1, "没有删除权限"},
      {"cActivity.pageList", {{"contactId", contactId}}, 1, "没有修改权限"},
      {"cActivity.addActivity", {{"contactId", contactId}, {"activityType", 20}, {"nextContactTime", 5}}, 2, "没有修改权限"},
      {"cActivity.pageList", {{"contactId", 999999}}, 1, "获取联系人信息失败"},
      {"cActivity.addActivity", {{"contactId", 999999}, {"activityType", 20}, {"nextContactTime", 5}}, 2, "获取联系人信息失败"},
  };
  for (const auto& r : refusals) {
    auto rep = b.Call(r.action, r.params);
    EXPECT_EQ(Code(rep), r.code) << r.action << bj::serialize(rep);
    EXPECT_EQ(Msg(rep), r.msg) << r.action;
  }

  // Alice's own requests: the keys of data are columns she may edit, nothing else.
  auto badKey = a.Call("contact.update", {{"contactId", contactId}, {"activityType", 15}, {"data", {{"create_uid", bob}}}});
  EXPECT_EQ(Code(badKey), 2);
  EXPECT_EQ(Msg(badKey), "不能修改的字段: create_uid");
  EXPECT_EQ(Code(a.Call("contact.update", {{"contactId", contactId}, {"activityType", 15}, {"data", "[1]"}})), 2);
  EXPECT_EQ(Code(a.Call("contact.update", {{"contactId", 0}, {"activityType", 15}})), 1);
  EXPECT_EQ(Msg(a.Call("contact.update", {{"contactId", contactId}})), "缺少事件类型");
  // Activity type 20 needs nextContactTime; the next call adds it and passes.
  EXPECT_EQ(Msg(a.Call("cActivity.addActivity", {{"contactId", contactId}, {"activityType", 20}})), "请设定下次拜访时间");
  auto visit = a.Call("cActivity.addActivity", {{"contactId", contactId}, {"activityType", 20}, {"nextContactTime", 1234}});
  ASSERT_EQ(Code(visit), 0) << bj::serialize(visit);
  EXPECT_GT(Data(visit).at("activityId").as_int64(), 0);

  auto follow = a.Call("contact.update", {{"contactId", contactId}, {"activityType", 15}, {"data", {{"is_follow", 1}}}});
  ASSERT_EQ(Code(follow), 0) << bj::serialize(follow);
  EXPECT_EQ(Rows(a.Call("contact.findContactList", {{"key", "important"}})).size(), 1u);
  // Moves the contact to bob with activity type 12. Alice loses her rights at once, as the refused
  // delete shows, and the mark set to 1 above arrives as 2.
  auto transfer = a.Call("contact.update", {{"contactId", contactId}, {"activityType", 12}, {"data", {{"own_uid", bob}}}});
  ASSERT_EQ(Code(transfer), 0) << bj::serialize(transfer);
  EXPECT_EQ(Msg(a.Call("contact.delete", {{"contactId", contactId}})), "没有删除权限");
  auto moved = Rows(b.Call("contact.findContactList", {{"key", "customer"}}));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].at("contact").at("isFollow").as_int64(), 2) << "a transfer clears the important mark";
  auto history = b.Call("cActivity.pageList", {{"contactId", contactId}, {"limit", 2}});
  ASSERT_EQ(Code(history), 0) << bj::serialize(history);
  // The visit, the follow and the transfer make three activities, and saving the contact accounts
  // for the fourth; refused requests add none. The transfer comes first because the newest is
  // listed first.
  EXPECT_EQ(Data(history).at("count").as_int64(), 4);
  EXPECT_EQ(Rows(history).size(), 2u);
  EXPECT_EQ(Rows(history)[0].at("activityType").as_int64(), 12);
  EXPECT_EQ(Data(history).at("exd").as_array().size(), 2u);
  EXPECT_EQ(Code(b.Call("contact.delete", {{"contactId", contactId}})), 0);
}

TEST_P(ActionsTest, TicketsPushesAndTopic) {
  uint32_t alice = Agent("alice", "13900000001");
  uint32_t bob = Agent("bob", "13900000002");
  Conn& a = LoggedIn(alice);
  Conn& b = LoggedIn(bob);
  // The subscription has to stand before the ticket is saved, or the publication would have no
  // receiver.
  ASSERT_EQ(Code(a.Call("subscriber", {{"topic", "newTicket"}})), 0);
  const int64_t deadline = std::time(nullptr) + 3600;

  // Without an assignee: published on "newTicket", nobody told.
  auto open = b.Call("ticket.save", {{"ticketTitle", "no ink"}, {"source", 2}, {"deadline", deadline},
                                     {"ticketStatus", 2}, {"acceptUid", bob}, {"createUid", 7}});
  ASSERT_EQ(Code(open), 0) << bj::serialize(open);
  const int64_t t1 = open.at("data").as_int64();
  auto topic = a.WaitFor("subscriber");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->at("data").at("message").at("ticketId").as_int64(), t1);
  EXPECT_EQ(topic->at("data").at("message").at("createUid").as_int64(), bob) << "the connection's agent";
  // Absence can only be shown by waiting, so this costs the full 300 ms; a push arriving later
  // would go unnoticed.
  EXPECT_FALSE(a.WaitFor("ticket.assignToMe", 300ms));

  // With an assignee: that agent is told, nothing published.
  auto assigned = b.Call("ticket.save", {{"ticketTitle", "jam"}, {"source", 2}, {"deadline", deadline}, {"assignUid", alice}});
  ASSERT_EQ(Code(assigned), 0);
  const int64_t t2 = assigned.at("data").as_int64();
  auto push = a.WaitFor("ticket.assignToMe");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->at("data").at("ticket").as_int64(), t2);
  // Alice is still subscribed, so silence here means the assigned ticket was not published.
  EXPECT_FALSE(a.WaitFor("subscriber", 300ms));
  EXPECT_EQ(Msg(b.Call("ticket.save", {{"source", 2}, {"deadline", deadline}})), "工单标题未设置");
  EXPECT_EQ(Msg(b.Call("ticket.save", "[1]")), "保存数据失败");

  // Life of the first ticket through the console.
  auto addEvent = [&](Conn& c, int64_t type, std::string data = {}) {
    bj::object p{{"ticketId", t1}, {"eventType", type}};
    if (!data.empty()) p["eventData"] = data;
    return c.Call("ticket.addEvent", p);
  };
  const std::string toAlice = R"({"assignUid":)" + std::to_string(alice) + "}";
  auto e1 = addEvent(b, 21, toAlice);
  ASSERT_EQ(Code(e1), 0) << bj::serialize(e1);
  // Compared as serialized text, so the order of the changes counts too. Assigning a user also
  // empties the role.
  EXPECT_EQ(bj::serialize(Data(e1).at("ticketChangeData")),
            R"([{"name":"assignRole","value":""},{"name":"assignUid","value":)" + std::to_string(alice) + "}]");
  ASSERT_TRUE(a.WaitFor("ticket.assignToMe"));
  // Assigning the same user again is refused and leaves no event, which matters for the count
  // below.
  auto again = addEvent(b, 21, toAlice);
  EXPECT_EQ(Code(again), 2);
  EXPECT_EQ(Msg(again), "请不要重复指派");
  EXPECT_EQ(bj::serialize(Data(addEvent(a, 11)).at("ticketChangeData")),
            R"([{"name":"acceptUid","value":)" + std::to_string(alice) + "}]");
  EXPECT_EQ(Code(addEvent(a, 31)), 0);
  EXPECT_EQ(Code(addEvent(a, 16)), 0);
  auto done = a.Call("ticket.findByKey", {{"key", "completed"}});
  ASSERT_EQ(Rows(done).size(), 1u);
  EXPECT_EQ(Rows(done)[0].at("ticketId").as_int64(), t1);
  EXPECT_EQ(bj::serialize(Data(addEvent(a, 17)).at("ticketChangeData")), R"([{"name":"ticketStatus","value":1}])");
  // A reply changes no ticket field, so the list of changes is null and not an empty array.
  auto reply = addEvent(b, 40, "thanks");
  EXPECT_TRUE(Data(reply).at("ticketChangeData").is_null());
  // A role assignment without a user tells nobody.
  EXPECT_EQ(Code(addEvent(b, 20, R"({"assignRole":"sales"})")), 0);
  EXPECT_FALSE(a.WaitFor("ticket.assignToMe", 300ms));
  // Ten milliseconds are enough, since bob's connection has already had the 300 ms spent waiting
  // on alice's.
  EXPECT_FALSE(b.WaitFor("ticket.assignToMe", 10ms));
  EXPECT_EQ(Msg(a.Call("ticket.addEvent", {{"ticketId", 999999}, {"eventType", 40}})), "工单不存在");
  EXPECT_EQ(Msg(a.Call("ticket.addEvent", "[1]")), "获取工单事件数据失败");

  auto events = a.Call("ticket.eventData", {{"ticketId", t1}, {"limit", 3}});
  ASSERT_EQ(Code(events), 0);
  // Seven accepted events were added (21, 11, 31, 16, 17, 40 and 20) and the save accounts for one
  // more. The role assignment was last, so it heads the rows.
  EXPECT_EQ(Data(events).at("count").as_int64(), 8);
  EXPECT_EQ(Rows(events).size(), 3u);
  EXPECT_EQ(Rows(events)[0].at("eventType").as_int64(), 20);
  auto all = a.Call("ticket.eventData", {{"ticketId", t1}, {"limit", 100}});
  EXPECT_EQ(Data(all).at("exd").as_array().size(), 1u) << "the user of the assign event";

  auto mine = b.Call("ticket.findByKey", {{"key", "myCreate"}});
  EXPECT_EQ(Data(mine).at("count").as_int64(), 2);
  EXPECT_EQ(Rows(mine)[0].at("ticketId").as_int64(), t2) << "newest first";
  // The key "#id#" looks up one ticket by the id in val, and is refused when val is absent.
  EXPECT_EQ(Code(a.Call("ticket.findByKey", {{"key", "#id#"}})), 1);
  EXPECT_EQ(Rows(a.Call("ticket.findByKey", {{"key", "#id#"}, {"val", t2}})).size(), 1u);
  EXPECT_EQ(Rows(a.Call("ticket.findByKey", {{"key", "pending"}})).size(), 1u);
}

// The generator gives the instances readable suffixes, Embedded and MariaDB; the latter skips
// itself when its services are not configured.
INSTANTIATE_TEST_SUITE_P(Stores, ActionsTest, ::testing::Values(Store::Embedded, Store::MariaDB),
                         [](const auto& p) { return p.param == Store::Embedded ? "Embedded" : "MariaDB"; });

}  // namespace
}  // namespace kiv::testing
