// The installation wizard end to end from a fresh data directory on the embedded stores, moving the
// running server to the MariaDB and Redis of the test run; then the settings actions.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <any>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "model/accounts/accounts.h"
#include "harness.h"
#include "storage/kv/holder.h"
#include "storage/kv/redis.h"
#include "storage/sql/holder.h"
#include "util/captcha/captcha.h"
#include "ws/hub.h"

namespace kiv::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts each test uninstalled: the super administrator's name is emptied over an embedded
// configuration, which leaves the wizard open. The configuration is published before
// StartServerOnConfig, since that call connects the stores to whatever is current.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ProcessDir("kiv_install_");
    config::Config c = FreshConfig(dir_, Store::Embedded);
    c.SuperAdmin = "";
    config::Set(c);
    StartServerOnConfig();
    ASSERT_TRUE(sql::CanIUseMySQL().ok());
  }
  static void TearDownTestSuite() { RemoveProcessDir("kiv_install_"); }
  void TearDown() override {
    conns_.clear();
    // Closing the client ends does not empty the hub at once. This polls up to 200 times for 10
    // ms, about 2 s, and then goes on even if a connection is left.
    for (int i = 0; i < 200 && !ws::Hub().ClientList().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  // The vector holds pointers, so a returned reference stays valid when later calls make the
  // vector grow.
  Conn& Open() { return *conns_.emplace_back(std::make_unique<Conn>()); }
  // Hides the namespace's Code(reply) inside the fixture, which is why the test writes
  // testing::Code when it reads a reply.
  std::string Code() { return config::Get()->InstallCode; }
  // A file that does not exist yet reads as an empty string, so a search that expects to find
  // nothing passes on it as well.
  std::string FileText() {
    std::ifstream in(dir_ / "config.yaml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// One long test because each step needs the state left by the one before: the code opens the
// wizard, the store checks move the server, and the accounts are then written to the stores chosen
// there. ASSERT is used where the later steps would be meaningless after a failure.
TEST_F(InstallTest, FromAFreshDataDirectory) {
  auto& c = Open();
  auto status = c.Call("systems.status");
  EXPECT_EQ(bj::serialize(status.at("data")), R"({"sid":"","status":0,"installed":false})");
  // Kept in a variable because saving the super administrator clears the configured code, and the
  // old value is needed afterwards to show that it is refused.
  const std::string code = Code();
  ASSERT_EQ(code.size(), 38u) << "an installation code exists while not installed";

  struct Refusal {
    bj::object params;
    const char* msg;
  } refusals[] = {{{}, "请输入正确的安装授权码"}, {{{"code", "wrong"}}, "对不起，你没有权限执行该操作"}};
  // Two parameter sets times four actions make eight refused calls. Both kinds share reply code 1,
  // so only the message tells a missing code from a wrong one.
  for (const auto& r : refusals) {
    for (const char* action : {"install", "install.mySQLCheck", "install.saveSuperAdmin", "install.saveApps"}) {
      auto rep = c.Call(action, r.params);
      EXPECT_EQ(testing::Code(rep), 1) << action;
      EXPECT_EQ(Msg(rep), r.msg) << action;
    }
  }
  EXPECT_EQ(Code(), code) << "refusals print the same code again";

  auto index = c.Call("install", {{"code", code}});
  ASSERT_EQ(testing::Code(index), 0) << bj::serialize(index);
  EXPECT_TRUE(index.at("data").at("canIUseMySQL").as_bool()) << "the embedded store is usable";
  EXPECT_TRUE(index.at("data").at("canIUseRedis").as_bool());
  const auto& shown = index.at("data").at("config").as_object();
  EXPECT_EQ(shown.at("jwtSecurity").as_string(), "") << "secrets are never shown";
  EXPECT_FALSE(shown.contains("pushToken"));

  EXPECT_EQ(Msg(c.Call("install.mySQLCheck", {{"code", code}})), "获取参数失败");
  // Settings are addressed by dotted keys. A port that is not a number is refused with code 3,
  // while a connection that fails gives 4 further down.
  auto badKey = c.Call("install.mySQLCheck", {{"code", code}, {"config", {{"mysqlConfig.logic.port", "x"}}}});
  EXPECT_EQ(testing::Code(badKey), 3);
  EXPECT_EQ(Msg(badKey), "保存配置失败: 需要整形数据");

  if (HaveServices()) {
    // target is a private copy. The running configuration still points at the embedded stores
    // until the server accepts a check.
    config::Config target = MariaDBSettings(*config::Get());
    const auto& l = target.MySQLConfig.LogicConfig;
    // Port 1 makes the first attempt fail to connect. The other values are already the right ones,
    // so the error can only come from reaching the server.
    bj::object mysql{{"mysqlConfig.logic.host", l.Host},
                     {"mysqlConfig.logic.port", 1},
                     {"mysqlConfig.logic.user", l.User},
                     {"mysqlConfig.logic.password", l.Password},
                     {"mysqlConfig.logic.database", l.Database}};
    // MySQL settings without the store choice are tested as MySQL, not passed on the embedded store.
    auto down = c.Call("install.mySQLCheck", {{"code", code}, {"config", mysql}});
    EXPECT_EQ(testing::Code(down), 4) << "the installer sees the connection's error";
    EXPECT_FALSE(Msg(down).empty());

    // The same object is corrected in place: the real port, and the explicit choice of MySQL that
    // the first attempt left out.
    mysql["mysqlConfig.logic.port"] = l.Port;
    mysql["mysqlConfig.logic.enable"] = 1;
    auto up = c.Call("install.mySQLCheck", {{"code", code}, {"config", mysql}});
    ASSERT_EQ(testing::Code(up), 0) << bj::serialize(up);
    ASSERT_TRUE(sql::Use());
    EXPECT_EQ(sql::Use()->dialect(), sql::Dialect::MySQL) << "the running server moved to MariaDB";
    // The database is kept between runs, so rows of an earlier run are removed; the counts of 2
    // apps and 1 manager below depend on it. That the statements succeed also shows the tables
    // exist.
    ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName("managers")).status.ok()) << "migrated there";
    ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName("users")).status.ok());
    ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName("apps")).status.ok());

    const std::string addr = target.RedisConfig.Store.Addr;
    auto redisCheck = [&](bj::object settings) {
      return c.Call("install.redisCheck", {{"code", code}, {"config", std::move(settings)}});
    };
    // A refused check changes nothing: the running store, the settings and the file stay as they were,
    // so a wrong password is not kept for the next attempt (which gives none: "unchanged").
    struct Refused {
      const char* name;
      bj::object settings;
    } refused[] = {
        {"wrong password", {{"redisConfig.store.addr", addr}, {"redisConfig.store.pwd", "not-the-password"}}},
        {"nothing listens", {{"redisConfig.store.addr", "127.0.0.1:1"}}},
    };
    for (const auto& r : refused) {
      auto rep = redisCheck(r.settings);
      EXPECT_EQ(testing::Code(rep), 4) << r.name << ": " << bj::serialize(rep);
      EXPECT_FALSE(Msg(rep).empty()) << r.name;
      // FreshConfig started with an empty address, so an empty value here means that the refused
      // settings were not taken over.
      EXPECT_EQ(config::Get()->RedisConfig.Store.Addr, "") << r.name;
      EXPECT_EQ(config::Get()->RedisConfig.Store.Pwd, "") << r.name;
      EXPECT_TRUE(kv::CanIUseRedis().ok()) << r.name << ": the embedded store is still in use";
      EXPECT_EQ(FileText().find("not-the-password"), std::string::npos) << r.name;
    }
    auto redis = redisCheck({{"redisConfig.store.addr", addr}, {"redisConfig.store.db", 0}});
    ASSERT_EQ(testing::Code(redis), 0) << bj::serialize(redis);
    // The process id keeps parallel runs on one Redis from seeing each other's key, and the 60 s
    // lifetime removes it if the test stops before the Del below.
    const std::string probe = "kiv-install-probe-" + std::to_string(::getpid());
    ASSERT_TRUE(kv::Use()->Set(probe, "here", 60s).ok());
    kv::RedisOptions ro;
    ro.addr = target.RedisConfig.Store.Addr;
    // A second client that goes to Redis without the server's holder. It can see the key only if
    // the holder really wrote it to Redis.
    auto direct = kv::NewRedisStore(ro);
    ASSERT_TRUE(direct.ok());
    auto seen = direct.value->Get(probe);
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.value, std::optional<std::string>("here")) << "the running server moved to Redis";
    // An empty address takes the server back to the embedded key store, and Redis can be chosen again.
    auto back = redisCheck({{"redisConfig.store.addr", ""}});
    ASSERT_EQ(testing::Code(back), 0) << bj::serialize(back);
    EXPECT_EQ(config::Get()->RedisConfig.Store.Addr, "");
    EXPECT_NE(FileText().find("addr: \"\""), std::string::npos) << FileText();
    auto local = kv::Use()->Get(probe);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local.value, std::nullopt) << "the embedded store does not have Redis's keys";
    ASSERT_EQ(testing::Code(redisCheck({{"redisConfig.store.addr", addr}})), 0);
    // Redis kept the probe while the server was on the embedded store, so finding it again shows
    // the switch back reached the same data.
    EXPECT_EQ(kv::Use()->Get(probe).value, std::optional<std::string>("here"));
    direct.value->Del(probe);
    direct.value->Close();
  }

  bj::array apps{{{"appName", "customer"}, {"name", "接待"}, {"icon", "i"}, {"introduce", "t"}},
                 {{"appName", "tickets"}, {"name", "工单"}, {"icon", "i"}, {"introduce", "t"}}};
  ASSERT_EQ(testing::Code(c.Call("install.saveApps", {{"code", code}, {"apps", apps}})), 0);
  EXPECT_EQ(model::accounts::GetAllApps().value.size(), 2u);

  // A missing name and a missing password are separate refusals. Neither spends the installation
  // code, as the complete call after them still uses it.
  EXPECT_EQ(Msg(c.Call("install.saveSuperAdmin", {{"code", code}, {"password", "pw"}})), "超级管理员用户名不能为空");
  auto noPass = c.Call("install.saveSuperAdmin", {{"code", code}, {"superAdmin", "root"}});
  EXPECT_EQ(testing::Code(noPass), 4);
  EXPECT_EQ(Msg(noPass), "请设置超级管理员账号密码");
  ASSERT_EQ(testing::Code(c.Call("install.saveSuperAdmin", {{"code", code}, {"superAdmin", "root"}, {"password", "first"}})), 0);
  EXPECT_EQ(config::Get()->SuperAdmin, "root");
  EXPECT_EQ(Code(), "") << "the installation code is cleared";
  const std::string file = FileText();
  EXPECT_NE(file.find("superAdmin: root"), std::string::npos);
  // Without the services the server stayed on the embedded stores, and the file has no such values
  // to look for.
  if (HaveServices()) {
    EXPECT_NE(file.find("enable: 1"), std::string::npos) << file;
    EXPECT_NE(file.find("addr: " + MariaDBSettings(*config::Get()).RedisConfig.Store.Addr), std::string::npos);
  }
  EXPECT_EQ(Msg(c.Call("install", {{"code", code}})), "对不起，你没有权限执行该操作") << "the old code is spent";
  EXPECT_EQ(bj::serialize(c.Call("systems.status").at("data")), R"({"sid":"","status":0,"installed":true})");

  // Again for the same name: only that manager's password changes.
  const std::string again = Code();
  ASSERT_EQ(again.size(), 38u);
  // Counted beforehand: saving the same name must update the existing user row, not add another.
  const int64_t users = sql::DB().Table("users").Count().value;
  ASSERT_EQ(testing::Code(c.Call("install.saveSuperAdmin", {{"code", again}, {"superAdmin", "root"}, {"password", "second"}})), 0);
  EXPECT_EQ(sql::DB().Table("users").Count().value, users);
  EXPECT_EQ(sql::DB().Table("managers").Count().value, 1);
  EXPECT_FALSE(model::accounts::Login("root", "first").ok());

  // The super administrator logs in with the password after a captcha, and changes settings.
  auto& admin = Open();
  ASSERT_EQ(testing::Code(admin.Call("captcha")), 0);
  // The client is sent pictures only. The expected positions are read from the server's own
  // connection object, which works because the server runs in this process; any_cast throws if the
  // cached type differs.
  auto boxes = std::any_cast<std::map<int, captcha::Box>>(ServerSide(admin)->ValidCacheData());
  bj::array dots;
  // The map is walked in key order, which gives the order of the clicks. b.y is taken as the lower
  // edge, so a box at x 40, y 60 is clicked at (41, 59).
  for (const auto& [i, b] : boxes) dots.push_back({{"x", b.x + 1}, {"y", b.y - 1}});
  ASSERT_EQ(testing::Code(admin.Call("captcha.check", {{"dots", dots}})), 0);
  auto login = admin.Call("login", {{"username", "root"}, {"password", "second"}});
  ASSERT_EQ(testing::Code(login), 0) << bj::serialize(login);
  EXPECT_TRUE(login.at("data").at("isSuperAdmin").as_bool());

  auto configs = admin.Call("systems.configs");
  ASSERT_EQ(testing::Code(configs), 0);
  EXPECT_EQ(configs.at("data").at("superAdmin").as_string(), "root");
  // The limit lies below 100, so this call is refused although its other setting is acceptable.
  auto refused = admin.Call("systems.updates", {{"pushServer", "http://push.example"}, {"maxReceptionCount", 100}});
  EXPECT_EQ(testing::Code(refused), 1);
  EXPECT_EQ(Msg(refused), "同时接待人数过大会影响客服质量");
  EXPECT_EQ(FileText().find("push.example"), std::string::npos) << "no file write after a refusal";
  // 99.5 is under the limit and is stored as 99: the fraction is cut off, not rounded up to the
  // refused 100.
  auto accepted = admin.Call("systems.updates", {{"maxReceptionCount", 99.5}});
  EXPECT_EQ(bj::serialize(accepted), R"({"action":"systems.updates","code":0,"data":""})");
  EXPECT_EQ(config::Get()->MaxReceptionCount, 99);
  // pushServer was sent only with the refused call; the file is expected to hold it once the
  // accepted call has written.
  EXPECT_NE(FileText().find("pushServer: http://push.example"), std::string::npos);

  // An agent without the role is stopped at the gate.
  uint32_t agentUid = 0;
  {
    model::accounts::ManagerAccountData form;
    form.Username = "plain";
    form.Password = "pw";
    form.Nickname = "Plain";
    form.PhoneNumber = "13811112222";
    form.AvatarRid = 1;
    // Role id 0 saves the account without a role, which is what the 10010 answers below rely on.
    ASSERT_TRUE(model::accounts::SaveManagerUser(0, form).ok());
    agentUid = model::accounts::GetManagerInfoByUsername("plain").value.Manager.Uid;
  }
  auto& agent = Open();
  ASSERT_EQ(testing::Code(agent.Call("captcha")), 0);
  boxes = std::any_cast<std::map<int, captcha::Box>>(ServerSide(agent)->ValidCacheData());
  // Emptied first, otherwise the clicks for the administrator's captcha would come before those
  // for this one.
  dots = {};
  for (const auto& [i, b] : boxes) dots.push_back({{"x", b.x + 1}, {"y", b.y - 1}});
  ASSERT_EQ(testing::Code(agent.Call("captcha.check", {{"dots", dots}})), 0);
  ASSERT_EQ(testing::Code(agent.Call("login", {{"username", "plain"}, {"password", "pw"}})), 0);
  EXPECT_EQ(testing::Code(agent.Call("systems.configs")), 10010);
  EXPECT_EQ(testing::Code(agent.Call("systems.updates", {{"maxReceptionCount", 10}})), 10010);
  EXPECT_NE(agentUid, 0u);
  EXPECT_EQ(bj::serialize(agent.Call("systems.agents")), R"({"action":"systems.agents","code":0,"data":[]})");
}

}  // namespace
}  // namespace kiv::testing
