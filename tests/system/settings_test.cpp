/*
 * Tests the settings at two levels: ApplyKey on a local config value, and SyncToConfig on the
 * process-wide config together with its file and data directory. The first runs through a table
 * that pairs a key and a JSON value with either the exact refusal text or a check of the resulting
 * field. The second uses a fixture that gives each test its own directory and resets the global
 * config to defaults, so settings from one test do not leak into the next.
 */
#include "model/settings/settings.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace kiv::model::settings {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// `error` chooses the branch: with a text the key must be refused with that message, with nullptr
// it must be accepted and `effect` then inspects the changed config.
struct KeyCase {
  const char* name;
  const char* key;
  bj::value value;
  const char* error;  // nullptr: accepted
  std::function<bool(const config::Config&)> effect = nullptr;
};

TEST(SettingsKeys, KindsChecksAndMessages) {
  // Fractions are cut before the limits apply: 2.9 becomes 2 and is refused, 99.5 becomes 99 and
  // passes, while 100 is too many. Durations come as text, and the assign interval must exceed 5s,
  // so 5001ms is the near accepted case. For the Redis idle settings a negative value is accepted
  // but 0 is refused. An empty secret or password means "leave as it is", not "clear".
  const KeyCase cases[] = {
      {"reception 2.9 is cut to 2", "maxReceptionCount", 2.9, "同时接待人数太小会增加访客排队时间"},
      {"reception 99.5 is 99", "maxReceptionCount", 99.5, nullptr, [](const config::Config& c) { return c.MaxReceptionCount == 99; }},
      {"reception 100", "maxReceptionCount", 100, "同时接待人数过大会影响客服质量"},
      {"reception 3", "maxReceptionCount", 3, nullptr, [](const config::Config& c) { return c.MaxReceptionCount == 3; }},
      {"reception as text", "maxReceptionCount", "5", "需要整形数据"},
      {"assign 5s", "dialogConfig.assignInterval", "5s", "指派间隔过段可能会导致无法接客"},
      {"assign 5001ms", "dialogConfig.assignInterval", "5001ms", nullptr,
       [](const config::Config& c) { return c.DialogConfig.AssignInterval == 5001ms; }},
      {"lifetime as number", "jwtLifetime", 3600, "需要字符串数据(jwtLifetime)"},
      {"lifetime bad text", "jwtLifetime", "an hour", "请检查时间格式是否正确"},
      {"lifetime zero", "jwtLifetime", "0", "会话有效期设置时间过短"},
      {"lifetime 1h30m", "jwtLifetime", "1h30m", nullptr, [](const config::Config& c) { return c.JwtLifetime == 90min; }},
      {"queue length as text", "msgMaxLength", "20", "需要整形数据"},
      {"queue length 10", "msgMaxLength", 10, "消息队列容量太小，处理不及时可能会造成消息丢失"},
      {"plural platforms", "platforms.dingTalk.appKey", "k", "不支持的key: platforms.dingTalk.appKey"},
      {"singular platform", "platform.dingTalk.appKey", "k", nullptr, [](const config::Config& c) { return c.Platforms.DingTalk.AppKey == "k"; }},
      {"min idle -1", "redisConfig.store.minIdleConns", -1, nullptr, [](const config::Config& c) { return c.RedisConfig.Store.MinIdleConns == -1; }},
      {"min idle 0", "redisConfig.store.minIdleConns", 0, "闲置最小连接数不能为0"},
      {"idle timeout -1s", "redisConfig.store.idleTimeout", "-1s", nullptr,
       [](const config::Config& c) { return c.RedisConfig.Store.IdleTimeout == -1s; }},
      {"idle timeout 0", "redisConfig.store.idleTimeout", "0s", "关闭请设置为-1"},
      {"redis addr empty", "redisConfig.store.addr", "", "redis服务器地址不能为空"},
      {"redis db -1", "redisConfig.store.db", -1, "DB不能小于0"},
      {"text as number", "pushServer", 1, "需要字符串数据"},
      {"super admin empty", "superAdmin", "", "请设置超级管理员账号"},
      {"empty secret keeps", "jwtSecurity", "", nullptr, [](const config::Config& c) { return c.JwtSecurity == "old"; }},
      {"secret replaced", "mysqlConfig.logic.password", "pw", nullptr,
       [](const config::Config& c) { return c.MySQLConfig.LogicConfig.Password == "pw"; }},
      {"empty db password keeps", "mysqlConfig.logic.password", "", nullptr,
       [](const config::Config& c) { return c.MySQLConfig.LogicConfig.Password == "old"; }},
      {"port 0", "mysqlConfig.logic.port", 0, "数据库端口不能为空"},
      {"heartbeat 0", "mysqlConfig.logic.heartBeatTime", "0s", "心跳检查时间不能小于0"},
      {"max lifetime any", "mysqlConfig.logic.maxLifetime", "0s", nullptr,
       [](const config::Config& c) { return c.MySQLConfig.LogicConfig.MaxLifetime == 0s; }},
      {"enable 1", "mysqlConfig.logic.enable", 1, nullptr, [](const config::Config& c) { return c.MySQLConfig.LogicConfig.Enable == 1; }},
      {"enable 2", "mysqlConfig.logic.enable", 2, "MySQL开关只能设置为0或1"},
      {"huge number", "msgMaxLength", 1e300, "需要整形数据"},
      {"unknown", "port", 1, "不支持的key: port"},
  };
  for (const auto& c : cases) {
    // A new config for every case, so the order of the table does not matter.
    config::Config cfg;
    cfg.JwtSecurity = "old";
    // Known old secrets let the cases with empty text tell a kept value from a cleared one.
    cfg.MySQLConfig.LogicConfig.Password = "old";
    config::Config before = cfg;
    Status st = ApplyKey(cfg, c.key, c.value);
    if (c.error) {
      EXPECT_EQ(st.message(), c.error) << c.name;
      // Matters for the refused reception values: neither 2 nor 100 may be left in the field.
      EXPECT_EQ(cfg.MaxReceptionCount, before.MaxReceptionCount) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      if (c.effect) {
        EXPECT_TRUE(c.effect(cfg)) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::model::settings

namespace kiv::model::settings {
namespace {

namespace fs = std::filesystem;

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("kiv_settings_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id could have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data" / "uploads");
    // A file below a subdirectory, so that the move test can see whether the copy is recursive.
    std::ofstream(dir_ / "data" / "uploads" / "a.txt") << "kept";
    config::Config c = config::Defaults();
    // Only the path is set and no file is created, so a config.yaml found later was written by a
    // sync.
    c.AbsConfigFile = (dir_ / "config.yaml").string();
    c.DataPath = "data";
    c.AbsDataPath = (dir_ / "data").string();
    config::Set(c);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty string when the file does not exist, so a search in it fails instead of the
  // read.
  std::string FileText() {
    std::ifstream in(dir_ / "config.yaml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// Keys are applied in the order of the JSON object: pushServer is taken, 100 is refused, and
// msgQueueName after it is never tried. The refusal does not roll back the earlier key in memory,
// but nothing reaches the file.
TEST_F(SyncTest, FirstRefusalKeepsEarlierKeysAndWritesNoFile) {
  auto changes = bj::parse(R"({"pushServer":"http://push","maxReceptionCount":100,"msgQueueName":"q2"})").as_object();
  Status st = SyncToConfig(changes);
  EXPECT_EQ(st.message(), "同时接待人数过大会影响客服质量");
  EXPECT_EQ(config::Get()->PushServer, "http://push") << "applied before the refusal";
  EXPECT_NE(config::Get()->MsgQueueName, "q2") << "not reached";
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));

  // This call names only maxReceptionCount, yet pushServer must also appear in the file, since the
  // whole current config is written and not just the keys passed in.
  ASSERT_TRUE(SyncToConfig(bj::parse(R"({"maxReceptionCount":50})").as_object()).ok());
  EXPECT_NE(FileText().find("pushServer: http://push"), std::string::npos) << "the next success writes all";
  EXPECT_NE(FileText().find("maxReceptionCount: 50"), std::string::npos);
}

TEST_F(SyncTest, DataPathCopiesTheTree) {
  ASSERT_TRUE(SyncToConfig(bj::parse(R"({"dataPath":"moved"})").as_object()).ok());
  EXPECT_EQ(config::Get()->DataPath, "moved");
  // The relative "moved" must become an absolute path beside the old data directory.
  EXPECT_EQ(fs::path(config::Get()->AbsDataPath), dir_ / "moved");
  std::ifstream in(dir_ / "moved" / "uploads" / "a.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");
  // Into itself it would never end: refused, nothing changes.
  Status st = SyncToConfig(bj::parse(R"({"dataPath":"moved/inner"})").as_object());
  // The target lies inside the current data directory "moved", set by the first sync above.
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(config::Get()->DataPath, "moved");
  // The same directory spelled otherwise is no move at all.
  st = SyncToConfig(bj::parse(R"({"dataPath":"moved/"})").as_object());
  EXPECT_TRUE(st.ok()) << st.message();
  // The text is stored as given, with its trailing slash, although the directory is the same.
  EXPECT_EQ(config::Get()->DataPath, "moved/");
  // Compared in canonical form, so neither the slash nor a symbolic link in the temporary path
  // makes equal directories differ.
  EXPECT_EQ(fs::weakly_canonical(config::Get()->AbsDataPath), fs::weakly_canonical(dir_ / "moved"));
}

}  // namespace
}  // namespace kiv::model::settings
