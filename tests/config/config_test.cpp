/*
 * Checks the configuration at three levels: as YAML text through EncodeYaml and DecodeYaml, as a
 * file on disk through Load, and as the one process-wide record that Set, Load and Update publish
 * and the getters read. That record outlives a test, so a test that depends on its content first
 * puts its own in place. Many text cases start from FullFile and change a line with Replace; the
 * Load cases work on paths in a TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "config/config.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::config::Config;
using kiv::test::ReadFile;
using kiv::test::TempDir;

// A complete file as a first start writes it, for tests that change one line.
std::string FullFile() {
  Config c = kiv::config::Defaults();
  c.JwtSecurity = "0123456789abcdef0123456789abcdef";
  c.PushToken = "fedcba9876543210fedcba9876543210";
  return kiv::config::EncodeYaml(c);
}

// Changes the first occurrence only. If from is absent the test fails, since the case would
// otherwise run on the unchanged file and prove nothing.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

TEST(ConfigFile, DefaultsRoundTripThroughTheFile) {
  Config c = kiv::config::Defaults();
  EXPECT_EQ(c.Port, 1092);
  EXPECT_EQ(c.JwtSecurity.size(), 32u);
  EXPECT_EQ(c.PushToken.size(), 32u);
  EXPECT_EQ(c.JwtLifetime, 48h);
  EXPECT_EQ(c.DialogConfig.SessionExpire, 600s);
  EXPECT_EQ(c.MySQLConfig.LogicConfig.Enable, 0);   // the embedded store on a first start
  EXPECT_EQ(c.RedisConfig.Store.Addr, "");
  std::string text = kiv::config::EncodeYaml(c);
  Config back;
  ASSERT_TRUE(kiv::config::DecodeYaml(text, back).ok());
  // Comparing the two encodings covers every key that is written, without naming the fields one by
  // one.
  EXPECT_EQ(kiv::config::EncodeYaml(back), text);
}

TEST(ConfigFile, KeysInTableOrderWithTwoSpaceIndent) {
  std::string text = FullFile();
  const char* order[] = {"sid:", "port:", "isTest:", "superAdmin:", "jwtSecurity:", "jwtLifetime: 48h0m0s",
                         "maxReceptionCount: 30", "subscribeChannel: rsc", "msgQueueName: rsq", "msgMaxLength: 1000",
                         "pushServer:", "pushTimeout: 10s", "pushToken:", "cachePrefix: vik", "dataPath: data",
                         "pluginMaxExTime: 10s", "dialog:\n  opInterval: 35s\n  idleInterval: 40s\n"
                         "  sessionExpire: 10m0s\n  guardInterval: 5s\n  assignInterval: 15s\n",
                         "redis:\n  store:\n    addr: \"\"\n    username: \"\"\n    pwd: \"\"\n    db: 1\n"
                         "    minIdleConns: 0\n    idleTimeout: 5m0s\n",
                         "mysql:\n  logic:\n    host: 127.0.0.1\n    port: 3306\n", "    enable: 0\n",
                         "platforms:\n  dingTalk:\n    agentId: \"\"\n", "  wxWork:\n    corpid: \"\"\n    corpsecret: \"\"\n",
                         "limits:\n"};
  // Each search starts where the last key was found, so a key that stands only further up counts
  // as missing; that is what checks the order. The nested entries include their line breaks and
  // spaces and so check the indent too.
  size_t pos = 0;
  for (const char* key : order) {
    size_t p = text.find(key, pos);
    ASSERT_NE(p, std::string::npos) << key << " after " << pos << " in\n" << text;
    pos = p;
  }
  // Run-time facts never reach the file.
  for (const char* key : {"serverId", "launchAt", "absDataPath", "installCode", "sysStatus"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
}

// Left unquoted, a YAML reader may take such values as a number, a boolean or null and lose the
// text, so the encoder has to quote them: sid 1234 is written as "1234".
TEST(ConfigFile, TextThatLooksLikeANumberStaysText) {
  Config c = kiv::config::Defaults();
  c.Sid = "1234";
  c.JwtSecurity = "1e10";
  c.SuperAdmin = "true";
  c.CachePrefix = "null";
  c.PushServer = "http://push.example:8080/a b";
  c.Platforms.DingTalk.AppKey = "钉钉: key #1";
  // Outer spaces, both kinds of quote and a line break in one value: written plain, the spaces
  // would be lost and the line would break.
  c.MySQLConfig.LogicConfig.Password = " p'\"w\n ";
  std::string text = kiv::config::EncodeYaml(c);
  Config back;
  ASSERT_TRUE(kiv::config::DecodeYaml(text, back).ok());
  EXPECT_EQ(back.Sid, "1234");
  EXPECT_EQ(back.JwtSecurity, "1e10");
  EXPECT_EQ(back.SuperAdmin, "true");
  EXPECT_EQ(back.CachePrefix, "null");
  EXPECT_EQ(back.PushServer, c.PushServer);
  EXPECT_EQ(back.Platforms.DingTalk.AppKey, "钉钉: key #1");
  EXPECT_EQ(back.MySQLConfig.LogicConfig.Password, c.MySQLConfig.LogicConfig.Password);
  EXPECT_NE(text.find("钉钉"), std::string::npos) << text;  // written as UTF-8, not escaped
  EXPECT_NE(text.find("sid: \"1234\""), std::string::npos) << text;
}

// Texts with control characters (an installer's paste, a wizard field) are saved so that they read
// back as written: a carriage return at the end was written raw and read back as part of the line
// break, so the text lost one on every save.
TEST(ConfigFile, ControlCharactersReadBackAsWritten) {
  // Two texts carry a port line after a carriage return: written raw, it could be read as a key of
  // its own, which the Port check below is there to show. The bom literal is split because b is a
  // hex digit and would be taken into the \xbf escape.
  const std::string kTexts[] = {"data\r\r\r", "a\rport: 1", "\rx", "tab\there", "bell\x07", "del\x7f",
                                "nul\x01\x1f", "line\r\nport: 2", "trail\n", "\xc2\x85next line",
                                "\xe2\x80\xa8sep", "\xef\xbb\xbf" "bom"};
  for (const std::string& t : kTexts) {
    Config c = kiv::config::Defaults();
    c.DataPath = t;
    c.SuperAdmin = t;
    std::string text = kiv::config::EncodeYaml(c);
    Config back;
    ASSERT_TRUE(kiv::config::DecodeYaml(text, back).ok()) << text;
    EXPECT_EQ(back.DataPath, t) << text;
    EXPECT_EQ(back.SuperAdmin, t) << text;
    EXPECT_EQ(back.Port, c.Port) << text;
    EXPECT_EQ(kiv::config::EncodeYaml(back), text);
  }
}

TEST(ConfigFile, DecodeFailures) {
  struct Case {
    const char* what;
    std::string text;
    const char* contains;
  };
  const Case cases[] = {
      {"duration as a bare number", Replace(FullFile(), "pushTimeout: 10s", "pushTimeout: 10"), "line 12"},
      {"zero duration as a bare number", Replace(FullFile(), "jwtLifetime: 48h0m0s", "jwtLifetime: 0"),
       "time.Duration"},
      {"nested duration as a number", Replace(FullFile(), "guardInterval: 5s", "guardInterval: 5"), "`5`"},
      {"unknown unit", Replace(FullFile(), "pushTimeout: 10s", "pushTimeout: 10d"), "unknown unit"},
      {"text for a number", Replace(FullFile(), "port: 1092", "port: abc"), "abc"},
      {"list for a section", Replace(FullFile(), "dialog:\n", "dialog: [1]\nx:\n"), "!!seq"},
      {"broken YAML", "port: [1092\n", "yaml:"},
  };
  for (const auto& c : cases) {
    Config out;
    kiv::Status s = kiv::config::DecodeYaml(c.text, out);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(c.contains), std::string::npos) << c.what << ": " << s.message();
  }
  // A quoted duration text is fine.
  Config out;
  // The bare zero refused above for a duration is accepted here in quotes, even without a unit.
  EXPECT_TRUE(kiv::config::DecodeYaml("pushTimeout: \"0\"\njwtLifetime: '1h'\n", out).ok());
  EXPECT_EQ(out.JwtLifetime, 1h);
}

// error is the expected start of the message, and fatal is compared only for cases that fail.
struct LoadCase {
  const char* what;
  std::string text;
  const char* error;  // empty: loads
  bool fatal = false;
};

TEST(ConfigLoad, ChecksAndTheirMessages) {
  const LoadCase cases[] = {
      {"complete file", FullFile(), ""},
      {"no msgQueueName", Replace(FullFile(), "msgQueueName: rsq\n", ""), "msgQueueName 未配置"},
      {"no subscribeChannel", Replace(FullFile(), "subscribeChannel: rsc\n", ""), "subscribeChannel 未配置"},
      {"both missing: the queue name is reported",
       Replace(Replace(FullFile(), "subscribeChannel: rsc\n", ""), "msgQueueName: rsq\n", ""), "msgQueueName 未配置"},
      {"bare number duration", Replace(FullFile(), "pushTimeout: 10s", "pushTimeout: 10"), "初始化配置文件失败 ",
       true},
      {"empty file", "", "msgQueueName 未配置"},
  };
  for (const auto& c : cases) {
    TempDir dir("kiv-config");
    std::string path = dir.Write("config.yaml", c.text);
    kiv::config::LoadError err;
    auto r = kiv::config::Load(path, &err);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.message();
    } else {
      EXPECT_FALSE(r.ok()) << c.what;
      // rfind from position 0 can match only at the start, so this is a prefix test. A missing
      // name is not fatal, while text that cannot be decoded is.
      EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << c.what << ": " << r.message();
      EXPECT_EQ(err.fatal, c.fatal) << c.what;
    }
  }
}

TEST(ConfigLoad, PathProblemsAreFatal) {
  TempDir dir("kiv-config");
  kiv::config::LoadError err;
  auto r = kiv::config::Load(dir / "missing.yaml", &err);
  EXPECT_TRUE(err.fatal);
  EXPECT_EQ(r.message().rfind("获取配置文件失败 ", 0), 0u) << r.message();
  // Cleared so that the flag left by the first call cannot make the next check pass.
  err = {};
  r = kiv::config::Load(dir.path(), &err);
  EXPECT_TRUE(err.fatal);
  EXPECT_EQ(r.message(), "请指定要使用的配置文件");
}

TEST(ConfigLoad, AnExistingFileIsReadAsWritten) {
  TempDir dir("kiv-config");
  // No defaults are merged into a file that exists: port stays 0, counts are clamped.
  std::string path = dir.Write("conf/kiv.yaml", "msgQueueName: q\nsubscribeChannel: c\nmaxReceptionCount: 150\n");
  auto r = kiv::config::Load(path);
  ASSERT_TRUE(r.ok()) << r.message();
  const Config& c = **r;
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.CachePrefix, "");
  EXPECT_EQ(c.JwtLifetime, 0s);
  EXPECT_EQ(c.MaxReceptionCount, 100);
  EXPECT_EQ(c.PushToken.size(), 32u);   // drawn when empty
  EXPECT_EQ(c.JwtSecurity.size(), 32u);  // an empty signing secret is never used
  EXPECT_EQ(c.AbsConfigFile, path);
  EXPECT_EQ(c.AbsDataPath, dir / "conf");  // empty dataPath: the file's own directory
  EXPECT_EQ(c.ServerId.size(), 16u);
  EXPECT_EQ(c.Limits.SendQueueWait, 5s);  // our own limits take their defaults
  EXPECT_EQ(kiv::config::SysStatus(), kiv::config::SystemStatus::SysOK);

  // The file was saved back: owner-only mode, the clamped count and the drawn secrets.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds secrets, so only its owner may read and write it; the mask drops the file-type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("maxReceptionCount: 100\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("pushToken: " + c.PushToken), std::string::npos) << saved;
  EXPECT_NE(saved.find("port: 0\n"), std::string::npos) << saved;
}

// The other end of the range: 150 above came down to the limit of 100, but a count of 0 goes to
// the default of 30 and not to the nearest allowed value.
TEST(ConfigLoad, CountsBelowOneBecomeThirty) {
  TempDir dir("kiv-config");
  std::string path = dir.Write("c.yaml", "msgQueueName: q\nsubscribeChannel: c\nmaxReceptionCount: 0\n");
  auto r = kiv::config::Load(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->MaxReceptionCount, 30);
}

TEST(ConfigLoad, DataPathIsBesideTheFile) {
  TempDir dir("kiv-config");
  std::string path = dir.Write("c.yaml", "msgQueueName: q\nsubscribeChannel: c\ndataPath: /srv/store\n");
  auto r = kiv::config::Load(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->AbsDataPath, dir / "srv/store");  // an absolute dataPath is appended all the same
  EXPECT_TRUE(fs::is_directory(dir / "srv/store"));
  // GetDataPath is given no record, so this also shows that Load published the one it read.
  EXPECT_EQ(kiv::config::GetDataPath("logs/run.log"), dir / "srv/store/logs/run.log");
}

TEST(Config, CacheKeys) {
  struct Case {
    const char* prefix;
    const char* sid;
    const char* key;
    const char* want;
  };
  // The prefix is CachePrefix, or Sid when that is empty; with both empty the colon stays, giving
  // :x.
  for (auto c : {Case{"vik", "s1", "abc", "vik:abc"}, Case{"", "s1", "x", "s1:x"}, Case{"", "", "x", ":x"}}) {
    Config conf = kiv::config::Defaults();
    conf.CachePrefix = c.prefix;
    conf.Sid = c.sid;
    kiv::config::Set(conf);
    EXPECT_EQ(kiv::config::GetCacheKey(c.key), c.want);
  }
  Config conf = kiv::config::Defaults();
  kiv::config::Set(conf);
  EXPECT_EQ(kiv::config::GetSubscribeChannel(), "vik:rsc");
}

// SysOK and SysUnInitialize both have no text, so an empty message does not by itself mean that
// the system is ready.
TEST(Config, StatusTexts) {
  using S = kiv::config::SystemStatus;
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysOK), "");
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysUnderMaintenance), "系统维护中");
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysUnInitialize), "");
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysUnConfigure), "需要完成安装");
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysMySQLError), "MySQL维护中");
  EXPECT_EQ(kiv::config::GetStatusMsg(S::SysRedisError), "Redis维护中");
}

TEST(Config, JsonFormHasNoSecrets) {
  Config c = kiv::config::Defaults();
  c.RedisConfig.Store.Pwd = "redis-secret";
  c.MySQLConfig.LogicConfig.Password = "db-secret";
  c.Platforms.DingTalk.AppSecret = "ding-secret";
  c.Platforms.WxWork.CorpSecret = "corp-secret";
  c.Platforms.WxWork.PushToken = "wx-token";
  c.Platforms.WxWork.PushEncodingAESKey = "aes-key";
  c.Platforms.WxWork.CorpId = "corp";
  c.LaunchAt = std::chrono::system_clock::now();
  c.ServerId = "0011223344556677";
  kiv::config::Set(c);
  auto r = kiv::config::GetJson();
  ASSERT_TRUE(r.ok());
  std::string text = kiv::json::Encode(*r);
  // The secrets have to be non-empty here: find returns 0 for an empty text, so a blank one would
  // fail the check without having leaked.
  for (const std::string& secret : {c.JwtSecurity, c.PushToken, std::string("redis-secret"), std::string("db-secret"),
                                    std::string("ding-secret"), std::string("corp-secret"), std::string("wx-token"),
                                    std::string("aes-key")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Hiding takes two forms: pushToken is left out as a key, while the signing secret, the database
  // password and corpSecret stay as keys with an empty value.
  EXPECT_EQ(r->count("pushToken"), 0u);
  EXPECT_EQ(r->at("jwtSecurity"), "");
  EXPECT_EQ(r->at("jwtLifetime"), "48h0m0s");
  EXPECT_EQ(r->at("dialogConfig").at("sessionExpire"), "10m0s");
  EXPECT_EQ(r->at("mysqlConfig").at("logic").at("password"), "");
  EXPECT_EQ(r->at("mysqlConfig").at("logic").at("heartBeatTime"), "30s");
  EXPECT_EQ(r->at("platforms").at("wxw").at("corpid"), "corp");
  EXPECT_EQ(r->at("platforms").at("wxw").at("corpSecret"), "");
  EXPECT_EQ(r->at("serverId"), "0011223344556677");
  // Date and time with a T between them, an optional fraction, and either Z or an offset, so the
  // test does not depend on the time zone it runs in.
  EXPECT_TRUE(std::regex_search(std::string(r->at("launchAt").as_string()),
                                std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)")));
  EXPECT_EQ(r->at("sysStatus"), 0);
  // Zero durations are left out.
  kiv::config::Update([](Config& x) { x.PushTimeout = 0s; });
  EXPECT_EQ(kiv::config::GetJson()->count("pushTimeout"), 0u);
}

// Calling twice before the clear shows that the code is kept; the call after it shows that a new
// one is made and the old one is not returned.
TEST(Config, InstallCodeIsStableUntilCleared) {
  kiv::config::Set(kiv::config::Defaults());
  std::string code = kiv::config::InitInstallCode();
  EXPECT_EQ(code.size(), 38u);
  EXPECT_EQ(kiv::config::InitInstallCode(), code);
  kiv::config::ClearInstallCode();
  EXPECT_NE(kiv::config::InitInstallCode(), code);
}

TEST(Config, LogoVersion) {
  Config c = kiv::config::Defaults();
  kiv::config::Set(c);
  EXPECT_EQ(kiv::config::LogoVersion(), "4.0");
  // Without build data only 4.0 remains. With it, CommitVersion is joined by a dot, and Branch and
  // Revision follow in brackets with a hyphen between them.
  c.Branch = "master";
  c.Revision = "609302f";
  c.CommitVersion = "857";
  kiv::config::Set(c);
  EXPECT_EQ(kiv::config::LogoVersion(), "4.0.857 (master-609302f)");
}

// Both fields are given the same text at every step, so a reader that finds them different has
// caught a record half changed, for example Sid 7 beside CachePrefix 6.
TEST(Config, UpdatesPublishWholeRecords) {
  Config c = kiv::config::Defaults();
  c.Sid = "a";
  c.CachePrefix = "a";
  kiv::config::Set(c);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // One snapshot serves both sides of the comparison; two Get calls could return records from
      // before and after an update and differ although each is whole.
      auto snap = kiv::config::Get();
      if (snap->Sid != snap->CachePrefix) torn++;
    }
  });
  for (int i = 0; i < 2000; i++) {
    kiv::config::Update([i](Config& x) {
      x.Sid = std::to_string(i);
      x.CachePrefix = std::to_string(i);
    });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
