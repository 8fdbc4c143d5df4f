// Login, accounts, roles and settings driven over real WebSocket connections to the server running in
// this process, on the embedded stores and on the MariaDB and Redis of the test run.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <any>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/login/throttle.h"
#include "model/accounts/accounts.h"
#include "harness.h"
#include "storage/log_capture.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "util/captcha/captcha.h"
#include "util/jwt/jwt.h"
#include "ws/hub.h"

namespace kiv::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mg = model::accounts;
using namespace std::chrono_literals;

// SetUp installs this as the server's signing key, so tokens made by the test are accepted as if
// the server had issued them.
constexpr const char* kSecret = "test-secret";

int64_t NowUnix() { return std::time(nullptr); }

// An exp of 0 means one hour from now. Token("7") is therefore valid for 3600 s, NowUnix() - 10
// gives an expired token, and another secret gives one whose signature does not match.
std::string Token(const std::string& uid, int64_t exp = 0, const std::string& secret = kSecret) {
  return jwt::Sign({"customer", uid, "0123456789abcdef", {exp ? exp : NowUnix() + 3600}}, secret);
}

// Each test runs once per store. The server and the hub live on between tests, so SetUp publishes
// a new configuration, reconnects the stores and empties the account tables, and TearDown waits
// for the hub to drain. State kept elsewhere, such as the failure count of an account, is for the
// test itself to reset.
class LoginTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    // Has to come first: GTEST_SKIP returns from SetUp, and FreshConfig would otherwise use
    // environment variables that are not set.
    if (GetParam() == Store::MariaDB && !HaveServices()) GTEST_SKIP() << "KIV_TEST_* not set";
    dir_ = ProcessDir("kiv_login_");
    config::Config c = FreshConfig(dir_, GetParam());
    c.SuperAdmin = "admin";
    c.JwtSecurity = kSecret;
    config::Set(c);
    StartServerOnConfig();
    ASSERT_TRUE(sql::CanIUseMySQL().ok()) << sql::CanIUseMySQL().message();
    // The MariaDB database is reused by later runs, so accounts and roles of an earlier run have
    // to go before the counts and lists in the tests can be exact.
    for (const char* t : {"managers", "users", "roles", "roles_users", "apps", "roles_apps", "resources"}) {
      ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName(t)).status.ok());
    }
  }
  static void TearDownTestSuite() { RemoveProcessDir("kiv_login_"); }
  void TearDown() override {
    conns_.clear();
    // Connections of this test are gone from the hub before the next one starts.
    for (int i = 0; i < 200 && !ws::Hub().ClientList().empty(); ++i) std::this_thread::sleep_for(10ms);
  }

  Conn& Open() { return *conns_.emplace_back(std::make_unique<Conn>()); }

  // The password is always "pw-" and the name, so alice logs in with pw-alice. With roleId 0 the
  // account has no role. The uid is read back by user name because the save result does not serve
  // as its source here.
  uint32_t Agent(const std::string& name, const std::string& phone, uint32_t roleId = 0) {
    mg::ManagerAccountData form;
    form.Username = name;
    form.Password = "pw-" + name;
    form.Nickname = "Nick " + name;
    form.PhoneNumber = phone;
    form.AvatarRid = 1;
    EXPECT_TRUE(mg::SaveManagerUser(roleId, form).ok());
    return mg::GetManagerInfoByUsername(name).value.Manager.Uid;
  }
  // The returned id is read from r after the call, so this depends on SaveRole filling it in on
  // the object it was given.
  uint32_t Role(const std::string& code) {
    mg::Roles r;
    r.Role = code;
    r.RoleName = "Role " + code;
    EXPECT_TRUE(mg::SaveRole(r).ok());
    return r.RoleId;
  }
  uint32_t App(const std::string& key) {
    mg::Apps a;
    a.AppName = key;
    a.Name = key;
    EXPECT_TRUE(sql::Insert(a).ok());
    return a.AppId;
  }

  // Asks for a captcha and clicks its characters in order, the way a person would.
  void PassCaptcha(Conn& c) {
    auto r = c.Call("captcha");
    ASSERT_EQ(Code(r), 0) << bj::serialize(r);
    auto side = ServerSide(c);
    ASSERT_TRUE(side);
    auto boxes = std::any_cast<std::map<int, captcha::Box>>(side->ValidCacheData());
    ASSERT_EQ(Code(c.Call("captcha.check", {{"dots", Dots(boxes)}})), 0);
  }
  // Clicks the middle of each box, with y as the lower edge: x 10, width 20, y 50, height 30 gives
  // (20, 35). Each dot carries the same index 9, so the order is given by the position in the
  // array alone. swap exchanges the first two clicks and needs at least two boxes.
  static bj::array Dots(const std::map<int, captcha::Box>& boxes, bool swap = false) {
    bj::array dots;
    for (const auto& [i, b] : boxes) dots.push_back({{"x", b.x + b.width / 2}, {"y", b.y - b.height / 2}, {"index", 9}});
    if (swap) std::swap(dots[0], dots[1]);
    return dots;
  }
  // A token login needs no captcha, which keeps the tests about sessions and roles short. force is
  // sent only when it is wanted, so the default request has no such key.
  bj::object LoginToken(Conn& c, uint32_t uid, bool force = false) {
    bj::object p{{"token", Token(std::to_string(uid))}};
    if (force) p["force"] = true;
    return c.Call("login", p);
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

TEST_P(LoginTest, CaptchaCheckOverTheWire) {
  auto& c = Open();
  EXPECT_EQ(Code(c.Call("captcha.check", {{"dots", bj::array{{{"x", 1}, {"y", 1}}}}})), 2) << "none pending";
  auto r = c.Call("captcha");
  ASSERT_EQ(Code(r), 0);
  const auto& data = r.at("data").as_object();
  EXPECT_TRUE(data.at("image").as_string().starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(data.at("thumbImage").as_string().starts_with("data:image/png;base64,"));

  // Sent raw because Call would serialize a proper value. The outer frame is valid JSON and only
  // the params string is broken, so the server can still answer under the action's name.
  c.SendRaw(R"({"action":"captcha.check","params":"{not json"})");
  auto bad = c.WaitFor("captcha.check");
  ASSERT_TRUE(bad);
  EXPECT_EQ(Code(*bad), 1);
  EXPECT_EQ(Msg(*bad), "验证失败");
  EXPECT_EQ(Msg(c.Call("captcha.check", {{"dots", bj::array{}}})), "验证失败");

  // Neither the broken params nor the empty list used the captcha up: its boxes are still cached
  // here.
  auto boxes = std::any_cast<std::map<int, captcha::Box>>(ServerSide(c)->ValidCacheData());
  // The right places in the wrong order fail with code 4. The correct clicks sent next then get
  // code 2, because nothing is pending any more.
  auto swapped = c.Call("captcha.check", {{"dots", Dots(boxes, true)}});
  EXPECT_EQ(Code(swapped), 4);
  EXPECT_EQ(Msg(swapped), "验证失败");
  auto gone = c.Call("captcha.check", {{"dots", Dots(boxes)}});
  EXPECT_EQ(Code(gone), 2) << "a failed check uses the captcha up";
  EXPECT_EQ(Msg(gone), "验证码已过期");
  PassCaptcha(c);
}

TEST_P(LoginTest, LoginPathsAndCodes) {
  uint32_t uid = Agent("alice", "13800000001");
  // The uid is kept before the manager is deleted, so that a correctly signed token for an account
  // that is gone can be tried below.
  uint32_t gone = Agent("ghost", "13800000002");
  ASSERT_TRUE(mg::Delete(mg::GetManagerInfoByUid(gone).value.Manager.ManagerId).ok());

  auto& fresh = Open();
  // Refused with code 1 although the parameters are empty too: the captcha is checked first. With
  // a captcha passed, the same empty parameters give code 2 in the table.
  auto r = fresh.Call("login", bj::object{});
  EXPECT_EQ(Code(r), 1);
  EXPECT_EQ(Msg(r), "人机验证未通过");

  auto& c = Open();
  PassCaptcha(c);
  // Only the payload of this token is used, behind a different header in the "alg none" case. For
  // "aaa.bbbb.cc" the dots are at 3 and 8, so substr(4, 5) gives "bbbb.": the payload with its dot
  // and an empty signature.
  const std::string none = jwt::Sign({"customer", std::to_string(uid), "x", {NowUnix() + 60}}, kSecret);
  // The cases share one connection and run in order; the last one logs in on a connection that the
  // case before has already logged in. A wrong password and an unknown user must give the same
  // text, so that a reply does not tell which names exist.
  struct Case {
    const char* name;
    bj::object params;
    int64_t code;
    const char* msg;  // nullptr: any text
  } cases[] = {
      {"empty", {}, 2, "用户名或密码不能为空"},
      {"user name without password", {{"username", "alice"}}, 2, "密码为必填字段"},
      {"wrong password", {{"username", "alice"}, {"password", "nope"}}, 2, "用户名或密码错误"},
      {"unknown user", {{"username", "bob"}, {"password", "pw"}}, 2, "用户名或密码错误"},
      {"bad signature", {{"token", Token(std::to_string(uid), 0, "other")}}, 2, "token签名无效"},
      {"alg none",
       {{"token", "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." + none.substr(none.find('.') + 1, none.rfind('.') - none.find('.')) }},
       2, "不支持的token签名算法"},
      {"expired", {{"token", Token(std::to_string(uid), NowUnix() - 10)}}, 2, "token已过期"},
      {"uid not a number", {{"token", Token("abc")}}, 2, nullptr},
      {"deleted manager", {{"token", Token(std::to_string(gone))}}, 3, "登录失败"},
      {"password", {{"username", "alice"}, {"password", "pw-alice"}}, 0, nullptr},
      {"again on the same connection", {{"username", "alice"}, {"password", "pw-alice"}}, 0, nullptr},
  };
  for (const auto& k : cases) {
    // A passed captcha admits one password attempt.
    if (!k.params.contains("token")) PassCaptcha(c);
    auto rep = c.Call("login", k.params);
    EXPECT_EQ(Code(rep), k.code) << k.name << ": " << bj::serialize(rep);
    if (k.msg) {
      EXPECT_EQ(Msg(rep), k.msg) << k.name;
    }
  }
  // alice has no role and no applications. The reply then leaves out the keys apps and roles
  // instead of sending empty lists, while loginRole is present as an empty object.
  auto ok = c.Call("login", {{"token", Token(std::to_string(uid))}});
  ASSERT_EQ(Code(ok), 0);
  const auto& d = ok.at("data").as_object();
  EXPECT_EQ(d.at("uid").as_int64(), uid);
  EXPECT_EQ(d.at("uniqueId").as_string(), std::to_string(uid));
  EXPECT_EQ(d.at("username").as_string(), "alice");
  EXPECT_EQ(d.at("nickname").as_string(), "Nick alice");
  EXPECT_EQ(d.at("serverId").as_string(), "0123456789abcdef");
  EXPECT_FALSE(d.at("isSuperAdmin").as_bool());
  EXPECT_EQ(d.at("group").as_string(), "");
  EXPECT_TRUE(d.at("loginRole").as_object().empty());
  EXPECT_FALSE(d.contains("apps"));
  EXPECT_FALSE(d.contains("roles"));
  // The token issued by a password login logs in again.
  auto& again = Open();
  PassCaptcha(c);
  auto first = c.Call("login", {{"username", "alice"}, {"password", "pw-alice"}});
  // force is needed because alice is still logged in on c; without it a second connection is
  // refused with -1, as SingleLoginAndForce shows.
  auto byToken = again.Call("login", {{"token", first.at("data").at("token")}, {"force", true}});
  EXPECT_EQ(Code(byToken), 0) << bj::serialize(byToken);
}

// An account has one live connection. A second login is refused and leaves the first alone, unless
// it asks for force; then the first is told why, closed, and replaced in the hub.
TEST_P(LoginTest, SingleLoginAndForce) {
  uint32_t uid = Agent("carl", "13800000003");
  auto& first = Open();
  ASSERT_EQ(Code(LoginToken(first, uid)), 0);
  auto& second = Open();
  auto refused = LoginToken(second, uid);
  EXPECT_EQ(Code(refused), -1);
  EXPECT_EQ(Msg(refused), "该账号已在其他设备登录");
  EXPECT_EQ(Code(first.Call("manager.roles")), 0) << "the first connection is untouched";

  ASSERT_EQ(Code(LoginToken(second, uid, true)), 0);
  auto notice = first.WaitFor("sys.error");
  ASSERT_TRUE(notice);
  EXPECT_EQ(bj::serialize(*notice), R"({"code":1,"action":"sys.error","msg":"已在其他设备登录"})");
  EXPECT_TRUE(first.ClosedWithin(3s));
  // The hub must return the new connection for this uid, so closing the old one must not have
  // removed the entry that replaced it.
  EXPECT_EQ(ws::Hub().GetAppClient(std::to_string(uid), "default"), ServerSide(second));
  EXPECT_EQ(Code(second.Call("manager.roles")), 0);
}

TEST_P(LoginTest, RolesGroupAndApplicationsOfTheLogin) {
  uint32_t ra = Role("ra"), rb = Role("rb"), front = Role("front");
  uint32_t customer = App("customer"), tickets = App("tickets");
  ASSERT_TRUE(mg::SaveRoleAppIds(front, {tickets, customer}).ok());

  // Saved without a default role and granted two afterwards, so the login has to choose one by
  // itself.
  uint32_t noDefault = Agent("dora", "13800000004");
  ASSERT_TRUE(mg::AddRoleUser(noDefault, ra).ok());
  ASSERT_TRUE(mg::AddRoleUser(noDefault, rb).ok());
  uint32_t reception = Agent("erik", "13800000005", front);
  // Saved with rb as its role and then stripped of it. The login must not go by a role that is no
  // longer granted, so it gets no group and no applications.
  uint32_t takenAway = Agent("fred", "13800000006", rb);
  ASSERT_TRUE(mg::DelRoleUser(takenAway, rb).ok());
  // Super administrator by user name alone: SetUp configures "admin" as that name, and no role is
  // granted here.
  uint32_t admin = Agent("admin", "13800000007");

  auto& c1 = Open();
  // auto takes the object out of the reply, which is a temporary and gone after this statement; a
  // reference would dangle.
  auto d1 = LoginToken(c1, noDefault).at("data").as_object();
  EXPECT_EQ(d1.at("loginRole").at("role").as_string(), "ra") << "the first held role stands in for default 0";
  EXPECT_EQ(d1.at("group").as_string(), "ra");
  EXPECT_EQ(d1.at("roles").as_array().size(), 2u);
  EXPECT_EQ(mg::GetManagerInfoByUid(noDefault).value.Manager.RoleId, 0u) << "the stored default stays 0";
  auto dora = ws::Hub().GetUser(std::to_string(noDefault));
  ASSERT_TRUE(dora) << "bound before the reply";
  EXPECT_EQ(dora->Roles(), (std::vector<std::string>{"ra", "rb"}));

  auto& c2 = Open();
  auto d2 = LoginToken(c2, reception).at("data").as_object();
  // One login, two group names: the reply carries the role's code front, while the hub files both
  // the user and the connection under customer.
  EXPECT_EQ(d2.at("group").as_string(), "front") << "the reply shows the role's code";
  EXPECT_EQ(d2.at("apps").as_array().size(), 2u);
  auto erik = ws::Hub().GetUser(std::to_string(reception));
  auto side2 = ServerSide(c2);
  ASSERT_TRUE(erik && side2) << "bound and admitted before the reply";
  EXPECT_EQ(erik->GroupId(), "customer") << "the hub group is customer";
  EXPECT_EQ(side2->GroupId(), "customer");
  EXPECT_EQ(erik->Nickname(), "Nick erik");

  auto& c3 = Open();
  auto d3 = LoginToken(c3, takenAway).at("data").as_object();
  EXPECT_EQ(d3.at("group").as_string(), "");
  EXPECT_TRUE(d3.at("loginRole").as_object().empty());
  EXPECT_FALSE(d3.contains("apps"));

  auto& c4 = Open();
  auto d4 = LoginToken(c4, admin).at("data").as_object();
  EXPECT_TRUE(d4.at("isSuperAdmin").as_bool());
  auto side4 = ServerSide(c4);
  ASSERT_TRUE(side4) << "admitted before the reply";
  EXPECT_EQ(side4->Roles(), std::vector<std::string>{"superAdmin"});
}

// An agent's new mobile number edits the agent's own user row: the uid stays, so a token issued
// before still logs in and the role grants still belong to the account.
TEST_P(LoginTest, EditingTheMobileNumberKeepsTheAccount) {
  uint32_t role = Role("desk");
  uint32_t uid = Agent("hank", "13800000020", role);
  auto& a = Open();
  ASSERT_EQ(Code(LoginToken(a, uid)), 0);
  // The number is the only contact detail that changes, the uid is given to name the row, and no
  // password is sent.
  bj::object edit{{"roleId", role},
                  {"account",
                   {{"uid", uid}, {"username", "hank"}, {"nickname", "Hank"}, {"phoneNumber", "13800000021"}, {"avatarRid", 1}}}};
  auto saved = a.Call("account.save", edit);
  ASSERT_EQ(Code(saved), 0) << bj::serialize(saved);
  auto info = mg::GetManagerInfoByUsername("hank").value;
  EXPECT_EQ(info.Manager.Uid, uid);
  EXPECT_EQ(info.User.User.PhoneNumber, "13800000021");

  auto& again = Open();
  // The token is made from the uid alone, so it still fits only if the edit kept the uid. force is
  // needed because the first connection is still logged in.
  auto back = LoginToken(again, uid, true);
  ASSERT_EQ(Code(back), 0) << bj::serialize(back);
  EXPECT_EQ(back.at("data").at("group").as_string(), "desk") << "the role link is intact";
}

TEST_P(LoginTest, SuperAdministratorsAccountIsProtected) {
  uint32_t admin = Agent("admin", "13800000010");
  uint32_t agent = Agent("gina", "13800000011");
  auto& a = Open();
  ASSERT_EQ(Code(LoginToken(a, agent)), 0);
  // A complete and valid form aimed at the administrator's uid, sent by an ordinary agent. Nothing
  // but the sender is wrong with it, and the same object is accepted at the end when the
  // administrator sends it.
  bj::object takeover{{"roleId", 1},
                      {"account",
                       {{"uid", admin},
                        {"username", "admin"},
                        {"password", "mine-now"},
                        {"nickname", "x"},
                        {"phoneNumber", "13800000010"},
                        {"avatarRid", 1}}}};
  auto refused = a.Call("account.save", takeover);
  EXPECT_EQ(Code(refused), 2);
  EXPECT_EQ(Msg(refused), "只有超级管理员才能修改超级管理员账号");
  EXPECT_FALSE(mg::Login("admin", "mine-now").ok());
  // The name no longer matches the configured administrator but the uid still does, so the refusal
  // cannot rest on the submitted name alone.
  auto renamed = takeover;
  renamed["account"].as_object()["username"] = "admin2";
  EXPECT_EQ(Code(a.Call("account.save", renamed)), 2) << "renaming it away is refused too";
  EXPECT_EQ(Code(a.Call("account.delete", {{"managerId", 1}})), 10010);

  // Each entry leaves out something required. The first lacks more than the role id, but that is
  // what the message names; the last has everything except the avatar.
  struct Invalid {
    bj::object params;
    const char* msg;
  } invalid[] = {
      {{{"account", {{"username", "x"}}}}, "角色ID为必填字段"},
      {{{"roleId", 1}}, "账号信息为必填字段"},
      {{{"roleId", 1}, {"account", {{"username", "x"}, {"phoneNumber", "1"}, {"avatarRid", 1}}}}, "昵称为必填字段"},
      {{{"roleId", 1}, {"account", {{"username", "x"}, {"nickname", "n"}, {"phoneNumber", "1"}}}}, "头像为必填字段"},
  };
  for (const auto& k : invalid) {
    auto rep = a.Call("account.save", k.params);
    EXPECT_EQ(Code(rep), 1) << k.msg;
    EXPECT_EQ(Msg(rep), k.msg);
  }

  // Its own account an agent may still change.
  bj::object own{{"roleId", 1},
                 {"account",
                  {{"uid", agent}, {"username", "gina"}, {"nickname", "Gina"}, {"phoneNumber", "13800000011"}, {"avatarRid", 1}}}};
  EXPECT_EQ(Code(a.Call("account.save", own)), 0);

  auto& s = Open();
  ASSERT_EQ(Code(LoginToken(s, admin)), 0);
  EXPECT_EQ(Code(s.Call("account.save", takeover)), 0);
  // The refused attempts left the password alone, as checked above, so only the administrator's
  // own save can have made this one valid.
  EXPECT_TRUE(mg::Login("admin", "mine-now").ok());
}

TEST_P(LoginTest, ConsoleActionsOfRolesAndApps) {
  uint32_t uid = Agent("hank", "13800000020");
  auto& c = Open();
  ASSERT_EQ(Code(LoginToken(c, uid)), 0);

  auto reserved = c.Call("role.saveRole", {{"role", "admin"}, {"roleName", "A"}});
  EXPECT_EQ(Code(reserved), 2);
  EXPECT_EQ(Msg(reserved), "不能使用保留角色名称(admin)");
  auto saved = c.Call("role.saveRole", {{"role", "ops"}, {"roleName", "Ops"}});
  ASSERT_EQ(Code(saved), 0);
  int64_t roleId = saved.at("data").at("roleId").as_int64();
  EXPECT_TRUE(saved.at("data").as_object().contains("createdAt"));

  // A user can switch only to a role already held: this is refused until addRoleUser has granted
  // it, and the same request succeeds afterwards.
  EXPECT_EQ(Msg(c.Call("manager.setRole", {{"roleId", roleId}})), "请确认角色是否存在");
  ASSERT_EQ(Code(c.Call("role.addRoleUser", {{"uid", uid}, {"roleId", roleId}})), 0);
  EXPECT_EQ(Code(c.Call("manager.setRole", {{"roleId", roleId}})), 0);
  EXPECT_EQ(mg::GetManagerInfoByUid(uid).value.Manager.RoleId, roleId);
  // hank still holds the role, and a role in use cannot be deleted.
  auto held = c.Call("role.delRole", {{"roleId", roleId}});
  EXPECT_EQ(Code(held), 3);
  EXPECT_EQ(Msg(held), "不能删除该角色");

  bj::array apps{{{"appName", "customer"}, {"name", "接待"}}, {{"appName", "tickets"}, {"name", "工单"}}};
  // The parameters are a bare array here, not an object with named fields.
  ASSERT_EQ(Code(c.Call("app.update", apps)), 0);
  auto list = c.Call("app.list");
  ASSERT_EQ(list.at("data").as_array().size(), 2u);
  int64_t first = list.at("data").as_array()[0].at("appId").as_int64();
  EXPECT_EQ(Code(c.Call("role.saveRoleApps", {{"roleId", roleId}, {"appIds", bj::array{first}}})), 0);
  auto roleApps = c.Call("role.getRoleApps", {{"roleId", roleId}});
  // useIds lists just the application granted to the role, while apps offers both, as a selection
  // form needs them.
  EXPECT_EQ(bj::serialize(roleApps.at("data").at("useIds")), "[" + std::to_string(first) + "]");
  EXPECT_EQ(roleApps.at("data").at("apps").as_array().size(), 2u);
  auto customers = c.Call("manager.customerList", {{"p", 1}, {"limit", 10}});
  EXPECT_EQ(Code(customers), 0) << bj::serialize(customers);
  EXPECT_EQ(customers.at("data").at("count").as_int64(), 1);

  // "han" is only part of the name, so this checks a partial match. hank already holds the role
  // and is expected in exd.
  auto search = c.Call("manager.search", {{"keywords", "han"}, {"roleId", roleId}, {"p", 1}, {"limit", 10}});
  ASSERT_EQ(Code(search), 0);
  EXPECT_EQ(search.at("data").at("count").as_int64(), 1);
  EXPECT_EQ(bj::serialize(search.at("data").at("exd")), "[" + std::to_string(uid) + "]");
  const auto& row = search.at("data").at("rows").as_array()[0].as_object();
  // The rows come from account data, so the password hash and its salt have to be left out before
  // they are sent.
  EXPECT_FALSE(row.contains("password"));
  EXPECT_FALSE(row.contains("salt"));

  auto ui = c.Call("ui.update", {{"menuFold", true}, {"layout", "wide"}});
  EXPECT_EQ(bj::serialize(ui.at("data")), R"({"menuFold":true,"layout":"wide"})");
  auto options = c.Call("manager.roleUsersSelectOptions", {{"role", "ops"}});
  EXPECT_EQ(bj::serialize(options.at("data")), R"([{"label":"Nick hank","value":)" + std::to_string(uid) + "}]");
  EXPECT_EQ(Msg(c.Call("manager.roleUsersSelectOptions", bj::object{})), "角色不能为空");
}

TEST_P(LoginTest, LogoutClosesTheConnection) {
  uint32_t uid = Agent("ivan", "13800000030");
  auto& c = Open();
  ASSERT_EQ(Code(LoginToken(c, uid)), 0);
  // The reply still arrives although the connection is closed right after it.
  EXPECT_EQ(bj::serialize(c.Call("logout")), R"({"action":"logout","code":0})");
  EXPECT_TRUE(c.ClosedWithin(3s));
  auto& again = Open();
  // Logs in without force, which would be refused with -1 if logout had left the account
  // registered.
  EXPECT_EQ(Code(LoginToken(again, uid)), 0) << "the registration is gone";
}

// Guessing passwords: one attempt per passed captcha, and after five failures of an account each
// further attempt waits, 1 s after the fifth, doubling from there.
TEST_P(LoginTest, PasswordGuessingIsSlowedDown) {
  testing::LogCapture logs(dir_ / "guess.log");
  Agent("jack", "13800000040");
  // SetUp empties tables, not the failure count, and this test runs for both stores. The expected
  // wait and the logged count of 5 need a start at zero.
  app::login::AccountBackoff().Clear("jack");
  auto& c = Open();
  PassCaptcha(c);
  auto wrong = c.Call("login", {{"username", "jack"}, {"password", "guess-1"}});
  EXPECT_EQ(Code(wrong), 2);
  auto again = c.Call("login", {{"username", "jack"}, {"password", "guess-2"}});
  EXPECT_EQ(Code(again), 1) << "the captcha was used up by the first attempt";
  EXPECT_EQ(Msg(again), "人机验证未通过");
  auto& other = Open();
  // This connection passes its captcha before the failures, so its later attempt is stopped by the
  // account's waiting time and not by a missing captcha.
  PassCaptcha(other);
  // With guess-1 these four make five failures; guess-2 was turned away for its missing captcha
  // and does not count. JACK and jack share one count, so changing the case of the name gains
  // nothing.
  for (int i = 2; i <= 5; ++i) {
    PassCaptcha(c);
    EXPECT_EQ(Code(c.Call("login", {{"username", "JACK"}, {"password", "guess"}})), 2) << i;
  }
  // Even the right password waits now, from another connection too (the account backs off).
  auto waiting = other.Call("login", {{"username", "jack"}, {"password", "pw-jack"}});
  EXPECT_EQ(Code(waiting), 7) << bj::serialize(waiting);
  EXPECT_EQ(Msg(waiting), "登录失败次数过多，请1秒后再试");
  // Slightly longer than the 1 s announced, so that the wait is certainly over.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Code(other.Call("login", {{"username", "jack"}, {"password", "pw-jack"}})), 0)
      << "a refusal for waiting does not use the captcha up";
  EXPECT_TRUE(logs.Contains("登录密码错误")) << logs.Text();
  EXPECT_TRUE(logs.Contains("\"accountFailures\": 5")) << logs.Text();
}

// What a client sends and is sent is logged, but no password, token or installation code in it.
TEST_P(LoginTest, SecretsNeverReachTheLog) {
  testing::LogCapture logs(dir_ / "secrets.log");
  Agent("kate", "13800000050");
  auto& c = Open();
  PassCaptcha(c);
  auto in = c.Call("login", {{"username", "kate"}, {"password", "pw-kate"}});
  ASSERT_EQ(Code(in), 0);
  const std::string token(in.at("data").at("token").as_string());
  // A known installation code, so that the log can be searched for it. It is cleared again once
  // the installer's requests are done.
  config::Update([](config::Config& k) { k.InstallCode = "5ec7e7c0de5ec7e7c0de"; });
  auto& installer = Open();
  installer.Call("install", {{"code", "5ec7e7c0de5ec7e7c0de"}});
  // Refused for its code, but the frame is logged all the same. It brings a wrong code and a
  // password nested inside the settings.
  installer.Call("install.mySQLCheck", {{"code", "wrong-code"}, {"config", {{"mysql.logic.password", "db-pass"}}}});
  config::Update([](config::Config& k) { k.InstallCode.clear(); });
  // The frames, received (<-) and sent (->); the installation code itself is printed on the server's
  // console on purpose (that is where the installer reads it).
  std::string text;
  std::istringstream all(logs.Text());
  for (std::string line; std::getline(all, line);)
    if (line.find(" <- ") != std::string::npos || line.find(" -> ") != std::string::npos) text += line + "\n";
  // Comes before the searches for secrets: with no frames in the log, those would pass without
  // showing anything.
  EXPECT_NE(text.find("\"username\":\"kate\""), std::string::npos) << "frames are logged: " << text;
  // The first 40 characters of the token are enough to find it even where a long frame is logged
  // cut short.
  for (const std::string& secret : {std::string("pw-kate"), token.substr(0, 40), std::string("5ec7e7c0de5ec7e7c0de"),
                                    std::string("wrong-code"), std::string("db-pass")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  // The field stays in the logged frame with its value masked, so the frame's shape can still be
  // read.
  EXPECT_NE(text.find("\"password\":\"***\""), std::string::npos);
}

// Captchas cost CPU: a client address may have a limited number drawn per minute and a connection
// one at a time; the excess is refused with the request-limit answer.
TEST_P(LoginTest, CaptchasPerAddressAreLimited) {
  config::Update([](config::Config& k) { k.Limits.CaptchaPerMinute = 2; });
  auto& c = Open();
  EXPECT_EQ(Code(c.Call("captcha")), 0);
  EXPECT_EQ(Code(c.Call("captcha")), 0);
  // Third request against a budget of two. The refusal comes under sys.requestLimit and not under
  // captcha, so it is sent raw and awaited by that name.
  c.SendRaw(R"({"action":"captcha"})");
  auto refused = c.WaitFor("sys.requestLimit");
  ASSERT_TRUE(refused);
  EXPECT_EQ(Code(*refused), 1012);
  EXPECT_EQ(Msg(*refused), "您请求太频繁了");
  auto& another = Open();
  EXPECT_EQ(Code(another.Call("captcha")), 0) << "another address has its own budget";
  // One at a time per connection: a second request while the first is drawn is refused at once.
  auto& eager = Open();
  // A new address with an unused budget of two, so the refusal of the second request can only come
  // from the rule of one drawing at a time.
  eager.SendRaw(R"({"action":"captcha"})");
  eager.SendRaw(R"({"action":"captcha"})");
  EXPECT_TRUE(eager.WaitFor("sys.requestLimit")) << "the second while the first is drawn";
  auto drawn = eager.WaitFor("captcha");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(Code(*drawn), 0);
  config::Update([](config::Config& k) { k.Limits.CaptchaPerMinute = config::kDefaultCaptchaPerMinute; });
}

// The suffix becomes part of the test's name, as in
// Stores/LoginTest.LogoutClosesTheConnection/MariaDB. GoogleTest requires it to be unique and made
// of letters, digits and underscores.
std::string Name(const ::testing::TestParamInfo<Store>& i) { return i.param == Store::Embedded ? "Embedded" : "MariaDB"; }
INSTANTIATE_TEST_SUITE_P(Stores, LoginTest, ::testing::Values(Store::Embedded, Store::MariaDB), Name);

}  // namespace
}  // namespace kiv::testing
