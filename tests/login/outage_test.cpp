// With MariaDB down, strangers and visitors are told the system's own words, never the database's
// error text; agents still see it, and the log has it. The test runs a MariaDB of its own, stops it
// and starts it again, so the shared server of the other suites is never stopped.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <any>

#include "model/accounts/accounts.h"
#include "harness.h"
#include "storage/log_capture.h"
#include "storage/sql/holder.h"
#include "support/own_services.h"
#include "util/captcha/captcha.h"
#include "util/jwt/jwt.h"
#include "ws/hub.h"

namespace kiv::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mg = model::accounts;
using namespace std::chrono_literals;

// The replies are compared whole with this text, so database wording tacked on before or after it
// fails the test as well.
constexpr std::string_view kOwnWords = "服务暂时不可用，请稍后再试";

// Solves the captcha as a client would, except that the answer is read from the server's side of
// the same connection. The map iterates by ascending key, so the dots go out in the order the
// check expects.
void PassCaptcha(Conn& c) {
  ASSERT_EQ(Code(c.Call("captcha")), 0);
  auto boxes = std::any_cast<std::map<int, captcha::Box>>(ServerSide(c)->ValidCacheData());
  bj::array dots;
  // The y of a box is its bottom edge, so half the height is subtracted to hit the middle: x 10, y
  // 50, 20 by 20 gives the dot (20, 40).
  for (const auto& [i, b] : boxes) dots.push_back({{"x", b.x + b.width / 2}, {"y", b.y - b.height / 2}});
  ASSERT_EQ(Code(c.Call("captcha.check", {{"dots", dots}})), 0);
}

bool LooksLikeTheDatabase(const std::string& msg) {
  for (const char* t : {"Error ", "2002", "2013", "Can't connect", "connect to", "MySQL server", "Lost connection"})
    if (msg.find(t) != std::string::npos) return true;
  return false;
}

TEST(StoreOutage, StrangersAndVisitorsNeverSeeDatabaseErrors) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* not set";
  fs::path dir = ProcessDir("kiv_login_outage_");
  int dbPort = FreePort();
  // A fresh directory first (it empties the directory the MariaDB lives in).
  config::Config c = FreshConfig(dir, Store::MariaDB);
  {
    OwnMariaDb db(dir / "mysql", dbPort);
    ASSERT_TRUE(db.Install());
    ASSERT_TRUE(db.Start());
    ASSERT_TRUE(db.Client("CREATE DATABASE kiv_outage CHARACTER SET utf8mb4; "
                          "CREATE USER 'kiv'@'127.0.0.1' IDENTIFIED BY 'kivpass'; "
                          "GRANT ALL PRIVILEGES ON kiv_outage.* TO 'kiv'@'127.0.0.1';"));
    auto& l = c.MySQLConfig.LogicConfig;
    l.Host = "127.0.0.1";
    l.Port = dbPort;
    l.User = "kiv";
    l.Password = "kivpass";
    l.Database = "kiv_outage";
    l.HeartBeatTime = 300ms;
    c.JwtSecurity = "outage-secret";
    config::Set(c);
    StartServerOnConfig();
    // The account below needs a working store, so the connection is polled until it is ready.
    ASSERT_TRUE(WaitFor([] { return sql::CanIUseMySQL().ok(); }, 10s)) << sql::CanIUseMySQL().message();

    mg::ManagerAccountData form;
    form.Username = "olga";
    form.Password = "pw-olga";
    form.Nickname = "Olga";
    form.PhoneNumber = "13900000001";
    form.AvatarRid = 1;
    ASSERT_TRUE(mg::SaveManagerUser(0, form).ok());
    const uint32_t uid = mg::GetManagerInfoByUsername("olga").value.Manager.Uid;
    // Signed with the configured secret and good for an hour, so a refusal during the outage
    // cannot come from the signature or the expiry.
    const std::string token = jwt::Sign({"customer", std::to_string(uid), "0123456789abcdef", {std::time(nullptr) + 3600}},
                                        "outage-secret");
    // This login has to happen while the database is up; the open session is what lets the agent
    // reach role.list after the stop.
    Conn agent;
    ASSERT_EQ(Code(agent.Call("login", {{"token", token}})), 0);

    // The capture starts before the stop, so that the log lines of the first failed calls are in
    // it.
    LogCapture logs(dir / "outage.log");
    db.Stop();

    Conn stranger;
    // Without a passed captcha the password login would be refused for that reason, and the
    // database would not be what the reply is about.
    PassCaptcha(stranger);
    struct Case {
      const char* name;
      Conn* conn;
      const char* action;
      bj::value params;
    } cases[] = {
        {"password login", &stranger, "login", bj::object{{"username", "olga"}, {"password", "pw-olga"}}},
        {"token login", &stranger, "login", bj::object{{"token", token}}},
        {"a visitor's widget", &stranger, "initialize", bj::object{{"id", "some-site"}}},
    };
    for (auto& k : cases) {
      auto r = k.conn->Call(k.action, k.params);
      EXPECT_NE(Code(r), 0) << k.name;
      EXPECT_EQ(Msg(r), kOwnWords) << k.name << ": " << bj::serialize(r);
    }
    // An agent is told what the database said.
    auto seen = agent.Call("role.list");
    EXPECT_NE(Code(seen), 0);
    // Two checks, because a reply that merely differs from the general text need not carry the
    // database's message.
    EXPECT_NE(Msg(seen), kOwnWords);
    EXPECT_TRUE(LooksLikeTheDatabase(Msg(seen))) << Msg(seen);
    EXPECT_TRUE(logs.Contains("存储操作失败")) << logs.Text();

    ASSERT_TRUE(db.Start());
    ASSERT_TRUE(WaitFor([] { return sql::CanIUseMySQL().ok(); }, 15s));
    // The server under test was not restarted, so this login shows that it finds the returned
    // database by itself.
    Conn back;
    PassCaptcha(back);
    auto in = back.Call("login", {{"username", "olga"}, {"password", "pw-olga"}, {"force", true}});
    EXPECT_EQ(Code(in), 0) << bj::serialize(in);
  }
  // The block has ended, so db is destroyed before the directory it lived in is removed. With the
  // error_code a failed removal does not throw.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kiv::testing
